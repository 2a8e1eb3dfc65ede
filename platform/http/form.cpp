#include "platform/http/form.h"
