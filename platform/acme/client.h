// An ACME client (RFC 8555) that proves control of a name with the
// TLS-ALPN-01 challenge (RFC 8737), over libcurl.
//
// The client is blocking and not thread-safe: the certificate manager runs
// it on a thread of its own. Every HTTP request has a time limit, and a
// whole Obtain is bounded by its deadline and stops early when its stop
// token is triggered.
//
//   auto client = acme::Client::New({.directory_url = url, .ca_file = ""});
//   (*client)->SetAccount(std::move(account_key), stored_url);
//   auto chain = (*client)->Obtain("hub.test", cert_key.get(), sink, deadline, stop);
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/acme/certificate.h"
#include "platform/acme/crypto.h"
#include "platform/base/error.h"

namespace acme {

// The directory used when none is configured: a public certificate
// authority's production service.
inline constexpr char kDefaultDirectory[] = "https://acme-v02.api.letsencrypt.org/directory";

// The problem the server answers when a request names an account it does
// not know; the client's error wraps this value.
extern const base::Error ErrAccountDoesNotExist;

// How often a pending authorization or order is asked for again when the
// server names no time (Retry-After): after first, then at twice the last
// pause, up to max.
struct PollSchedule {
  std::chrono::milliseconds first = std::chrono::seconds(1);
  std::chrono::milliseconds max = std::chrono::seconds(30);
};

// The pause before poll number attempt (0 for the first) of a pending
// object: the server's Retry-After when it sent one, though never less than
// schedule.first, or else the schedule's doubling pause.
//   {1s, 30s}: 1s, 2s, 4s, 8s, 16s, 30s, 30s...; a Retry-After of 5 s: 5s.
std::chrono::milliseconds PollDelay(const PollSchedule& schedule, int attempt,
                                    std::optional<std::chrono::milliseconds> retry_after);

// The wait a Retry-After value asks for, seconds ("120") or an HTTP date
// ("Wed, 21 Oct 2026 07:28:00 GMT", read against now); a date in the past
// is no wait. Nothing for a value that is neither.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

struct ClientConfig {
  std::string directory_url = kDefaultDirectory;
  // A PEM file of certificate authorities to trust for the ACME server in
  // addition to the system's; empty for none.
  std::string ca_file;
  // The limit of each HTTP request.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  PollSchedule poll;
};

// Where the client puts the certificate that answers a TLS-ALPN-01
// challenge, from before it asks the server to validate until the
// authorization is final. SetChallenge may be called from the client's
// thread while handshakes read it from others.
class ChallengeSink {
 public:
  virtual ~ChallengeSink() = default;
  // Serves cert to "acme-tls/1" handshakes; nullptr stops serving it.
  virtual void SetChallenge(std::shared_ptr<const Certificate> cert) = 0;
};

struct ClientStats {
  int registrations = 0;      // accounts created
  int unknown_accounts = 0;   // stored accounts the server did not know
  int orders = 0;             // orders created
  int bad_nonce_retries = 0;  // requests sent again after a badNonce answer
};

class Client {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Fails when the CA file cannot be read.
  static base::Result<std::unique_ptr<Client>> New(ClientConfig config);
  ~Client();

  // The account key (ECDSA P-256) and, when it was registered before, the
  // account's URL; with an empty URL the account is registered on first use.
  void SetAccount(PKey key, std::string url);
  // The URL of the registered account; empty until one is known.
  const std::string& account_url() const;

  // Orders a certificate for host whose public key is that of cert_key,
  // proves control of host through sink, and gives the PEM chain as the
  // server returned it. An account the server no longer knows is
  // registered again once.
  base::Result<std::string> Obtain(std::string_view host, EVP_PKEY* cert_key, ChallengeSink& sink, Deadline deadline,
                                   std::stop_token stop = {});

  ClientStats stats() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace acme
