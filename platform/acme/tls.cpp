/*
 * Lets an OpenSSL server pause a handshake until a certificate is there, and answers TLS-ALPN-01
 * validations on the same port. onClientHello reads server name, protocols and key types from the
 * raw hello, then uses the challenge certificate or a current one, or asks the manager to obtain
 * one and suspends. A Conn in the SSL's ex data carries state between runs of that callback, to
 * onALPN and to the query functions. After a handshake call stops, the caller checks
 * HandshakePaused, registers through WhenReady, and continues the handshake once called back.
 */
#include "platform/acme/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/acme/hostname.h"
#include "platform/base/strings.h"

namespace acme {
namespace {

// TLS 1.2 suites: forward secrecy and AEAD only. TLS 1.3 suites all are.
constexpr char kCiphers12[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr char kCiphers13[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr char kGroups[] = "X25519:P-256:P-384";

// What one connection's handshake has learned and is waiting for.
struct Conn {
  std::mutex mu;  // guards everything below
  bool challenge = false;
  // Stays true after the answer, so a resumed handshake does not ask twice.
  bool started = false;  // a certificate was asked for
  bool ready = false;    // and the answer is in result
  CertificateResult result;
  // Set by WhenReady and moved out by the Obtain callback, so it runs at most once.
  std::function<void()> waiter;
  // Why onClientHello refused; read by HandshakeError.
  base::Error failure;
};
using ConnPtr = std::shared_ptr<Conn>;

// OpenSSL calls this when the SSL is freed. It drops the SSL's own reference; the Conn lives on
// while a running callback holds another.
void freeConn(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<ConnPtr*>(ptr); }

// The local static registers the index once, even with several threads, and all connections share
// it.
int connIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeConn);
  return index;
}

// Looks without creating: null until the hello callback or WhenReady has made a Conn. The pointer
// is borrowed and valid while the SSL lives.
Conn* findConn(const SSL* ssl) {
  auto* p = static_cast<ConnPtr*>(SSL_get_ex_data(ssl, connIndex()));
  return p ? p->get() : nullptr;
}

// Creates the Conn on first use. Ex data stores a plain pointer, hence the shared_ptr on the heap,
// which freeConn deletes.
ConnPtr conn(SSL* ssl) {
  auto* p = static_cast<ConnPtr*>(SSL_get_ex_data(ssl, connIndex()));
  if (!p) {
    p = new ConnPtr(std::make_shared<Conn>());
    SSL_set_ex_data(ssl, connIndex(), p);
  }
  return *p;
}

// A TLS extension body read as a sequence of bytes.
struct Reader {
  // Each read either succeeds and moves p and n past what it took, or returns false and changes
  // nothing. The data is not copied, so a Reader is valid only as long as the bytes it views.
  const unsigned char* p;
  size_t n;
  bool u8(unsigned& v) {
    if (n < 1) return false;
    v = p[0];
    p += 1, n -= 1;
    return true;
  }
  bool u16(unsigned& v) {
    if (n < 2) return false;
    // Network byte order: the bytes 01 02 give 258.
    v = (unsigned{p[0]} << 8) | p[1];
    p += 2, n -= 2;
    return true;
  }
  bool bytes(size_t len, Reader& out) {
    if (n < len) return false;
    out = {p, len};
    p += len, n -= len;
    return true;
  }
};

// The bytes belong to OpenSSL's parsed hello and may be read only while the client hello callback
// runs.
Reader extension(SSL* ssl, unsigned type, bool& present) {
  const unsigned char* p = nullptr;
  size_t n = 0;
  present = SSL_client_hello_get0_ext(ssl, type, &p, &n) == 1;
  return {p, n};
}

// The host_name of the server_name extension: nullopt when absent or
// malformed.
std::optional<std::string> serverName(SSL* ssl) {
  bool present;
  Reader r = extension(ssl, TLSEXT_TYPE_server_name, present);
  unsigned len;
  Reader list;
  // A two-byte list length, then entries of type, two-byte length and name. For "a.b" the body is
  // 00 06, 00, 00 03, 61 2e 62: 6 is 1 + 2 + 3.
  if (!present || !r.u16(len) || !r.bytes(len, list)) return std::nullopt;
  while (list.n > 0) {
    unsigned type, nlen;
    Reader name;
    if (!list.u8(type) || !list.u16(nlen) || !list.bytes(nlen, name)) return std::nullopt;
    if (type == TLSEXT_NAMETYPE_host_name) return std::string(reinterpret_cast<const char*>(name.p), name.n);
  }
  return std::nullopt;
}

// The views point into the hello, so they must not outlive the callback. A malformed entry ends
// the list, and those before it are kept.
std::vector<std::string_view> offeredProtocols(SSL* ssl) {
  std::vector<std::string_view> out;
  bool present;
  Reader r = extension(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, present);
  unsigned len;
  Reader list;
  if (!present || !r.u16(len) || !r.bytes(len, list)) return out;
  while (list.n > 0) {
    unsigned plen;
    Reader name;
    if (!list.u8(plen) || !list.bytes(plen, name)) break;
    out.emplace_back(reinterpret_cast<const char*>(name.p), name.n);
  }
  return out;
}

bool offersTLS13(SSL* ssl) {
  bool present;
  Reader r = extension(ssl, TLSEXT_TYPE_supported_versions, present);
  unsigned len;
  Reader list;
  // The length of this list takes one byte, unlike the two-byte lengths of the other extensions
  // read here.
  if (!present || !r.u8(len) || !r.bytes(len, list)) return false;
  unsigned v;
  while (list.u16(v)) {
    if (v == TLS1_3_VERSION) return true;
  }
  return false;
}

// Whether the client can take our ECDSA P-256 certificate: a signature
// algorithm for it, and (in TLS 1.2) one of our ECDSA suites.
bool clientTakesECDSA(SSL* ssl) {
  bool tls13 = offersTLS13(ssl);
  bool present;
  Reader r = extension(ssl, TLSEXT_TYPE_signature_algorithms, present);
  bool sig = !present;  // without the extension TLS 1.2 implies what the suite says
  unsigned len;
  Reader list;
  if (present && r.u16(len) && r.bytes(len, list)) {
    unsigned v;
    while (list.u16(v)) {
      // In TLS 1.2 the high byte is the hash and the low byte the signature kind. So 0x0503 counts
      // for a TLS 1.2 client, but not when TLS 1.3 is offered, where the value also fixes the
      // curve as P-384.
      if (v == 0x0403) sig = true;  // ecdsa_secp256r1_sha256
      // In TLS 1.2 any hash with ECDSA will do (sha1 to sha512).
      if (!tls13 && (v & 0xff) == 0x03 && (v >> 8) >= 0x02 && (v >> 8) <= 0x06) sig = true;
    }
  }
  if (!sig) return false;
  if (tls13) return true;  // TLS 1.3 suites do not name the key type

  const unsigned char* ids = nullptr;
  size_t n = SSL_client_hello_get0_ciphers(ssl, &ids);
  STACK_OF(SSL_CIPHER)* ours = SSL_get_ciphers(ssl);
  // n counts bytes, two for each suite; i + 1 < n keeps a stray last byte from being read as half
  // a suite.
  for (size_t i = 0; i + 1 < n; i += 2) {
    const SSL_CIPHER* c = SSL_CIPHER_find(ssl, ids + i);
    // The lookup gives null for values OpenSSL does not know, which clients may well send.
    if (!c || SSL_CIPHER_get_auth_nid(c) != NID_auth_ecdsa) continue;
    for (int j = 0; j < sk_SSL_CIPHER_num(ours); ++j) {
      if (SSL_CIPHER_get_id(sk_SSL_CIPHER_value(ours, j)) == SSL_CIPHER_get_id(c)) return true;
    }
  }
  return false;
}

// Takes c.mu itself, so the caller must not hold it: the mutex is not recursive.
int refuse(Conn& c, int* al, int alert, std::string text) {
  std::lock_guard lock(c.mu);
  c.failure = base::Error::New(std::move(text));
  *al = alert;
  return SSL_CLIENT_HELLO_ERROR;
}

int serve(Conn& c, SSL* ssl, int* al, const Certificate& cert) {
  if (auto ok = cert.Use(ssl); !ok) return refuse(c, al, SSL_AD_INTERNAL_ERROR, ok.error().text());
  return SSL_CLIENT_HELLO_SUCCESS;
}

// OpenSSL calls this again from the top when a paused handshake continues, so each step must bear
// repeating; started keeps Obtain to one call for each connection.
int onClientHello(SSL* ssl, int* al, void* arg) {
  Manager& m = *static_cast<Manager*>(arg);
  ConnPtr c = conn(ssl);

  auto name = serverName(ssl);
  if (!name) return refuse(*c, al, SSL_AD_UNRECOGNIZED_NAME, "acme: the client named no server");
  auto host = NormalizeHost(*name);
  if (!host || *host != m.host()) {
    return refuse(*c, al, SSL_AD_UNRECOGNIZED_NAME, fmt::format("acme: unknown server name {}", base::Quote(*name)));
  }

  // Looked at before the ordinary certificates, because a validation must be shown the challenge
  // certificate. The flag makes onALPN insist on the same protocol.
  for (std::string_view p : offeredProtocols(ssl)) {
    if (p != kProtocolACME) continue;
    auto cert = m.Challenge();
    if (!cert) return refuse(*c, al, SSL_AD_HANDSHAKE_FAILURE, "acme: acme-tls/1 offered but no challenge is pending");
    {
      std::lock_guard lock(c->mu);
      c->challenge = true;
    }
    return serve(*c, ssl, al, *cert);
  }

  bool ecdsa = clientTakesECDSA(ssl);
  if (auto cert = m.Current(ecdsa)) return serve(*c, ssl, al, *cert);

  bool start = false;
  {
    std::lock_guard lock(c->mu);
    // Sets both flags, under the lock. Obtain is called after it is released, since its callback
    // takes the same lock and would deadlock if it ran before Obtain returned.
    if (!c->started) start = c->started = true;
  }
  if (start) {
    // A weak reference, so a pending request does not keep a closed connection's state alive.
    std::weak_ptr<Conn> weak = c;
    m.Obtain(ecdsa, [weak](CertificateResult r) {
      ConnPtr c = weak.lock();
      if (!c) return;  // the connection is gone
      std::function<void()> waiter;
      {
        std::lock_guard lock(c->mu);
        c->result = std::move(r);
        c->ready = true;
        // Moved out and called after unlocking, because the waiter may resume the handshake, which
        // locks mu again.
        waiter = std::move(c->waiter);
      }
      if (waiter) waiter();
    });
  }
  std::unique_lock lock(c->mu);
  // If the callback has already run, the handshake goes on without a pause. Otherwise OpenSSL
  // suspends it, and HandshakePaused turns true.
  if (!c->ready) return SSL_CLIENT_HELLO_RETRY;
  CertificateResult r = c->result;
  // Released first because refuse, called directly or through serve, takes the lock.
  lock.unlock();
  if (!r) return refuse(*c, al, SSL_AD_INTERNAL_ERROR, r.error().text());
  return serve(*c, ssl, al, **r);
}

// The application protocols of a context, in its order of preference.
using Protocols = std::vector<std::string>;

void freeProtocols(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Protocols*>(ptr); }

int protocolsIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeProtocols);
  return index;
}

