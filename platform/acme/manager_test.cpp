/*
 * Exercises the manager without a certificate authority: the ACME client is pointed at a closed
 * port, where orders fail, or at Silent, which keeps an attempt hanging until the test releases
 * it. Fixture supplies an in-memory cache, a captured log and a wall clock that tests shift
 * through skew_seconds. Results are judged by what callbacks receive and by the counters in
 * stats(). A fixture must be declared before its manager, whose worker uses it through the
 * lambdas.
 */
#include "platform/acme/manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "platform/acme/testing/certs.h"
#include "platform/acme/testing/pebble.h"
#include "platform/acme/testing/responder.h"

namespace acme {
namespace {

using namespace std::chrono_literals;
using testing::CertSpec;

// A listener that accepts connections and never answers, until Release.
class Silent {
 public:
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // The port was left 0, so bind picked a free one; getsockname writes it back into a.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Silent() {
    Release();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Waits for the next connection and holds it.
  void Accept() { held_.push_back(::accept(fd_, nullptr, nullptr)); }
  // Closing the held sockets ends the client's wait for an answer; clearing the list keeps the
  // destructor from closing them twice.
  void Release() {
    for (int c : held_) ::close(c);
    held_.clear();
  }

 private:
  int fd_, port_;
  std::vector<int> held_;
};

struct Fixture {
  std::shared_ptr<MemoryCache> cache = std::make_shared<MemoryCache>();
  // Atomic because the test thread sets it while the worker may be reading the clock.
  std::atomic<int64_t> skew_seconds{0};
  std::vector<std::string> log_lines;
  base::Logger log;

  base::Result<std::unique_ptr<Manager>> make(int acme_port) {
    log.SetOutput([this](std::string_view l) { log_lines.emplace_back(l); });
    std::map<std::string, std::string> env{{"HUB_ACME_DIRECTORY", fmt::format("https://127.0.0.1:{}/dir", acme_port)}};
    // The manager normalises this host to "hub.test", the entry name the cache test stores under.
    return Manager::New({
        .host = "Hub.Test",
        .env =
            [env](std::string_view n) {
              auto it = env.find(std::string(n));
              return it == env.end() ? "" : it->second;
            },
        .cache = cache,
        .log = &log,
        .now = [this] { return Clock::now() + std::chrono::seconds(skew_seconds.load()); },
        .obtain_timeout = 20s,
    });
  }
};

std::string entryFor(const CertSpec& want) {
  // Key first, then certificate: the valid case expects Entry() to give this same text back.
  auto c = testing::Issue(want);
  EXPECT_TRUE(c) << c.error().text();
  return c ? c->key_pem + c->cert_pem : "";
}

// The key of one certificate with another certificate.
std::string mismatched() {
  auto a = testing::Issue({.dns = {"hub.test"}});
  auto b = testing::Issue({.dns = {"hub.test"}});
  return a && b ? a->key_pem + b->cert_pem : "";
}

TEST(Manager, RejectsAnInvalidHost) {
  auto m = Manager::New({.host = "a..b", .cache = std::make_shared<MemoryCache>()});
  EXPECT_FALSE(m);
}

TEST(Manager, TakesOnlyAValidCertificateFromTheCache) {
  auto now = Clock::now();
  struct Case {
    std::string name;
    std::string entry;
    bool from_cache;
  };
  // Each entry is stored under "hub.test", the ECDSA name, so the RSA case fails on its key type
  // alone.
  const Case cases[] = {
      {"valid", entryFor({.dns = {"hub.test"}}), true},
      {"expired", entryFor({.dns = {"hub.test"}, .not_before = now - 48h, .not_after = now - 1h}), false},
      {"other host", entryFor({.dns = {"other.test"}}), false},
      {"RSA key", entryFor({.dns = {"hub.test"}, .rsa = true}), false},
      {"corrupt", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", false},
      {"key of another certificate", mismatched(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.cache->Put("hub.test", c.entry));
    // With no server to order from, a certificate can come from the cache alone; the other cases
    // end in one failed attempt.
    auto m = f.make(testing::ClosedPort());
    ASSERT_TRUE(m) << m.error().text();
    // New does not read the cached certificate; the first Obtain does.
    EXPECT_EQ((*m)->Current(true), nullptr);
    auto got = testing::ObtainWait(**m, true);
    EXPECT_EQ(got.has_value(), c.from_cache) << (got ? "" : got.error().text());
    ManagerStats st = (*m)->stats();
    EXPECT_EQ(st.cache_hits, c.from_cache ? 1 : 0);
    EXPECT_EQ(st.attempts, c.from_cache ? 0 : 1);
    if (c.from_cache) {
      EXPECT_EQ((*m)->Current(true), *got);
      EXPECT_EQ((*got)->Entry(), c.entry);
    }
    EXPECT_EQ((*m)->Current(false), nullptr);  // the RSA certificate is a separate one
  }
}

TEST(Manager, FailsAtOnceForAMinuteAfterAFailedAttempt) {
  Fixture f;
  auto made = f.make(testing::ClosedPort());
  ASSERT_TRUE(made);
  Manager& m = **made;

  auto first = testing::ObtainWait(m, true);
  ASSERT_FALSE(first);
  EXPECT_EQ(m.stats().attempts, 1);

  // Within the minute the answer comes before Obtain returns, and no new attempt is made.
  bool answered = false;
  m.Obtain(true, [&](CertificateResult r) {
    answered = true;
    EXPECT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), first.error()));
  });
  EXPECT_TRUE(answered);
  // The backoff is one minute on the shifted clock: 59 seconds is inside it, 61 below is past it
  // and starts the third attempt, after the first and the RSA one.
  f.skew_seconds = 59;
  EXPECT_FALSE(testing::ObtainWait(m, true));
  EXPECT_EQ(m.stats().attempts, 1);
  // The RSA certificate has a failure record of its own.
  EXPECT_FALSE(testing::ObtainWait(m, false));
  EXPECT_EQ(m.stats().attempts, 2);

