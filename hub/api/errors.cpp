#include "hub/api/errors.h"

namespace api {

const base::Error ErrNotAuthorized = base::Error::New("not authorized");

}  // namespace api
