// Includes a header of a library that its own library does not depend on:
// the build must refuse it (IncludeBoundary.UndeclaredHeaderDoesNotCompile).
#include "lib/idgen/idgen.h"

int boundaryUndeclared() { return 0; }
