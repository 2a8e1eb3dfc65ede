/*
 * Plays both ends of a TLS handshake over loopback. An acceptor thread gives each connection its
 * own thread, which drives SSL_accept, sleeps while the handshake is paused for a certificate, and
 * records the outcome under mu_. Probe is the client, and the last two functions turn asynchronous
 * results into bounded waits. The context passed to Start must outlive the responder, whose
 * threads use it until the destructor has joined them.
 */
#include "platform/acme/testing/responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>

#include "platform/acme/tls.h"

namespace acme::testing {
namespace {

// Bounds each blocking read and write, so a silent peer cannot hold a thread, and whoever joins
// it, forever.
void setTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

base::Result<std::unique_ptr<TlsResponder>> TlsResponder::Start(SSL_CTX* ctx, int port) {
  ::signal(SIGPIPE, SIG_IGN);  // a peer that hangs up must not end the test
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    return base::Fail(fmt::format("listen on 127.0.0.1:{}: {}", port, std::strerror(err)));
  }
  // With port 0 the kernel chose the number, so it is read back for port().
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::unique_ptr<TlsResponder> r(new TlsResponder(ctx, fd, ntohs(a.sin_port)));
  // The raw pointer stays valid when the unique_ptr moves to the caller, and the destructor joins
  // the thread before the object goes.
  r->acceptor_ = std::thread([p = r.get()] { p->acceptLoop(); });
  return r;
}

// The acceptor is joined first, so no connection thread can be added after the swap. The threads
// are joined without mu_, because serve takes it at its end and would deadlock otherwise. The
// listening socket closes last, when nothing polls it any more.
TlsResponder::~TlsResponder() {
  stop_ = true;
  acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  ::close(fd_);
}

TlsResponder::Stats TlsResponder::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void TlsResponder::acceptLoop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit is how soon the loop notices stop_ when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard lock(mu_);
    conns_.emplace_back([this, c] { serve(c); });
  }
}

void TlsResponder::serve(int fd) {
  setTimeouts(fd, 30);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  std::string error;
  bool ok = false;
  // Each pass resumes the same handshake: SSL_accept finishes, fails, or pauses in the ClientHello
  // callback until the certificate is there.
  for (;;) {
    // OpenSSL judges a failure by this thread's error queue, so leftovers must go first.
    ERR_clear_error();
    if (SSL_accept(ssl) == 1) {
      ok = true;
      break;
    }
    if (!acme::HandshakePaused(ssl)) {
      // The callback's own reason says more than OpenSSL's general one, which serves when no
      // reason was recorded.
      base::Error why = acme::HandshakeError(ssl);
      error = why ? why.text() : acme::OpenSSLError("handshake").text();
      break;
    }
    // Wait for the certificate, as the real listener does without blocking.
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    acme::WhenReady(ssl, [&] {
      std::lock_guard lock(m);
      ready = true;
      cv.notify_all();
    });
    // Locked only after WhenReady returns, since that may run the callback at once on this thread
    // and m is not recursive.
    std::unique_lock lock(m);
    while (!ready && !stop_) cv.wait_for(lock, std::chrono::milliseconds(50));
    if (!ready) {
      // The callback still holds references to m and cv: wait for it before leaving.
      cv.wait(lock, [&] { return ready; });
    }
  }
  // The flag lives in state attached to ssl, so it is read before SSL_free.
  bool challenge = ok && acme::IsChallengeConnection(ssl);
  if (ok) SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  // Counted after the connection is closed, so a client may see the end before the numbers change;
  // tests should poll stats().
  std::lock_guard lock(mu_);
  if (ok) {
    ++stats_.handshakes;
    if (challenge) ++stats_.challenges;
  } else {
    ++stats_.failures;
    stats_.errors.push_back(error);
  }
}

ProbeResult Probe(int port, const ProbeOptions& o) {
  ProbeResult out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, o.max_version);
  // The signature algorithms steer TLS 1.3, whose suites do not name a key type; the cipher list
  // covers TLS 1.2.
  if (o.rsa_only) {
    SSL_CTX_set1_sigalgs_list(ctx, "RSA-PSS+SHA256:RSA+SHA256:RSA-PSS+SHA384:RSA+SHA384");
    SSL_CTX_set_cipher_list(ctx, "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384");
  }
  if (!o.trusted_root_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(o.trusted_root_pem.data(), static_cast<int>(o.trusted_root_pem.size()));
    X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (root) X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root);
    X509_free(root);
    // The store holds its own reference to root. Verification is switched on even if the PEM did
    // not parse, so that case fails the handshake instead of passing unchecked.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setTimeouts(fd, 60);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    out.error = fmt::format("connect: {}", std::strerror(errno));
    ::close(fd);
    SSL_CTX_free(ctx);
    return out;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (!o.server_name.empty()) SSL_set_tlsext_host_name(ssl, o.server_name.c_str());
  if (!o.trusted_root_pem.empty()) {
    std::string name = o.server_name;
    if (!name.empty() && name.back() == '.') name.pop_back();  // the certificate names the host without it
    SSL_set1_host(ssl, name.c_str());
  }
  if (!o.alpn.empty()) {
    std::string wire;
    // ALPN's wire form puts a length byte before each name: "h2" becomes 02 68 32. Names must
    // therefore be 1 to 255 bytes long.
    for (const auto& p : o.alpn) wire += static_cast<char>(p.size()) + p;
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  ERR_clear_error();
  if (SSL_connect(ssl) == 1) {
    out.ok = true;
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl, &p, &n);
    if (p) out.alpn.assign(reinterpret_cast<const char*>(p), n);
    out.leaf.reset(SSL_get1_peer_certificate(ssl));
    // On the client side this chain includes the leaf, so a leaf with one intermediate gives 2.
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) out.chain_length = sk_X509_num(chain);
    if (out.leaf) out.key_type = EVP_PKEY_base_id(X509_get0_pubkey(out.leaf.get()));
  } else {
    // Peeking leaves the entry queued for the OpenSSLError call that follows.
    out.reason = ERR_GET_REASON(ERR_peek_error());
    out.error = acme::OpenSSLError("handshake").text();
  }
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return out;
}

bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches a condition that came true during the final sleep.
  return done();
}

CertificateResult ObtainWait(Manager& manager, bool ecdsa, std::chrono::seconds limit) {
  // Shared with the callback, so an answer arriving after the timeout still finds a live promise.
  auto done = std::make_shared<std::promise<CertificateResult>>();
  auto result = done->get_future();
  manager.Obtain(ecdsa, [done](CertificateResult r) { done->set_value(std::move(r)); });
  if (result.wait_for(limit) != std::future_status::ready) return base::Fail("no answer from the manager in time");
  return result.get();
}

}  // namespace acme::testing
