// Includes headers of a declared dependency and of that dependency's own
// dependency: the build must take both
// (IncludeBoundary.DeclaredHeadersCompile).
#include "lib/idgen/idgen.h"
#include "platform/base/error.h"

int boundaryDeclared() { return 0; }
