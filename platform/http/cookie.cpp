#include "platform/http/cookie.h"
