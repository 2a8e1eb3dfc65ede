// POST /peer/init/: a peer registers its two public keys and gets its place
// and its network's state back.
//
//   POST /peer/init/  {"EncPubKey":"...","PubSignKey":"..."}
//   200 {"PeerIP":7,"Network":"CjMyAA==","NetworkState":{"Peers":[...]}}
//
// A body past kMaxRegistrationBody is answered 413 "http: request body too
// large"; one that is no registration 500 with the reader's text
// (hub/wire/init_reader.h). A registration that changes the keys is a line
// of the audit trail.
#pragma once

#include <cstddef>

#include "hub/peerapi/context.h"

namespace hub::peerapi {

// The largest registration body read, the route's body limit: far above a
// real one (two keys).
inline constexpr size_t kMaxRegistrationBody = 64 * 1024;

base::Result<void> Register(Context& ctx, store::Peer& peer, httpd::ResponseWriter& w, httpd::Request& r);

}  // namespace hub::peerapi
