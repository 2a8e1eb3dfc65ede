// Includes the headers hubctl's commands stand on, from a library that links
// hubctl alone: the build must take them (IncludeBoundary.CtlReachesTheService).
#include "hub/ctl/command.h"
#include "hub/service/service.h"
#include "hub/store/records.h"

int boundaryCtlService() { return 0; }
