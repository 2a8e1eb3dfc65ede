/*
 * Builds certificate objects from PEM text, a cache entry or a key and certificate made in memory,
 * and puts them on TLS connections. The factories parse or encode their input and meet in build,
 * which checks the leaf against the key and reads the validity times before it makes the object.
 * Callers get a shared pointer to const.
 */
#include "platform/acme/certificate.h"

#include <fmt/format.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace acme {
namespace {

// ASN1_TIME_to_tm gives UTC, hence timegm; mktime would apply the local time zone.
base::Result<Clock::time_point> timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return base::Fail(OpenSSLError("certificate validity"));
  return Clock::from_time_t(timegm(&tm));
}

}  // namespace

// Frees the stack but not the certificates in it: sk_X509_push stores bare pointers, and chain_
// owns what they point to.
Certificate::~Certificate() { sk_X509_free(intermediates_); }

base::Result<std::shared_ptr<const Certificate>> Certificate::New(std::string_view key_pem,
                                                                  std::string_view chain_pem) {
  auto key = ParsePrivateKeyPEM(key_pem);
  if (!key) return base::Fail(key.error());
  auto chain = ParseCertificatesPEM(chain_pem);
  if (!chain) return base::Fail(chain.error());
  return build(std::move(*key), std::move(*chain), std::string(key_pem), std::string(chain_pem));
}

base::Result<std::shared_ptr<const Certificate>> Certificate::New(KeyAndCertificate kc) {
  auto key_pem = PrivateKeyPEM(kc.key.get());
  if (!key_pem) return base::Fail(key_pem.error());
  auto cert_pem = CertificatePEM(kc.cert.get());
  if (!cert_pem) return base::Fail(cert_pem.error());
  std::vector<X509Ptr> chain;
  chain.push_back(std::move(kc.cert));
  return build(std::move(kc.key), std::move(chain), std::move(*key_pem), std::move(*cert_pem));
}

base::Result<std::shared_ptr<const Certificate>> Certificate::FromEntry(std::string_view entry) {
  size_t at = entry.find("-----BEGIN CERTIFICATE-----");
  if (at == std::string_view::npos) return base::Fail("certificate entry: no certificate found");
  return New(entry.substr(0, at), entry.substr(at));
}

base::Result<std::shared_ptr<const Certificate>> Certificate::build(PKey key, std::vector<X509Ptr> chain,
                                                                    std::string key_pem, std::string chain_pem) {
  // Precondition: chain holds at least the leaf, at the front.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    return base::Fail(OpenSSLError("certificate does not match its private key"));
  }
  auto nb = timeOf(X509_get0_notBefore(chain.front().get()));
  if (!nb) return base::Fail(nb.error());
  auto na = timeOf(X509_get0_notAfter(chain.front().get()));
  if (!na) return base::Fail(na.error());
  std::shared_ptr<Certificate> c(new Certificate());
  c->intermediates_ = sk_X509_new_null();
  if (!c->intermediates_) return base::Fail(OpenSSLError("certificate chain"));
  // Starts at 1 because Use passes the leaf separately. The pushed pointers stay good when chain
  // moves into chain_, since the X509 objects themselves do not move.
  for (size_t i = 1; i < chain.size(); ++i) {
    if (!sk_X509_push(c->intermediates_, chain[i].get())) return base::Fail(OpenSSLError("certificate chain"));
  }
  c->key_ = std::move(key);
  c->chain_ = std::move(chain);
  c->key_pem_ = std::move(key_pem);
  c->chain_pem_ = std::move(chain_pem);
  c->not_before_ = *nb;
  c->not_after_ = *na;
  return std::shared_ptr<const Certificate>(std::move(c));
}

bool Certificate::ecdsa() const { return EVP_PKEY_base_id(key_.get()) == EVP_PKEY_EC; }

base::Result<void> Certificate::Check(std::string_view host, Clock::time_point now) const {
  // With this flag "*.example.com" still matches a host, but "w*.example.com" does not.
  if (X509_check_host(leaf(), host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) != 1) {
    return base::Fail(fmt::format("certificate is not valid for {}", host));
  }
  if (now >= not_after_) return base::Fail("certificate has expired");
  return {};
}

base::Result<void> Certificate::Use(SSL* ssl) const {
  // The final 1 replaces a certificate already set on ssl. OpenSSL takes its own references, so
  // the connection may outlive this object.
  if (SSL_use_cert_and_key(ssl, leaf(), key_.get(), intermediates_, 1) != 1) {
    return base::Fail(OpenSSLError("set certificate"));
  }
  return {};
}

}  // namespace acme
