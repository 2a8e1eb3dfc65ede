/*
 * Obtains, caches and renews the certificates for one host, with separate ECDSA and RSA slots.
 * Obtain answers from memory or queues runObtain for the worker thread, which tries the cache,
 * then an ACME order, installs the result and calls the waiters. install plans a renewal, and
 * runRenewal orders again when it is due, or plans a retry after a failure. Slots, tasks and
 * statistics are shared under mu_, which is not held during network and cache work or while
 * callbacks run, since those may call back into the manager.
 */
#include "platform/acme/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>

#include "platform/acme/hostname.h"

namespace acme {

namespace json = boost::json;
using std::chrono::steady_clock;

namespace {

// Neither '_' nor '+' passes NormalizeHost, and certificate entries are the bare host or end in
// "+rsa", so these names cannot clash with one.
constexpr char kAccountKeyEntry[] = "acme_account+key";
constexpr char kAccountURLEntry[] = "acme_account+url";

}  // namespace

base::Result<std::unique_ptr<Manager>> Manager::New(ManagerOptions options) {
  auto host = NormalizeHost(options.host);
  if (!host) return base::Fail(host.error());
  std::string directory = options.env("HUB_ACME_DIRECTORY");
  if (directory.empty()) directory = kDefaultDirectory;
  auto client = Client::New(
      {.directory_url = directory, .ca_file = options.env("HUB_ACME_CA_FILE"), .poll = options.poll});
  if (!client) return base::Fail(client.error());
  std::shared_ptr<Cache> cache = options.cache;
  if (!cache) cache = OpenCache(options.env, *options.log);
  return std::unique_ptr<Manager>(
      new Manager(std::move(options), std::move(*host), std::move(directory), std::move(*client), std::move(cache)));
}

Manager::Manager(ManagerOptions options, std::string host, std::string directory, std::unique_ptr<Client> client,
                 std::shared_ptr<Cache> cache)
    : options_(std::move(options)),
      host_(std::move(host)),
      directory_(std::move(directory)),
      cache_(std::move(cache)),
      client_(std::move(client)),
      worker_([this](std::stop_token stop) { loop(stop); }) {}

// Joining first means that no task runs any more when the slots are emptied. A running order gets
// the stop through its token and its task answers the waiters itself; those collected here belong
// to attempts still queued.
Manager::~Manager() {
  worker_.request_stop();
  if (worker_.joinable()) worker_.join();
  std::vector<std::function<void(CertificateResult)>> waiters;
  {
    std::lock_guard lock(mu_);
    for (Slot* s : {&ecdsa_, &rsa_}) {
      for (auto& w : s->waiters) waiters.push_back(std::move(w));
      s->waiters.clear();
    }
    tasks_.clear();
  }
  for (auto& w : waiters) w(base::Fail("acme: certificate manager stopped"));
}

std::string Manager::entryName(const std::string& host, bool ecdsa) { return ecdsa ? host : host + "+rsa"; }

std::shared_ptr<const Certificate> Manager::Current(bool ecdsa) const {
  auto now = options_.now();
  std::lock_guard lock(mu_);
  const Slot& s = ecdsa ? ecdsa_ : rsa_;
  // The moment not_after already counts as expired. The returned pointer keeps the certificate
  // alive after install replaces it.
  if (s.cert && now < s.cert->not_after()) return s.cert;
  return nullptr;
}

std::shared_ptr<const Certificate> Manager::Challenge() const {
  std::lock_guard lock(mu_);
  return challenge_;
}

void Manager::Sink::SetChallenge(std::shared_ptr<const Certificate> cert) {
  std::lock_guard lock(m_.mu_);
  m_.challenge_ = std::move(cert);
}

ManagerStats Manager::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

// Four cases, in order: a valid certificate, an attempt to join, a recent failure, or a new
// attempt. The first and third fill at_once and call done on the caller's thread after the lock is
// released; the other two move done into the waiters and return.
void Manager::Obtain(bool ecdsa, std::function<void(CertificateResult)> done) {
  auto now = options_.now();
  CertificateResult at_once;
  {
    std::lock_guard lock(mu_);
    Slot& s = slot(ecdsa);
    if (s.cert && now < s.cert->not_after()) {
      at_once = s.cert;
    } else if (s.busy) {
      s.waiters.push_back(std::move(done));
      return;
    } else if (now < s.failed_until) {
      at_once = base::Fail(base::Wrap(
          fmt::format("acme: no certificate for {} after a recent failure: {}", host_, s.failure.text()), s.failure));
    } else {
      s.busy = true;
      s.waiters.push_back(std::move(done));
      post({}, [this, ecdsa] { runObtain(ecdsa); });
      return;
    }
  }
  done(std::move(at_once));
}

void Manager::post(steady_clock::duration delay, std::function<void()> fn) {
  tasks_.emplace(steady_clock::now() + delay, std::move(fn));
  ++queue_changes_;
  wake_.notify_all();
}

// Holds mu_ except while waiting and while a task runs. A stop request ends either wait and is
// checked again before the next task.
void Manager::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (tasks_.empty()) {
      wake_.wait(lock, stop, [&] { return !tasks_.empty(); });
      continue;
    }
    auto first = tasks_.begin();
    if (first->first > steady_clock::now()) {
      // An earlier task may arrive during the wait: with a renewal 24 hours off, an Obtain posts
      // one with no delay. The changed count wakes the loop to look at the new first entry.
      uint64_t seen = queue_changes_;
      wake_.wait_until(lock, stop, first->first, [&] { return queue_changes_ != seen; });
      continue;
    }
    // The task leaves the queue before the unlock, so it runs once. Tasks such as runObtain lock
    // mu_ themselves and would deadlock if it were still held.
    auto fn = std::move(first->second);
    tasks_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
}

