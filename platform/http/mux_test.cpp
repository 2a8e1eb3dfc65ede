#include "platform/http/mux.h"
