#include "lib/webutil/middleware-logging.h"