// An error here only makes runObtain place an order; when that succeeds, order writes the new
// certificate over the unusable entry.
CertificateResult Manager::fromCache(bool ecdsa) {
  auto entry = cache_->Get(entryName(host_, ecdsa));
  if (!entry) return base::Fail(entry.error());
  if (!*entry) return base::Fail("acme: no cached certificate");
  auto cert = Certificate::FromEntry(**entry);
  if (!cert) return cert;
  if (auto ok = (*cert)->Check(host_, options_.now()); !ok) return base::Fail(ok.error());
  if ((*cert)->ecdsa() != ecdsa) return base::Fail("acme: cached certificate has the wrong key type");
  return cert;
}

base::Result<void> Manager::ensureAccount() {
  if (account_ready_) return {};
  auto stored = cache_->Get(kAccountKeyEntry);
  // A failed read is not taken for a missing key, which would create a new key and write it over
  // the stored one.
  if (!stored) return base::Fail(base::Wrap("acme: read account key: " + stored.error().text(), stored.error()));
  PKey key;
  if (*stored) {
    auto k = ParsePrivateKeyPEM(**stored);
    if (!k) return base::Fail(base::Wrap("acme: stored account key: " + k.error().text(), k.error()));
    if (EVP_PKEY_base_id(k->get()) != EVP_PKEY_EC) return base::Fail("acme: stored account key is not an ECDSA key");
    key = std::move(*k);
  } else {
    auto k = NewECKey();
    if (!k) return base::Fail(k.error());
    auto pem = PrivateKeyPEM(k->get());
    if (!pem) return base::Fail(pem.error());
    if (auto put = cache_->Put(kAccountKeyEntry, *pem); !put) {
      options_.log->Printf("Failed to store the ACME account key: {}", put.error().text());
    }
    key = std::move(*k);
  }
  std::string url;
  // The URL is optional: a failed read, bad JSON or one saved for another directory leaves it
  // empty, and the attempt goes on.
  if (auto u = cache_->Get(kAccountURLEntry); u && *u) {
    json::error_code ec;
    json::value v = json::parse(**u, ec);
    if (!ec && v.is_object()) {
      const json::object& o = v.as_object();
      auto d = o.find("directory");
      auto l = o.find("url");
      if (d != o.end() && l != o.end() && d->value().is_string() && l->value().is_string() &&
          d->value().get_string() == directory_) {
        url = l->value().get_string();
      }
    }
  }
  // Copied before the move below takes url away; order compares against it to avoid needless
  // writes.
  stored_account_url_ = url;
  client_->SetAccount(std::move(key), std::move(url));
  account_ready_ = true;
  return {};
}