int onALPN(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
           void* arg) {
  Conn* c = findConn(ssl);
  bool challenge = false;
  if (c) {
    std::lock_guard lock(c->mu);
    challenge = c->challenge;
  }
  // Walks the client's list of length-prefixed names: 02 68 32 is "h2". An entry running past the
  // end counts as no match. The result points into the client's list, which OpenSSL allows.
  auto pick = [&](std::string_view want) {
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      if (i + 1 + len > inlen) return false;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return true;
      }
      i += 1 + len;
    }
    return false;
  };
  // A validation connection must agree on acme-tls/1; there is no going on without ALPN.
  if (challenge) return pick(kProtocolACME) ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_ALERT_FATAL;
  const auto* protocols = static_cast<const Protocols*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), protocolsIndex()));
  if (protocols) {
    // The outer loop runs over our list, so our order decides: with ours h2, http/1.1 and the
    // client's http/1.1, h2, the choice is h2.
    for (const std::string& p : *protocols) {
      if (pick(p)) return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;  // no protocol in common: go on without ALPN
}

}  // namespace

// The context keeps a plain pointer to manager, which must outlive it and its connections. The
// protocols are copied, so the span need not last.
base::Result<void> ConfigureServerContext(SSL_CTX* ctx, Manager& manager, std::span<const std::string_view> protocols) {
  connIndex();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_cipher_list(ctx, kCiphers12) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kCiphers13) != 1 || SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    return base::Fail(OpenSSLError("configure TLS"));
  }
  // Server preference makes the order of the suite lists above count. Without renegotiation, a TLS
  // 1.2 client cannot start a second handshake on the connection.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_client_hello_cb(ctx, &onClientHello, &manager);
  auto* own = new Protocols(protocols.begin(), protocols.end());
  // On success the context owns the list and freeProtocols deletes it; on failure it is still
  // ours.
  if (SSL_CTX_set_ex_data(ctx, protocolsIndex(), own) != 1) {
    delete own;
    return base::Fail(OpenSSLError("configure TLS"));
  }
  SSL_CTX_set_alpn_select_cb(ctx, &onALPN, nullptr);
  return {};
}

