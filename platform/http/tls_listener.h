// The HTTPS listener: TLS on one port, HTTP/2 or HTTP/1.1 by ALPN, with the
// certificates of a CertificateSource (automatic certificates over ACME, in
// the hub; the wiring is lib/webutil/https.h).
//
//   auto l = httpd::TlsListener::Listen(handler, source, {.addr = ":443"});
//   if (!l) return base::Fail(l.error());
//   return (*l)->Serve();                                  // returns only on failure
//
// Every accepted connection gets TCP keep-alive (probes after 3 idle
// minutes, then every 3 minutes) and a TLS handshake bounded by
// handshake_timeout. A handshake that waits for its certificate (the first
// ones after a start, while the source gets it) is paused and resumed, for
// up to certificate_wait more. A failed handshake is logged as "http: TLS
// handshake error from <remote_addr>: <reason>" and the connection dropped;
// a client that speaks plain HTTP is told so in a 400 first. A connection
// that only served the source's own validation is closed after its
// handshake. Then ALPN decides: "h2" is served as HTTP/2 (ServeHttp2),
// anything else as HTTP/1.1 (ServeHttp1), through the same Engine, and so
// the same admission and limits, as plain HTTP.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/http/server.h"

namespace httpd {

// The application protocols a TLS listener offers by ALPN, most preferred
// first; a client that offers none of them is served HTTP/1.1.
inline constexpr std::string_view kProtocolH2 = "h2";
inline constexpr std::string_view kProtocolHTTP11 = "http/1.1";
inline constexpr std::array<std::string_view, 2> kAlpnProtocols = {kProtocolH2, kProtocolHTTP11};

// Where a TLS listener gets its certificates. The calls on a connection's
// SSL run on that connection's I/O thread and must not block.
class CertificateSource {
 public:
  virtual ~CertificateSource() = default;
  // A server context that picks the certificate per connection and chooses
  // from protocols by ALPN; the caller owns it. The source outlives it.
  virtual base::Result<SSL_CTX*> NewContext(std::span<const std::string_view> protocols) = 0;
  // Whether the last handshake step stopped to wait for the certificate;
  // then fn is called once (at once, or later on any thread; it only
  // schedules) when the handshake may run again.
  virtual bool HandshakePaused(const SSL* ssl) = 0;
  virtual void WhenReady(SSL* ssl, std::function<void()> fn) = 0;
  // Why the source refused the handshake, or empty text when it did not.
  virtual std::string HandshakeRefusal(const SSL* ssl) = 0;
  // Whether the connection only served the source's own validation.
  virtual bool ValidationOnly(const SSL* ssl) = 0;
};

struct TlsOptions {
  // Every interface, IPv6 dual-stack with IPv4 as the fallback.
  std::string addr = ":443";
  ServerOptions server;
  base::Logger* log = &base::StdLog();
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(30);
  // How long a paused handshake waits for the certificate.
  std::chrono::milliseconds certificate_wait = std::chrono::minutes(5) + std::chrono::seconds(30);
  std::chrono::seconds keepalive = std::chrono::minutes(3);
};

class TlsListener {
 public:
  // Makes the context from source (which must outlive the listener), then
  // binds options.addr ("listen tcp :443: bind: permission denied").
  static base::Result<std::unique_ptr<TlsListener>> Listen(Handler handler, CertificateSource& source,
                                                           TlsOptions options = {});
  // Call after Serve has returned.
  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  std::uint16_t port() const;
  Listener& listener();

  // Serves on the calling thread and the listener's other I/O threads;
  // returns when accepting fails for good, or after Shutdown.
  base::Result<void> Serve();
  // Ends Serve from any thread.
  void Shutdown();
  // Ends Serve gracefully from any thread, as Listener::Drain does; a
  // connection still in its TLS handshake is closed.
  void Drain(std::chrono::milliseconds grace);
  int unfinished() const;

 private:
  struct Impl;
  explicit TlsListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace httpd
