// The TLS server side of automatic certificates, on an OpenSSL SSL_CTX.
//
// ConfigureServerContext makes a context serve the manager's one host:
// TLS 1.2 and 1.3 only, ECDHE with AEAD suites, no compression, no
// renegotiation; the server name checked in the client-hello callback; the
// certificate (ECDSA P-256, or RSA 2048 for a client whose signature
// algorithms or cipher suites leave no way to use ECDSA) and its chain set
// per connection; ALPN choosing the first of the caller's application
// protocols (in the caller's order of preference) that the client offers,
// or none. A client that offers "acme-tls/1" while a TLS-ALPN-01 challenge
// is pending gets the challenge certificate and "acme-tls/1"; without a
// pending challenge its handshake fails.
//
// How a listener drives a connection (the context has no certificate of its
// own; everything below happens per connection):
//
//  1. Make the SSL from the context (for Asio: ssl::context(native) with the
//     SSL_CTX*, which takes ownership, then an ssl::stream) and run the
//     server handshake (SSL_do_handshake / async_handshake).
//  2. If the handshake step fails and HandshakePaused(ssl) is true, the
//     certificate is being obtained (this can take up to 5 minutes; the
//     first handshakes after a start do it). The handshake is not lost: call
//     WhenReady(ssl, fn). fn is called once, possibly at once on the calling
//     thread, otherwise later on the certificate manager's thread; it must
//     only schedule work (for Asio: post to the connection's strand). Then
//     run the handshake again on the same SSL: the client-hello callback runs
//     again and finishes with the certificate or fails. (With Asio 1.81 the
//     paused async_handshake completes with ssl::error::unexpected_result.)
//  3. If the handshake fails otherwise, HandshakeError(ssl) tells why, when
//     the reason was ours (a wrong or missing server name, no certificate);
//     use its text in the handshake error line. Drop the connection.
//  4. After a successful handshake, when IsChallengeConnection(ssl) is true
//     the connection only served the TLS-ALPN-01 certificate: close it at
//     once, without reading requests. Otherwise SelectedProtocol(ssl) is the
//     ALPN result: one of the application protocols, or empty (no ALPN).
//
// The manager must outlive the context and every connection made from it.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <span>
#include <string_view>

#include "platform/acme/manager.h"
#include "platform/base/error.h"

namespace acme {

inline constexpr std::string_view kProtocolACME = "acme-tls/1";

// Sets versions, suites, options and the callbacks on ctx; protocols are
// the application protocols for ALPN, most preferred first (the context
// keeps a copy).
base::Result<void> ConfigureServerContext(SSL_CTX* ctx, Manager& manager,
                                          std::span<const std::string_view> protocols = {});

// A new server context configured as above; the caller owns it.
base::Result<SSL_CTX*> NewServerContext(Manager& manager, std::span<const std::string_view> protocols = {});

// Whether the last handshake step stopped to wait for the certificate.
bool HandshakePaused(const SSL* ssl);

// Calls fn once the paused handshake may run again.
void WhenReady(SSL* ssl, std::function<void()> fn);

// Why our callbacks refused the handshake; no error when they did not.
base::Error HandshakeError(const SSL* ssl);

// Whether the connection is a TLS-ALPN-01 validation.
bool IsChallengeConnection(const SSL* ssl);

// The protocol chosen by ALPN; empty when none was.
std::string_view SelectedProtocol(const SSL* ssl);

}  // namespace acme
