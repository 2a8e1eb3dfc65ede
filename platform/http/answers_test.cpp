#include "platform/http/answers.h"
