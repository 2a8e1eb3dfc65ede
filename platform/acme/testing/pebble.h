// A private Pebble ACME test server on loopback, for end-to-end tests.
//
// Start runs two processes: pebble-challtestsrv as the DNS server, which
// answers every A query with 127.0.0.1 and AAAA queries with nothing, and
// pebble itself, which resolves through it and validates TLS-ALPN-01 by
// connecting to port tls_port of 127.0.0.1. Pebble's own HTTPS listener
// gets a throw-away CA and certificate made here; trust ca_file() for the
// ACME API. Its ports other than tls_port are chosen free at start, so
// instances do not collide. Validation sleeps are off, valid authorizations
// are never reused, and nonce_reject percent of the nonces are refused.
//
// The processes are this process's children, killed when the Pebble object
// goes and, should the test crash, when the thread that started them ends.
//
//   if (auto why = Pebble::Unavailable(443); !why.empty()) GTEST_SKIP() << why;
//   auto pebble = Pebble::Start({.state_dir = tmp});
//   env["HUB_ACME_DIRECTORY"] = (*pebble)->directory_url();
//   env["HUB_ACME_CA_FILE"] = (*pebble)->ca_file();
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/base/error.h"

namespace acme::testing {

// A loopback TCP port that refuses connections (bound once, then closed).
int ClosedPort();

struct PebbleOptions {
  std::string state_dir;  // for the listener certificate, the configuration and the logs
  int tls_port = 443;     // where TLS-ALPN-01 validations connect
  int nonce_reject = 0;   // percentage of nonces refused with badNonce
  int cert_validity = 0;  // lifetime of issued certificates in seconds; 0 for Pebble's default
};

class Pebble {
 public:
  // Why Pebble cannot run here with validations on tls_port (the programs
  // are missing, or the port needs privileges this process lacks); empty
  // when it can.
  static std::string Unavailable(int tls_port = 443);

  static base::Result<std::unique_ptr<Pebble>> Start(PebbleOptions options);
  ~Pebble();

  // Restarts pebble (not the DNS server): accounts, orders and the issuing
  // CA are new afterwards.
  base::Result<void> Restart();
  // Stops pebble (not the DNS server): the ACME server is unreachable.
  void Stop();

  const std::string& directory_url() const { return directory_url_; }
  const std::string& ca_file() const { return ca_file_; }
  // The PEM of the current issuing root.
  base::Result<std::string> IssuerRoot() const;

 private:
  explicit Pebble(PebbleOptions options) : options_(std::move(options)) {}
  base::Result<void> startPebble();
  base::Result<void> startDNS();

  PebbleOptions options_;
  int acme_port_ = 0, mgmt_port_ = 0, dns_port_ = 0, dns_mgmt_port_ = 0;
  std::string directory_url_, ca_file_, config_file_;
  pid_t pebble_ = -1, dns_ = -1;
};

}  // namespace acme::testing
