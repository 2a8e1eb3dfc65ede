// The cryptography of the ACME exchange, on OpenSSL 3: keys and their PEM
// form, the JSON Web Key of an account key and its thumbprint, ES256
// signatures in the raw r||s form that JWS wants, certificate requests, and
// the self-signed certificate that proves control of a name over TLS-ALPN-01.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace acme {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// An error made of what failed and the texts on OpenSSL's error queue of
// this thread, which is emptied.
base::Error OpenSSLError(std::string_view what);

// A new ECDSA key on the curve P-256.
base::Result<PKey> NewECKey();
// A new RSA key of the given size in bits.
base::Result<PKey> NewRSAKey(int bits);

// The PKCS #8 PEM form of a private key, and back. Parsing takes the first
// private key in the text and skips other PEM blocks.
base::Result<std::string> PrivateKeyPEM(EVP_PKEY* key);
base::Result<PKey> ParsePrivateKeyPEM(std::string_view pem);

// Every certificate in a PEM text, in order; an error when there is none.
base::Result<std::vector<X509Ptr>> ParseCertificatesPEM(std::string_view pem);
base::Result<std::string> CertificatePEM(X509* cert);

// Base64 with the URL alphabet and no padding (RFC 4648 section 5).
std::string Base64URL(std::string_view data);

// The SHA-256 digest of data, 32 bytes.
std::string SHA256(std::string_view data);

// The JSON Web Key of a P-256 public key, with exactly the members crv,
// kty, x and y in that order and no white space: the form that RFC 7638
// hashes for a thumbprint.
base::Result<std::string> ECPublicJWK(EVP_PKEY* key);

// Base64URL of the SHA-256 of ECPublicJWK.
base::Result<std::string> JWKThumbprint(EVP_PKEY* key);

// An ES256 signature of data: r and s, each 32 bytes, one after the other.
base::Result<std::string> SignES256(EVP_PKEY* key, std::string_view data);

// A DER certificate request for one DNS name (as subject alternative name
// and common name), signed with key.
base::Result<std::string> NewCSR(EVP_PKEY* key, std::string_view host);

// The OID of the acmeIdentifier extension of RFC 8737.
inline constexpr char kAcmeIdentifierOID[] = "1.3.6.1.5.5.7.1.31";

struct KeyAndCertificate {
  PKey key;
  X509Ptr cert;
};

// The self-signed TLS-ALPN-01 certificate for host: a new P-256 key, the
// name as its only subject alternative name, and the critical
// acmeIdentifier extension holding the SHA-256 of key_authorization.
base::Result<KeyAndCertificate> NewChallengeCertificate(std::string_view host, std::string_view key_authorization);

}  // namespace acme
