#include "platform/base/bcrypt.h"