  f.skew_seconds = 61;
  EXPECT_FALSE(testing::ObtainWait(m, true));
  EXPECT_EQ(m.stats().attempts, 3);
}

TEST(Manager, RequestsDuringAnAttemptShareIt) {
  Fixture f;
  Silent server;
  auto made = f.make(server.port());
  ASSERT_TRUE(made);
  Manager& m = **made;

  std::atomic<int> answers{0}, failures{0};
  auto done = [&](CertificateResult r) {
    // Counted before answers, so once answers reads 5 the failures are complete as well.
    if (!r) ++failures;
    ++answers;
  };
  m.Obtain(true, done);
  server.Accept();  // the attempt is now waiting for the directory
  for (int i = 0; i < 4; ++i) m.Obtain(true, done);
  EXPECT_EQ(answers.load(), 0);
  server.Release();  // the directory request fails, and with it the attempt
  // Waits up to 600 * 50 ms = 30 s, more than the fixture's obtain_timeout of 20 s.
  for (int i = 0; i < 600 && answers.load() < 5; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(answers.load(), 5);
  EXPECT_EQ(failures.load(), 5);
  EXPECT_EQ(m.stats().attempts, 1);
}

TEST(Manager, StoppingAnswersWaitingRequests) {
  Fixture f;
  Silent server;
  auto made = f.make(server.port());
  ASSERT_TRUE(made);
  std::atomic<int> failures{0};
  (*made)->Obtain(true, [&](CertificateResult r) { failures += r ? 0 : 1; });
  server.Accept();
  // The destructor joins the worker before it returns, so the count is final when it is read.
  made->reset();  // cuts the attempt short
  EXPECT_EQ(failures.load(), 1);
}

}  // namespace
}  // namespace acme
