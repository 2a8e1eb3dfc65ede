// PostgreSQL's errors in the words the SQLite store uses, so that every
// answer reads the same on either database.
#pragma once

#include "platform/base/error.h"

namespace hub::store {

// The error as the SQLite store would give it (the original stays its
// cause, for the logs):
//   unique_violation (23505)    "UNIQUE constraint failed: " + the constraint's
//                               name, which the schema spells as SQLite does
//                               ("networks.Name", "peers.NetworkID, peers.PeerIP")
//   not_null_violation (23502)  "NOT NULL constraint failed: peers.PubKey"
//   busy: a lock or statement timeout, no pooled connection in time, a
//   serialization failure or deadlock after the retries
//                               "database is locked"
//   unavailable (pgutil::ErrUnavailable, still in the chain)
//                               "database unavailable"
// ErrNoRows and anything else pass unchanged.
base::Error TranslatePgError(const base::Error& err);

}  // namespace hub::store
