/*
 * Makes the single instance of each error value that the service returns under these names.
 * Callers tell them apart by identity, so another base::Error::New with the same words would be a
 * different error; return these objects themselves, and reword a text freely.
 */
#include "hub/service/errors.h"

namespace hub::service {

const base::Error ErrNotAuthorized = base::Error::New("not authorized");
const base::Error ErrNetworkHasPeers = base::Error::New("You must first delete all peers.");
const base::Error ErrNetworkChanged = base::Error::New(
    "The network's peers changed since the page was shown: nothing was deleted. Look at the network again.");
const base::Error ErrNotEmpty = base::Error::New("the database already holds networks or peers");
const base::Error ErrInvalidID = base::Error::New("identifier out of the range the hub makes");
const base::Error ErrInvalidAPIKey = base::Error::New("invalid API key");
const base::Error ErrNoSuchNetwork = base::Error::New("no such network");
const base::Error ErrPasswordTooShort = base::Error::New("password is too short");
const base::Error ErrPasswordsDiffer = base::Error::New("passwords don't match");

}  // namespace hub::service
