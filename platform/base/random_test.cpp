#include "platform/base/random.h"
