// The web application: what owns the parts of the hub that serve (the
// service, the audit trail, the console's pages and sign-in throttle, the
// metrics, the held watches), the two contexts that lend them to the
// console's and the peer API's handlers, and the router that the route
// table (routes.h) fills. Built once at the start; lives, unchanged, until
// the process ends.
//
//   auto app = NewApp(cfg);               // opens the store, loads the pages
//   httpd::Server server{addr, (*app)->handler()};
#pragma once

#include <cstdint>
#include <memory>

#include "hub/app/main.h"
#include "hub/console/context.h"
#include "hub/console/sign_in_throttle.h"
#include "hub/ops/metrics.h"
#include "hub/peerapi/context.h"
#include "hub/peerapi/watches.h"
#include "hub/service/audit.h"
#include "hub/service/service.h"
#include "lib/webutil/template.h"
#include "platform/base/error.h"
#include "platform/http/http.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"

namespace hub::app {

class App {
 public:
  App(std::unique_ptr<service::Service> service, std::unique_ptr<service::Audit> audit, webutil::TemplateSet pages,
      bool insecure);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The router as the server's handler, with the transport headers.
  httpd::Handler handler() const;
  // The answers the server may give on its I/O threads: the state fetch
  // from the view (peerapi::FetchStateOnIo).
  httpd::IoHandler ioHandler();
  // The body bytes the route of r reads (httpd::ServerOptions::body_limit),
  // as its row in the route table says.
  std::uint64_t BodyLimit(const httpd::Request& r) const { return mux.BodyLimit(r); }

  // The parts, in the order they are made and the reverse of their end.
  std::unique_ptr<service::Service> service;
  std::unique_ptr<service::Audit> audit;  // audit.log in the root directory
  webutil::TemplateSet pages;
  console::SignInThrottle signins;
  ops::Metrics metrics;
  // The held watched fetches; answered 304 when the App goes.
  std::unique_ptr<peerapi::Watches> watches;
  console::Context console;
  peerapi::Context peers;
  httpd::ServeMux mux;
};

// Opens the store (the database in cfg.RootDir, or the PostgreSQL database
// of cfg.DatabaseURL), loads the pages, opens the audit trail and registers
// the route table.
base::Result<std::unique_ptr<App>> NewApp(const Config& cfg);

}  // namespace hub::app