CertificateResult Manager::order(bool ecdsa, std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mu_);
    ++stats_.attempts;
  }
  auto deadline = steady_clock::now() + timeout;
  if (auto a = ensureAccount(); !a) return base::Fail(a.error());
  auto key = ecdsa ? NewECKey() : NewRSAKey(2048);
  if (!key) return base::Fail(key.error());
  auto chain = client_->Obtain(host_, key->get(), sink_, deadline, worker_.get_stop_token());

  const std::string& url = client_->account_url();
  // Saved before chain is examined, so a new account URL is kept even when the order failed.
  if (!url.empty() && url != stored_account_url_) {
    json::object o{{"directory", directory_}, {"url", url}};
    if (auto put = cache_->Put(kAccountURLEntry, json::serialize(o)); !put) {
      options_.log->Printf("Failed to store the ACME account: {}", put.error().text());
    }
    stored_account_url_ = url;
  }
  {
    std::lock_guard lock(mu_);
    stats_.client = client_->stats();
  }
  if (!chain) return base::Fail(chain.error());

  auto key_pem = PrivateKeyPEM(key->get());
  if (!key_pem) return base::Fail(key_pem.error());
  auto cert = Certificate::New(*key_pem, *chain);
  if (!cert) return base::Fail(base::Wrap("acme: issued certificate: " + cert.error().text(), cert.error()));
  if (auto ok = (*cert)->Check(host_, options_.now()); !ok) {
    return base::Fail(base::Wrap("acme: issued certificate: " + ok.error().text(), ok.error()));
  }
  if (auto put = cache_->Put(entryName(host_, ecdsa), (*cert)->Entry()); !put) {
    options_.log->Printf("Failed to store the certificate for {}: {}", host_, put.error().text());
  }
  return cert;
}

void Manager::install(bool ecdsa, std::shared_ptr<const Certificate> cert) {
  Slot& s = slot(ecdsa);
  s.cert = std::move(cert);
  s.failed_until = {};
  s.failure = {};
  // Makes renewals planned for the previous certificate stale: runRenewal compares the number and
  // drops them.
  uint64_t gen = ++s.generation;
  auto now = options_.now();
  auto delay = RenewalDelay(now, s.cert->not_before(), s.cert->not_after(), options_.jitter);
  scheduleRenewal(ecdsa, gen, now + std::chrono::duration_cast<Clock::duration>(delay));
}

void Manager::scheduleRenewal(bool ecdsa, uint64_t generation, Clock::time_point due) {
  // A due time 60 days off gives a wait of max_timer, 24 hours by default; runRenewal then finds
  // it too early and comes back here with the same due. One in the past gives zero.
  auto wait = std::clamp<Clock::duration>(due - options_.now(), Clock::duration::zero(), options_.max_timer);
  post(wait, [this, ecdsa, generation, due] { runRenewal(ecdsa, generation, due); });
}

void Manager::runObtain(bool ecdsa) {
  CertificateResult r = fromCache(ecdsa);
  bool cached = r.has_value();
  if (!cached) r = order(ecdsa, options_.obtain_timeout);

  std::vector<std::function<void(CertificateResult)>> waiters;
  {
    std::lock_guard lock(mu_);
    Slot& s = slot(ecdsa);
    // Clearing busy, recording the outcome and taking the waiters happen under one lock, so a
    // request either joins this attempt or sees its result.
    s.busy = false;
    if (r) {
      if (cached) ++stats_.cache_hits;
      install(ecdsa, *r);
    } else {
      s.failed_until = options_.now() + options_.failure_backoff;
      s.failure = r.error();
    }
    waiters.swap(s.waiters);
  }
  for (auto& w : waiters) w(r);
}

void Manager::runRenewal(bool ecdsa, uint64_t generation, Clock::time_point due) {
  {
    std::lock_guard lock(mu_);
    Slot& s = slot(ecdsa);
    if (s.generation != generation) return;  // replaced since this renewal was planned
    if (options_.now() < due) {
      scheduleRenewal(ecdsa, generation, due);
      return;
    }
    if (s.busy) {  // an attempt on demand is queued; look again after it
      post(std::chrono::seconds(1), [this, ecdsa, generation, due] { runRenewal(ecdsa, generation, due); });
      return;
    }
    s.busy = true;
    ++stats_.renewals;
  }
  CertificateResult r = order(ecdsa, options_.renew_timeout);
  if (!r) options_.log->Printf("Failed to renew the certificate for {}: {}", host_, r.error().text());

  std::vector<std::function<void(CertificateResult)>> waiters;
  CertificateResult answer = r;
  {
    std::lock_guard lock(mu_);
    Slot& s = slot(ecdsa);
    s.busy = false;
    if (r) {
      install(ecdsa, *r);
    } else {
      auto now = options_.now();
      if (s.cert && now < s.cert->not_after()) {
        answer = s.cert;  // the old certificate still serves
      } else {
        s.failed_until = now + options_.failure_backoff;
        s.failure = r.error();
      }
      // The generation is unchanged because nothing was installed, so the retry is not taken for
      // stale; its due is the retry time.
      scheduleRenewal(ecdsa, generation,
                      now + std::chrono::duration_cast<Clock::duration>(RetryDelay(options_.jitter)));
    }
    waiters.swap(s.waiters);
  }
  for (auto& w : waiters) w(answer);
}

}  // namespace acme
