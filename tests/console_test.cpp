#include "tests/support/hub.h"
