#include "platform/tmpl/template.h"
