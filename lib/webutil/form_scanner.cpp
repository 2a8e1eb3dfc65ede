#include "lib/webutil/form_scanner.h"

// FormScanner is a template over the variable's type and lives in the header.
