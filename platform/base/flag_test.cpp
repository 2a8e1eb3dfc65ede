#include "platform/base/flag.h"
