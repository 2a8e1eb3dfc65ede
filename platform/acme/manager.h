// The certificate manager: certificates for one host name, obtained on
// demand over ACME, kept in the cache and renewed in the background.
//
// The first handshake that names the host asks for the certificate (ECDSA
// P-256, or RSA 2048 for clients that cannot use ECDSA). A valid one from
// the cache is used when there is one; otherwise it is ordered, with at
// most 5 minutes for the attempt. Requests that come while an attempt runs
// wait for that same attempt. After a failed attempt requests fail at once
// for 1 minute; the next request after that tries again.
//
// Each certificate in use is renewed in the background when it is due (see
// schedule.h), with at most 10 minutes per attempt. A new certificate
// replaces the old one as a whole: connections that already hold the old
// one keep it.
//
// All ACME and cache work runs on the manager's own thread, never on the
// caller's. The manager is also the place where the TLS-ALPN-01 challenge
// certificate is kept while a challenge is pending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/acme/cache.h"
#include "platform/acme/certificate.h"
#include "platform/acme/client.h"
#include "platform/acme/schedule.h"
#include "platform/base/error.h"
#include "platform/base/log.h"

namespace acme {

struct ManagerOptions {
  // The host name served, in any form NormalizeHost accepts.
  std::string host;
  // The environment: HUB_ACME_DIRECTORY (the directory URL, default
  // kDefaultDirectory), HUB_ACME_CA_FILE (extra CAs for the ACME server),
  // and XDG_CACHE_HOME and HOME for the cache directory.
  Getenv env = SystemEnv();
  // When set, used instead of the cache that OpenCache(env) makes.
  std::shared_ptr<Cache> cache;
  base::Logger* log = &base::StdLog();
  // The wall clock and the random source of the renewal schedule.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  Jitter jitter = SystemJitter();
  std::chrono::milliseconds obtain_timeout = std::chrono::minutes(5);
  std::chrono::milliseconds renew_timeout = std::chrono::minutes(10);
  std::chrono::milliseconds failure_backoff = std::chrono::minutes(1);
  // How the ACME client waits for pending authorizations and orders.
  PollSchedule poll;
  // A renewal timer is set at most this far ahead; the wall clock is read
  // again when it fires, so clock changes are noticed by then.
  std::chrono::milliseconds max_timer = std::chrono::hours(24);
};

using CertificateResult = base::Result<std::shared_ptr<const Certificate>>;

struct ManagerStats {
  int attempts = 0;    // ACME attempts, on demand or renewals
  int cache_hits = 0;  // certificates taken from the cache
  int renewals = 0;    // background renewal attempts
  ClientStats client;  // of the ACME client, as of its last attempt
};

class Manager {
 public:
  // Fails when the host name is invalid or HUB_ACME_CA_FILE cannot be read.
  static base::Result<std::unique_ptr<Manager>> New(ManagerOptions options);
  // Stops the manager's thread, cutting a running attempt short; requests
  // still waiting get an error.
  ~Manager();

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The normalised host name.
  const std::string& host() const { return host_; }

  // The certificate in use, when there is one that has not expired.
  std::shared_ptr<const Certificate> Current(bool ecdsa) const;

  // Gets the certificate: from memory, the cache or a new order. done is
  // called exactly once, with the certificate or the error: before Obtain
  // returns when the answer is known at once (a certificate in memory, or a
  // failure less than a minute old), otherwise later on the manager's
  // thread. done must not block.
  void Obtain(bool ecdsa, std::function<void(CertificateResult)> done);

  // The TLS-ALPN-01 certificate while a challenge is pending, else nullptr.
  std::shared_ptr<const Certificate> Challenge() const;

  ManagerStats stats() const;

 private:
  struct Slot {
    std::shared_ptr<const Certificate> cert;
    bool busy = false;  // an attempt is queued or running
    std::vector<std::function<void(CertificateResult)>> waiters;
    Clock::time_point failed_until{};
    base::Error failure;
    uint64_t generation = 0;  // counts installed certificates; stale renewals check it
  };
  class Sink final : public ChallengeSink {
   public:
    explicit Sink(Manager& m) : m_(m) {}
    void SetChallenge(std::shared_ptr<const Certificate> cert) override;

   private:
    Manager& m_;
  };

  Manager(ManagerOptions options, std::string host, std::string directory, std::unique_ptr<Client> client,
          std::shared_ptr<Cache> cache);
  Slot& slot(bool ecdsa) { return ecdsa ? ecdsa_ : rsa_; }
  static std::string entryName(const std::string& host, bool ecdsa);

  // Worker thread.
  void post(std::chrono::steady_clock::duration delay, std::function<void()> fn);  // needs mu_
  void loop(std::stop_token stop);
  void runObtain(bool ecdsa);
  void runRenewal(bool ecdsa, uint64_t generation, Clock::time_point due);
  CertificateResult fromCache(bool ecdsa);
  CertificateResult order(bool ecdsa, std::chrono::milliseconds timeout);
  base::Result<void> ensureAccount();
  void install(bool ecdsa, std::shared_ptr<const Certificate> cert);       // needs mu_
  void scheduleRenewal(bool ecdsa, uint64_t generation, Clock::time_point due);  // needs mu_

  const ManagerOptions options_;
  const std::string host_;
  const std::string directory_;
  std::shared_ptr<Cache> cache_;
  Sink sink_{*this};

  // Used on the worker thread only.
  std::unique_ptr<Client> client_;
  bool account_ready_ = false;
  std::string stored_account_url_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any wake_;
  Slot ecdsa_, rsa_;
  std::shared_ptr<const Certificate> challenge_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks_;
  uint64_t queue_changes_ = 0;
  ManagerStats stats_;
  std::jthread worker_;  // last: starts after everything above is built
};

}  // namespace acme
