#include "platform/http/fileserver.h"
