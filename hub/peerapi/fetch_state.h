// GET /peer/fetch-state/: a peer fetches its network's state.
//
//   GET /peer/fetch-state/                 200, the state, its ETag
//   If-None-Match: <that tag>              304
//   ... and ?wait=60                       held until the state changes (200)
//                                          or the wait ends (304)
//
// Served two ways, through the one key gate (key_gate.h): on the
// connection's I/O thread when the view holds the peer and its state
// (FetchStateOnIo, the usual case), else on a worker (FetchState).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "hub/peerapi/context.h"
#include "hub/service/view.h"

namespace hub::peerapi {

// The route of the state fetch, which the I/O threads answer too.
inline constexpr std::string_view kFetchStateRoute = "GET  /peer/fetch-state/";

// The worker's handler.
base::Result<void> FetchState(Context& ctx, store::Peer& peer, httpd::ResponseWriter& w, httpd::Request& r);

// Answers r with state, the state of the network: 304 when If-None-Match
// names its tag, or a watch held until the state changes when "wait" asks
// for one; else the state.
void AnswerState(Context& ctx, httpd::ResponseWriter& w, httpd::Request& r, int64_t networkID,
                 std::shared_ptr<const service::State> state);

// The fetch answered from the view on the I/O thread, with its access-log
// line and the transport headers: false, having written nothing, when the
// view does not hold the peer or its state (the route then serves it on a
// worker) or the request is not exactly that fetch (GET or HEAD of the
// path as it is routed).
bool FetchStateOnIo(Context& ctx, httpd::ResponseWriter& w, httpd::Request& r);

}  // namespace hub::peerapi
