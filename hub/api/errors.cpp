/*
 * Defines the service's own error values once, so that comparing by identity works wherever they
 * are used.
 */
#include "hub/api/errors.h"

namespace api {

const base::Error ErrNotAuthorized = base::Error::New("not authorized");
const base::Error ErrNetworkHasPeers = base::Error::New("You must first delete all peers.");
const base::Error ErrNotEmpty = base::Error::New("the database already holds networks or peers");

}  // namespace api
