#include "platform/http/tls_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "platform/http/h2.h"
#include "platform/http/http1.h"
#include "platform/http/tls_writer.h"

namespace httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

using TlsStream = asio::ssl::stream<beast::tcp_stream>;

// Keep-alive probes after period without traffic, then every period.
void setKeepAlive(tcp::socket& socket, std::chrono::seconds period) {
  int fd = socket.native_handle();
  int on = 1;
  int seconds = static_cast<int>(period.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// Whether the handshake failed because the client spoke plain HTTP.
bool plainHTTP(const boost::system::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST;
}

constexpr std::string_view kPlainHTTPAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

std::string_view selectedProtocol(const SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned n = 0;
  SSL_get0_alpn_selected(ssl, &p, &n);
  return p ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
}

}  // namespace

struct TlsListener::Impl {
  asio::awaitable<void> Serve(tcp::socket socket, std::string remote, ConnTicket ticket);
  // Why a handshake failed, for the log line.
  std::string HandshakeReason(const SSL* ssl, const boost::system::error_code& ec);

  TlsOptions options;
  CertificateSource* source = nullptr;
  // Declared first, destroyed last: connections that are still open when
  // the listener goes are freed after the context, which they no longer
  // reach once the I/O threads have stopped.
  std::unique_ptr<Listener> listener;
  std::unique_ptr<asio::ssl::context> ctx;
};

std::string TlsListener::Impl::HandshakeReason(const SSL* ssl, const boost::system::error_code& ec) {
  if (std::string why = source->HandshakeRefusal(ssl); !why.empty()) return why;
  if (ec == beast::error::timeout) return "timeout";
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  return ec.message();
}

asio::awaitable<void> TlsListener::Impl::Serve(tcp::socket socket, std::string remote, ConnTicket ticket) {
  const auto use = asio::as_tuple(asio::use_awaitable);
  setKeepAlive(socket, options.keepalive);
  TlsStream stream(beast::tcp_stream(std::move(socket)), *ctx);
  auto& tcp = beast::get_lowest_layer(stream);
  SSL* ssl = stream.native_handle();
  // A drain closes a connection still in its handshake, which has sent no
  // request yet: that is no handshake error.
  bool stopped = false;
  std::shared_ptr<asio::steady_timer> ready;
  std::optional<Drain::Hook> drain_hook;
  drain_hook.emplace(listener->engine().drain(), stream.get_executor(), [&] {
    stopped = true;
    tcp.close();
    if (ready) ready->cancel();
  });
  // A connection still in its handshake has sent no request yet: it may
  // be closed to make room for others, as quietly as by the drain.
  std::optional<ConnTicket::Hook> evict_hook;
  evict_hook.emplace(ticket, stream.get_executor(), [&] {
    stopped = true;
    tcp.close();
    if (ready) ready->cancel();
  });
  auto fail = [&](const std::string& reason) {
    options.log->Printf("http: TLS handshake error from {}: {}", remote, reason);
    tcp.close();
  };

  for (;;) {
    tcp.expires_after(options.handshake_timeout);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use);
    if (!ec) break;
    if (stopped) co_return;  // closed by the drain
    if (!source->HandshakePaused(ssl)) {
      if (plainHTTP(ec)) {
        // Tell a browser pointed at the wrong scheme what went wrong.
        tcp.expires_after(options.handshake_timeout);
        co_await asio::async_write(tcp, asio::buffer(kPlainHTTPAnswer), use);
      }
      fail(HandshakeReason(ssl, ec));
      co_return;
    }
    // The source is getting the certificate; WhenReady may call back on
    // its thread, so the callback only posts the wake-up to our strand.
    ready = std::make_shared<asio::steady_timer>(stream.get_executor(), options.certificate_wait);
    source->WhenReady(ssl,
                      [ready, strand = stream.get_executor()] { asio::post(strand, [ready] { ready->cancel(); }); });
    auto [wait] = co_await ready->async_wait(use);
    if (stopped) co_return;
    if (!wait) {
      fail("timed out waiting for the certificate");
      co_return;
    }
  }

  drain_hook.reset();  // the request loops take part in the drain themselves
  evict_hook.reset();  // and HTTP/1.1 in making room
  if (source->ValidationOnly(ssl)) {
    tcp.close();  // the validation has seen its certificate
    co_return;
  }
  Engine& engine = listener->engine();
  const ConnInfo info{remote, true};
  if (selectedProtocol(ssl) == kProtocolH2) {
    // HTTP/2 frames are sealed into records by the writer, which writes
    // them out a whole batch at a time; the stream only reads.
    TlsWriter writer(ssl, tcp.socket());
    ticket.Enter(ConnTicket::Phase::kBusy);
    co_await ServeHttp2(engine, stream, writer, info);
  } else {
    co_await ServeHttp1(engine, stream, info, &ticket);
  }
}

TlsListener::TlsListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsListener::~TlsListener() = default;

base::Result<std::unique_ptr<TlsListener>> TlsListener::Listen(Handler handler, CertificateSource& source,
                                                               TlsOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->source = &source;
  auto native = source.NewContext(kAlpnProtocols);
  if (!native) return base::Fail(native.error());
  impl->ctx = std::make_unique<asio::ssl::context>(*native);  // owns the SSL_CTX from here on
  auto listener = Listener::Listen(impl->options.addr, std::move(handler), impl->options.server);
  if (!listener) return base::Fail(listener.error());
  impl->listener = std::move(*listener);
  return std::unique_ptr<TlsListener>(new TlsListener(std::move(impl)));
}

std::uint16_t TlsListener::port() const { return impl_->listener->port(); }

Listener& TlsListener::listener() { return *impl_->listener; }

base::Result<void> TlsListener::Serve() {
  Impl* m = impl_.get();
  return m->listener->Serve([m](AcceptedSocket&& a) {
    auto exec = a.socket.get_executor();
    asio::co_spawn(exec, m->Serve(std::move(a.socket), std::move(a.remote_addr), std::move(a.ticket)),
                   [m](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       m->options.log->Printf("http: connection failed: {}", x.what());
                     } catch (...) {
                     }
                   });
  });
}

void TlsListener::Shutdown() { impl_->listener->Shutdown(); }

void TlsListener::Drain(std::chrono::milliseconds grace) { impl_->listener->Drain(grace); }

int TlsListener::unfinished() const { return impl_->listener->unfinished(); }

}  // namespace httpd
