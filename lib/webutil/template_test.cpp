#include "lib/webutil/template.h"
