#include "lib/webutil/formscanner.h"

// FormScanner is a template over the variable's type and lives in the header.
