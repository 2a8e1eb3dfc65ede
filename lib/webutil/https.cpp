/*
 * Joins the ACME certificate manager to the TLS listener. Listen builds the manager, wraps it in a
 * ManagerCertificates adapter and binds the listener with that adapter as its certificate source;
 * the other methods pass on to one of the two. Both objects live in Impl, and ListenAndServeHttps
 * wraps the whole course for callers that need nothing but a serving loop.
 */
#include "lib/webutil/https.h"

#include "platform/acme/tls.h"

namespace webutil {

namespace {

// The manager's certificates, as the TLS listener asks for them.
class ManagerCertificates final : public httpd::CertificateSource {
 public:
  explicit ManagerCertificates(std::unique_ptr<acme::Manager> manager) : manager_(std::move(manager)) {}

  base::Result<SSL_CTX*> NewContext(std::span<const std::string_view> protocols) override {
    return acme::NewServerContext(*manager_, protocols);
  }
  bool HandshakePaused(const SSL* ssl) override { return acme::HandshakePaused(ssl); }
  void WhenReady(SSL* ssl, std::function<void()> fn) override { acme::WhenReady(ssl, std::move(fn)); }
  // An empty text means that the manager has recorded no error for this handshake.
  std::string HandshakeRefusal(const SSL* ssl) override {
    base::Error why = acme::HandshakeError(ssl);
    return why ? why.text() : std::string();
  }
  bool ValidationOnly(const SSL* ssl) override { return acme::IsChallengeConnection(ssl); }

  acme::Manager& manager() { return *manager_; }

 private:
  std::unique_ptr<acme::Manager> manager_;
};

}  // namespace

struct HttpsListener::Impl {
  // Declared first, destroyed last: connections that are still open when
  // the listener goes are freed after the manager, which they no longer
  // reach once the I/O threads have stopped.
  std::unique_ptr<httpd::TlsListener> tls;
  std::unique_ptr<ManagerCertificates> certificates;
};

HttpsListener::HttpsListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
HttpsListener::~HttpsListener() = default;

base::Result<std::unique_ptr<HttpsListener>> HttpsListener::Listen(std::string_view host, httpd::Handler handler,
                                                                   HttpsOptions o) {
  // Comes before the bind, so a bad host name fails without taking the port. log is copied, not
  // moved, since the TLS options below use it again.
  auto manager = acme::Manager::New(
      {.host = std::string(host), .env = o.env, .cache = o.cache, .log = o.log, .poll = {}});
  if (!manager) return base::Fail(manager.error());
  auto impl = std::make_unique<Impl>();
  // The TLS listener is given a reference to this object, so it must exist first; being on the
  // heap, it keeps its address when impl is moved.
  impl->certificates = std::make_unique<ManagerCertificates>(std::move(*manager));
  auto tls = httpd::TlsListener::Listen(std::move(handler), *impl->certificates,
                                        {.addr = o.addr,
                                         .server = o.server,
                                         .log = o.log,
                                         .handshake_timeout = o.handshake_timeout,
                                         .certificate_wait = o.certificate_wait});
  if (!tls) return base::Fail(tls.error());
  impl->tls = std::move(*tls);
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<HttpsListener>(new HttpsListener(std::move(impl)));
}

std::uint16_t HttpsListener::port() const { return impl_->tls->port(); }

// The reference is good for as long as this listener exists.
acme::Manager& HttpsListener::manager() { return impl_->certificates->manager(); }

httpd::TlsListener& HttpsListener::tls() { return *impl_->tls; }

base::Result<void> HttpsListener::Serve() { return impl_->tls->Serve(); }

void HttpsListener::Shutdown() { impl_->tls->Shutdown(); }

base::Result<void> ListenAndServeHttps(std::string_view host, httpd::Handler handler,
                                       const httpd::ServerOptions& options, httpd::StopRequest* stop,
                                       const std::function<void(acme::Manager*)>& serving) {
  HttpsOptions o;
  o.server = options;
  auto l = HttpsListener::Listen(host, std::move(handler), std::move(o));
  if (!l) return base::Fail(l.error());
  // Runs after a successful bind, so a failed Listen never calls serving at all.
  if (serving) serving(&(*l)->manager());
  auto served = stop ? stop->Serve((*l)->tls()) : (*l)->Serve();
  // l is destroyed when this function returns, so the pointer given out above has to be withdrawn
  // first.
  if (serving) serving(nullptr);
  return served;
}

}  // namespace webutil
