#include "hub/util.h"
