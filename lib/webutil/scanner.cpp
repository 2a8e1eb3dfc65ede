#include "lib/webutil/scanner.h"
