// A small blocking TLS server for tests: accepts on a loopback port and runs
// each handshake on a thread of its own with a context made by
// acme::ConfigureServerContext, pausing for the certificate as the real
// listener does. After the handshake it closes the connection.
//
// And the client side: one handshake with a chosen server name, ALPN list
// and key types, reporting what the server sent.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/acme/crypto.h"
#include "platform/acme/manager.h"
#include "platform/base/error.h"

namespace acme::testing {

class TlsResponder {
 public:
  // Serves ctx on 127.0.0.1:port (0 for a free port). ctx stays the caller's.
  static base::Result<std::unique_ptr<TlsResponder>> Start(SSL_CTX* ctx, int port = 0);
  ~TlsResponder();

  int port() const { return port_; }

  struct Stats {
    int handshakes = 0;  // completed
    int challenges = 0;  // of them, TLS-ALPN-01 validations
    int failures = 0;
    std::vector<std::string> errors;  // why handshakes failed
  };
  Stats stats() const;

 private:
  TlsResponder(SSL_CTX* ctx, int fd, int port) : ctx_(ctx), fd_(fd), port_(port) {}
  void acceptLoop();
  void serve(int fd);

  SSL_CTX* ctx_;
  int fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards the two below
  std::vector<std::thread> conns_;
  Stats stats_;
};

struct ProbeOptions {
  std::string server_name;            // empty sends no SNI
  std::vector<std::string> alpn;      // offered protocols
  bool rsa_only = false;              // offer no ECDSA signature algorithm or suite
  int max_version = TLS1_3_VERSION;
  std::string trusted_root_pem;       // when set, the chain must verify to it for server_name
};

struct ProbeResult {
  bool ok = false;
  std::string error;          // OpenSSL's reason when the handshake failed
  unsigned long reason = 0;   // ERR_GET_REASON of that error
  std::string alpn;
  X509Ptr leaf;
  int chain_length = 0;       // certificates the server sent
  int key_type = 0;           // EVP_PKEY_EC or EVP_PKEY_RSA
};

// One TLS client handshake to 127.0.0.1:port, bounded by a 60 s timeout.
ProbeResult Probe(int port, const ProbeOptions& options);

// Whether done holds within limit, looking every 20 ms.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30));

// Manager::Obtain waited for, at most limit.
CertificateResult ObtainWait(Manager& manager, bool ecdsa, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace acme::testing
