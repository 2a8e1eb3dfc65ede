// Certificates made on the spot for tests: a CA, and leaves it issues.
#pragma once

#include <string>
#include <vector>

#include "platform/acme/certificate.h"
#include "platform/acme/crypto.h"
#include "platform/base/error.h"

namespace acme::testing {

struct CertSpec {
  std::string common_name = "test";
  std::vector<std::string> dns;  // subject alternative names
  std::vector<std::string> ips;
  Clock::time_point not_before = Clock::now() - std::chrono::hours(1);
  Clock::time_point not_after = Clock::now() + std::chrono::hours(24 * 90);
  bool ca = false;
  bool rsa = false;  // RSA 2048 instead of ECDSA P-256
};

struct Issued {
  PKey key;
  X509Ptr cert;
  std::string key_pem;
  std::string cert_pem;
};

// A certificate as want describes it, signed by issuer, or self-signed without one.
base::Result<Issued> Issue(const CertSpec& want, const Issued* issuer = nullptr);

}  // namespace acme::testing
