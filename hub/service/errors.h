// The error values of the service, compared by identity.
#pragma once

#include "hub/store/backend.h"
#include "hub/store/checks.h"
#include "platform/base/error.h"

namespace hub::service {

// "not authorized": a wrong password at sign-in.
extern const base::Error ErrNotAuthorized;
// "You must first delete all peers.": a network with peers is not deleted.
extern const base::Error ErrNetworkHasPeers;
// "The network's peers changed since the page was shown: ...": a delete of
// a network with its peers that would delete other peers than those shown.
extern const base::Error ErrNetworkChanged;
// "the database already holds networks or peers": an import goes into an
// empty database only.
extern const base::Error ErrNotEmpty;
// "identifier out of the range the hub makes": an imported NetworkID or
// Version below 1 or past idgen::Latest().
extern const base::Error ErrInvalidID;
// "invalid API key": an imported key not of the form the hub makes.
extern const base::Error ErrInvalidAPIKey;
// "no such network": an imported peer whose network is not stored.
extern const base::Error ErrNoSuchNetwork;
// "password is too short": a new admin password under 8 bytes.
extern const base::Error ErrPasswordTooShort;
// "passwords don't match": the new password and its repetition differ.
extern const base::Error ErrPasswordsDiffer;
// The very values of db, offered again here.
inline const base::Error& ErrInvalidIP = store::ErrInvalidIP;
inline const base::Error& ErrInvalidPort = store::ErrInvalidPort;

// Whether err means that the store cannot be reached right now
// (store::ErrUnavailable in its chain): answered 503 with Retry-After.
inline bool IsUnavailable(const base::Error& err) { return base::Is(err, store::ErrUnavailable); }

}  // namespace hub::service
