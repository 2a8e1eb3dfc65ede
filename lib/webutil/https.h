// HTTPS with automatic certificates: the TLS listener of platform/http with
// the ACME certificate manager of platform/acme as its certificate source.
//
//   auto l = webutil::HttpsListener::Listen("hub.example", handler);   // the manager, then the bind
//   if (!l) return base::Fail(l.error());
//   return (*l)->Serve();                                            // returns only on failure
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/acme/cache.h"
#include "platform/acme/manager.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/http/http.h"
#include "platform/http/tls_listener.h"

namespace webutil {

struct HttpsOptions {
  // Every interface, IPv6 dual-stack with IPv4 as the fallback.
  std::string addr = ":443";
  httpd::ServerOptions server;
  // The manager's settings: HUB_ACME_DIRECTORY, HUB_ACME_CA_FILE and the
  // cache directory from the environment, or a cache of the caller's.
  acme::Getenv env = acme::SystemEnv();
  std::shared_ptr<acme::Cache> cache;
  base::Logger* log = &base::StdLog();
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(30);
  // How long a paused handshake waits for the certificate: the manager's
  // 5 minutes for an attempt, and a little more.
  std::chrono::milliseconds certificate_wait = std::chrono::minutes(5) + std::chrono::seconds(30);
};

class HttpsListener {
 public:
  // Builds the certificate manager for host (which makes the cache
  // directory, or warns that there is none), then binds options.addr. Fails
  // for an invalid host name, an unreadable HUB_ACME_CA_FILE or a failed
  // bind ("listen tcp :443: bind: permission denied").
  static base::Result<std::unique_ptr<HttpsListener>> Listen(std::string_view host, httpd::Handler handler,
                                                             HttpsOptions options = {});
  // Call after Serve has returned.
  ~HttpsListener();
  HttpsListener(const HttpsListener&) = delete;
  HttpsListener& operator=(const HttpsListener&) = delete;

  std::uint16_t port() const;
  acme::Manager& manager();
  httpd::TlsListener& tls();

  base::Result<void> Serve();
  // Ends Serve from any thread.
  void Shutdown();

 private:
  struct Impl;
  explicit HttpsListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Serves handler over HTTPS on port 443 of every interface for host until
// serving fails, and gives that failure; with a stop, success after a
// requested stop's drain. serving, when set, is given the certificate
// manager once the listener is bound, and nullptr before the manager goes
// away.
base::Result<void> ListenAndServeHttps(std::string_view host, httpd::Handler handler,
                                       const httpd::ServerOptions& options = {}, httpd::StopRequest* stop = nullptr,
                                       const std::function<void(acme::Manager*)>& serving = {});

}  // namespace webutil
