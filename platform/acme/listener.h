// The HTTPS listener with automatic certificates: TLS on port 443 for one
// host name, HTTP/2 or HTTP/1.1 by ALPN, certificates from the Manager.
//
//   auto l = acme::TlsListener::Listen("hub.example", handler);   // the manager, then the bind
//   if (!l) return base::Fail(l.error());
//   return (*l)->Serve();                                       // returns only on failure
//
// Every accepted connection gets TCP keep-alive (probes after 3 idle
// minutes, then every 3 minutes) and a TLS handshake bounded by
// handshake_timeout. A handshake that waits for the certificate (the first
// ones after a start, while the manager gets it) is paused and resumed as
// tls.h describes, for up to certificate_wait more. A failed handshake is
// logged as "http: TLS handshake error from <remote_addr>: <reason>" on the
// standard log and the connection dropped. A TLS-ALPN-01 validation
// connection is closed after its handshake. Then ALPN decides: "h2" is
// served as HTTP/2 (httpd::ServeHttp2), anything else as HTTP/1.1
// (httpd::ServeHttp1).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/acme/cache.h"
#include "platform/acme/manager.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/http/http.h"
#include "platform/http/server.h"

namespace acme {

struct ListenerOptions {
  // Every interface, IPv6 dual-stack with IPv4 as the fallback.
  std::string addr = ":443";
  httpd::ServerOptions server;
  // The manager's settings: HUB_ACME_DIRECTORY, HUB_ACME_CA_FILE and the
  // cache directory from the environment, or a cache of the caller's.
  Getenv env = SystemEnv();
  std::shared_ptr<Cache> cache;
  base::Logger* log = &base::StdLog();
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(30);
  // How long a paused handshake waits for the certificate: the manager's
  // 5 minutes for an attempt, and a little more.
  std::chrono::milliseconds certificate_wait = std::chrono::minutes(5) + std::chrono::seconds(30);
  std::chrono::seconds keepalive = std::chrono::minutes(3);
};

class TlsListener {
 public:
  // Builds the certificate manager for host (which makes the cache
  // directory, or warns that there is none), then binds options.addr. Fails
  // for an invalid host name, an unreadable HUB_ACME_CA_FILE or a failed
  // bind ("listen tcp :443: bind: permission denied").
  static base::Result<std::unique_ptr<TlsListener>> Listen(std::string_view host, httpd::Handler handler,
                                                           ListenerOptions options = {});
  // Call after Serve has returned.
  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  std::uint16_t port() const;
  Manager& manager();

  // Serves on the calling thread and the listener's other I/O threads;
  // returns when accepting fails for good, or after Shutdown.
  base::Result<void> Serve();
  // Ends Serve from any thread.
  void Shutdown();
  // Ends Serve gracefully from any thread, as httpd::Listener::Drain does;
  // a connection still in its TLS handshake is closed.
  void Drain(std::chrono::milliseconds grace);
  int unfinished() const;

 private:
  struct Impl;
  explicit TlsListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Serves handler over HTTPS on port 443 of every interface for host until
// serving fails, and gives that failure; with a stop, success after a
// requested stop's drain.
base::Result<void> ListenAndServe(std::string_view host, httpd::Handler handler,
                                  httpd::StopRequest* stop = nullptr);

}  // namespace acme