// The caller owns the context and releases it with SSL_CTX_free.
base::Result<SSL_CTX*> NewServerContext(Manager& manager, std::span<const std::string_view> protocols) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return base::Fail(OpenSSLError("new TLS context"));
  if (auto ok = ConfigureServerContext(ctx, manager, protocols); !ok) {
    SSL_CTX_free(ctx);
    return base::Fail(ok.error());
  }
  return ctx;
}

bool HandshakePaused(const SSL* ssl) { return SSL_want_client_hello_cb(ssl); }

// Checks and stores under one lock, so an answer arriving in between is not missed. When it is
// there already, or nothing was asked for, fn runs at once on the calling thread; otherwise the
// Obtain callback runs it. There is one slot: a second call replaces the first fn.
void WhenReady(SSL* ssl, std::function<void()> fn) {
  ConnPtr c = conn(ssl);
  {
    std::lock_guard lock(c->mu);
    if (!c->ready && c->started) {
      c->waiter = std::move(fn);
      return;
    }
  }
  fn();
}

// Covers refusals by onClientHello only; for other handshake failures the error is a default one.
base::Error HandshakeError(const SSL* ssl) {
  Conn* c = findConn(ssl);
  if (!c) return {};
  std::lock_guard lock(c->mu);
  return c->failure;
}

bool IsChallengeConnection(const SSL* ssl) {
  Conn* c = findConn(ssl);
  if (!c) return false;
  std::lock_guard lock(c->mu);
  return c->challenge;
}

// The view points into the SSL's memory, so copy it to keep it longer; it is empty when no
// protocol was agreed.
std::string_view SelectedProtocol(const SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned n = 0;
  SSL_get0_alpn_selected(ssl, &p, &n);
  return p ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
}

}  // namespace acme
