#include "lib/webutil/formscanner.h"
