// The route table: one row per route, with the gate it passes, its handler
// and the body it may bring. Every route but the compiled-in files is in
// the access log; every route counts its answers in the metrics, and the
// peer routes and the console (together) are timed.
//
//   GET  /static/                  the console's stylesheets, script, images
//   GET  /, /sign-in/, /admin/...  console pages behind the session gate
//   POST /peer/init/, GET /peer/fetch-state/   behind the API-key gate
//   GET  /peer/openapi.json        the peer API's description
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "hub/console/context.h"
#include "hub/peerapi/context.h"
#include "platform/base/fs.h"

namespace hub::app {

class App;

struct Route {
  enum Kind { kFiles, kConsole, kPeer };

  std::string_view pattern;  // the router's pattern: "GET  /admin/network/list/"
  Kind kind = kFiles;
  // kConsole: the sessions the page is for, and its handler.
  console::Access access = console::Access::kAnySession;
  console::Handler page = nullptr;
  // kPeer: its handler.
  peerapi::Handler peer = nullptr;
  // kFiles: the tree served, by the request's path.
  const base::FileTree* files = nullptr;
  // The body bytes a request may bring; none when 0.
  std::uint64_t body_limit = 0;
};

// Every route, in the order they are registered.
std::span<const Route> Routes();

// Registers every route on app's router.
void RegisterRoutes(App& app);

}  // namespace hub::app
