// A served certificate: its private key, the leaf and the intermediates that
// follow it, parsed once and then shared, unchanged, by every connection.
//
// In the cache a certificate is one entry: the PKCS #8 PEM of the key and
// then the PEM chain exactly as the certificate authority returned it.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/acme/crypto.h"
#include "platform/base/error.h"

namespace acme {

using Clock = std::chrono::system_clock;

class Certificate {
 public:
  // From a private key in PEM and a PEM chain, leaf first. Fails when the
  // leaf does not belong to the key.
  static base::Result<std::shared_ptr<const Certificate>> New(std::string_view key_pem, std::string_view chain_pem);
  // From a key and certificate made in memory (the challenge certificate).
  static base::Result<std::shared_ptr<const Certificate>> New(KeyAndCertificate kc);
  // From a cache entry.
  static base::Result<std::shared_ptr<const Certificate>> FromEntry(std::string_view entry);

  // The cache entry: key PEM, then chain PEM.
  std::string Entry() const { return key_pem_ + chain_pem_; }

  // Whether it may be served for host at time now: the leaf names host and
  // has not expired.
  base::Result<void> Check(std::string_view host, Clock::time_point now) const;

  // Sets the leaf, the key and the intermediates on one connection, for
  // use inside the handshake callbacks.
  base::Result<void> Use(SSL* ssl) const;

  X509* leaf() const { return chain_.front().get(); }
  EVP_PKEY* key() const { return key_.get(); }
  const std::string& chain_pem() const { return chain_pem_; }
  bool ecdsa() const;
  Clock::time_point not_before() const { return not_before_; }
  Clock::time_point not_after() const { return not_after_; }

  ~Certificate();

 private:
  Certificate() = default;
  static base::Result<std::shared_ptr<const Certificate>> build(PKey key, std::vector<X509Ptr> chain,
                                                                std::string key_pem, std::string chain_pem);
  PKey key_;
  std::vector<X509Ptr> chain_;
  STACK_OF(X509)* intermediates_ = nullptr;
  std::string key_pem_, chain_pem_;
  Clock::time_point not_before_, not_after_;
};

}  // namespace acme
