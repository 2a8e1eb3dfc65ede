#include "platform/http/auth.h"
