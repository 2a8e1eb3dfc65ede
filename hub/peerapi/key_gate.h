// The API-key gate of the peer routes: HTTP Basic credentials whose
// password is a peer's API key. One gate for both ways a request is served:
//
// - on a worker thread (Gate): the key is looked up in the view or else in
//   the store; a key that names no peer is answered 401 "Not authorized";
// - on the connection's I/O thread (FromView, for the state fetch): the key
//   is looked up in the view alone, which never waits for SQLite; nothing
//   when the view does not hold it, and the request goes on to a worker.
//
// A request let in notes its peer as seen and has its query parsed.
//
//   mux.Handle("POST /peer/init/", peerapi::Gate(ctx, peerapi::Register), kMaxRegistrationBody);
//   if (auto found = peerapi::FromView(ctx, r)) answer(found->networkID, found->state);
#pragma once

#include <optional>

#include "hub/peerapi/context.h"
#include "hub/service/service.h"
#include "platform/http/http.h"

namespace hub::peerapi {

// fn behind the gate, on a worker thread.
httpd::Handler Gate(Context& ctx, Handler fn);

// The peer of r's key and its network's state from the view alone, r let
// in; nothing, with nothing noted, when the view does not hold both.
std::optional<service::Service::Fetch> FromView(Context& ctx, httpd::Request& r);

}  // namespace hub::peerapi
