#include "platform/acme/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/acme/testing/pebble.h"
#include "platform/acme/testing/responder.h"
#include "platform/acme/tls.h"

namespace acme {
namespace {

namespace fs = std::filesystem;
using testing::Probe;
using testing::ProbeOptions;

constexpr int kTLSPort = 443;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// What the hub will be: a certificate manager for hub.test and a TLS
// listener on port 443 where Pebble validates.
struct Hub {
  std::unique_ptr<Manager> manager;
  SSL_CTX* ctx = nullptr;
  std::unique_ptr<testing::TlsResponder> responder;
  ~Hub() {
    responder.reset();
    if (ctx) SSL_CTX_free(ctx);
  }
};

// Each test runs its own Pebble and cache directory.
class PebbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::Pebble::Unavailable(kTLSPort); !why.empty()) {
      GTEST_SKIP() << "Pebble end-to-end test skipped: " << why;
    }
    dir_ = fs::temp_directory_path() / ("acme-pebble-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    pebble_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void startPebble(int nonce_reject = 0) {
    auto p = testing::Pebble::Start(
        {.state_dir = (dir_ / "pebble").string(), .tls_port = kTLSPort, .nonce_reject = nonce_reject});
    ASSERT_TRUE(p) << p.error().text();
    pebble_ = std::move(*p);
  }

  std::unique_ptr<Hub> startHub(const std::function<void(ManagerOptions&)>& tweak = {}) {
    auto hub = std::make_unique<Hub>();
    std::map<std::string, std::string> env{{"HUB_ACME_DIRECTORY", pebble_->directory_url()},
                                           {"HUB_ACME_CA_FILE", pebble_->ca_file()},
                                           {"XDG_CACHE_HOME", (dir_ / "cache").string()}};
    ManagerOptions options{.host = "hub.test", .env = [env](std::string_view n) {
                             auto it = env.find(std::string(n));
                             return it == env.end() ? std::string() : it->second;
                           }};
    // Pebble validates at once: a short schedule keeps the tests quick.
    options.poll = {.first = std::chrono::milliseconds(20), .max = std::chrono::milliseconds(200)};
    if (tweak) tweak(options);
    auto m = Manager::New(std::move(options));
    EXPECT_TRUE(m) << m.error().text();
    if (!m) return nullptr;
    hub->manager = std::move(*m);
    // The protocols of an HTTPS server.
    static constexpr std::string_view kProtocols[] = {"h2", "http/1.1"};
    auto ctx = NewServerContext(*hub->manager, kProtocols);
    EXPECT_TRUE(ctx) << ctx.error().text();
    if (!ctx) return nullptr;
    hub->ctx = *ctx;
    if (!listen(*hub)) return nullptr;
    return hub;
  }

  bool listen(Hub& hub) {
    auto r = testing::TlsResponder::Start(hub.ctx, kTLSPort);
    EXPECT_TRUE(r) << r.error().text();
    if (r) hub.responder = std::move(*r);
    return r.has_value();
  }

  std::string root() {
    auto r = pebble_->IssuerRoot();
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : "";
  }

  fs::path cacheDir() const { return dir_ / "cache" / "hub-certs"; }

  fs::path dir_;
  std::unique_ptr<testing::Pebble> pebble_;
};

TEST(PollDelay, DoublesFromTheFirstPauseUpToTheMostOrTakesRetryAfter) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const PollSchedule shipped;
  const std::pair<int, milliseconds> kDoubling[] = {{0, seconds(1)},  {1, seconds(2)},    {2, seconds(4)},
                                                    {3, seconds(8)},  {4, seconds(16)},   {5, seconds(30)},
                                                    {6, seconds(30)}, {1000, seconds(30)}};
  for (const auto& [attempt, want] : kDoubling) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(PollDelay(shipped, attempt, std::nullopt), want);
  }
  EXPECT_EQ(PollDelay(shipped, 0, seconds(5)), seconds(5));
  EXPECT_EQ(PollDelay(shipped, 4, seconds(120)), seconds(120));
  EXPECT_EQ(PollDelay(shipped, 3, seconds(0)), seconds(1));  // never sooner than the first pause
  const PollSchedule quick{milliseconds(20), milliseconds(50)};
  EXPECT_EQ(PollDelay(quick, 0, std::nullopt), milliseconds(20));
  EXPECT_EQ(PollDelay(quick, 1, std::nullopt), milliseconds(40));
  EXPECT_EQ(PollDelay(quick, 2, std::nullopt), milliseconds(50));
}

TEST(ParseRetryAfter, SecondsAndDates) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Wed, 21 Oct 2026 07:28:00 GMT
  const auto now = std::chrono::system_clock::from_time_t(1792567680);
  const std::pair<std::string_view, std::optional<milliseconds>> kCases[] = {
      {"120", seconds(120)},
      {" 7 ", seconds(7)},
      {"0", seconds(0)},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:30 GMT", seconds(30)},
      {"Wed, 21 Oct 2026 07:00:00 GMT", seconds(0)},
  };
  for (const auto& [value, want] : kCases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(ParseRetryAfter(value, now), want);
  }
}

TEST_F(PebbleTest, ObtainsOnDemandAndServesTheChain) {
  startPebble();
  auto hub = startHub();
  ASSERT_TRUE(hub);
  std::string pebble_root = root();

  // Three clients at once: their handshakes wait for one order.
  std::vector<testing::ProbeResult> results(3);
  std::vector<std::thread> clients;
  for (auto& r : results) {
    clients.emplace_back([&] {
      r = Probe(kTLSPort, {.server_name = "hub.test", .alpn = {"h2", "http/1.1"}, .trusted_root_pem = pebble_root});
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok) << r.error;  // verified against Pebble's root, for hub.test
    EXPECT_EQ(r.alpn, "h2");
    EXPECT_EQ(r.key_type, EVP_PKEY_EC);
    EXPECT_EQ(r.chain_length, 2);
  }
  ManagerStats st = hub->manager->stats();
  EXPECT_EQ(st.attempts, 1);
  EXPECT_EQ(st.client.orders, 1);
  EXPECT_EQ(st.client.registrations, 1);
  // Pebble validated through our listener.
  EXPECT_TRUE(testing::Eventually([&] { return hub->responder->stats().challenges >= 1; }));
  EXPECT_EQ(hub->manager->Challenge(), nullptr);     // and the challenge is gone

  // Other names get no certificate and cause no order.
  for (std::string name : {"other.test", ""}) {
    SCOPED_TRACE(name);
    auto r = Probe(kTLSPort, {.server_name = name, .alpn = {"h2"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, SSL_R_TLSV1_UNRECOGNIZED_NAME) << r.error;
  }
  // A client without ECDSA gets an RSA certificate from a second order.
  auto rsa = Probe(kTLSPort, {.server_name = "hub.test",
                              .alpn = {"http/1.1"},
                              .rsa_only = true,
                              .max_version = TLS1_2_VERSION,
                              .trusted_root_pem = pebble_root});
  ASSERT_TRUE(rsa.ok) << rsa.error;
  EXPECT_EQ(rsa.key_type, EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(rsa.leaf.get())), 2048);
  EXPECT_EQ(hub->manager->stats().client.orders, 2);
  EXPECT_EQ(hub->manager->stats().attempts, 2);

  for (std::string entry : {"hub.test", "hub.test+rsa", "acme_account+key", "acme_account+url"}) {
    SCOPED_TRACE(entry);
    struct stat s;
    ASSERT_EQ(::stat((cacheDir() / entry).c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);
  }
}

TEST_F(PebbleTest, RestartWithACachedCertificateMakesNoOrder) {
  startPebble();
  std::string first;
  {
    auto hub = startHub();
    ASSERT_TRUE(hub);
    auto cert = testing::ObtainWait(*hub->manager, true);
    ASSERT_TRUE(cert) << cert.error().text();
    first = (*cert)->Entry();
  }
  auto hub = startHub();
  ASSERT_TRUE(hub);
  auto r = Probe(kTLSPort, {.server_name = "hub.test", .alpn = {"h2"}, .trusted_root_pem = root()});
  ASSERT_TRUE(r.ok) << r.error;
  auto cert = hub->manager->Current(true);
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(cert->Entry(), first);
  EXPECT_EQ(X509_cmp(cert->leaf(), r.leaf.get()), 0);
  ManagerStats st = hub->manager->stats();
  EXPECT_EQ(st.cache_hits, 1);
  EXPECT_EQ(st.attempts, 0);
  EXPECT_EQ(st.client.orders, 0);
}

TEST_F(PebbleTest, RetriesRejectedNonces) {
  startPebble(50);
  auto hub = startHub();
  ASSERT_TRUE(hub);
  auto cert = testing::ObtainWait(*hub->manager, true);
  ASSERT_TRUE(cert) << cert.error().text();
  ManagerStats st = hub->manager->stats();
  EXPECT_EQ(st.client.orders, 1);
  // Pebble refused about half of the dozen signed requests (how many varies
  // from run to run, now and then none): without the retries the order
  // would almost never go through.
}

TEST_F(PebbleTest, RegistersAgainWhenTheServerForgotTheAccount) {
  startPebble();
  auto obtainFresh = [&](ManagerStats& st) {
    fs::remove(cacheDir() / "hub.test");  // force an order, keeping the account
    auto hub = startHub();
    ASSERT_TRUE(hub);
    auto r = Probe(kTLSPort, {.server_name = "hub.test", .alpn = {"h2"}, .trusted_root_pem = root()});
    ASSERT_TRUE(r.ok) << r.error;
    st = hub->manager->stats();
  };

  ManagerStats st;
  obtainFresh(st);
  EXPECT_EQ(st.client.registrations, 1);
  std::string key = readFile(cacheDir() / "acme_account+key");
  std::string url = readFile(cacheDir() / "acme_account+url");

  // The stored account is used as it is while the server knows it.
  obtainFresh(st);
  EXPECT_EQ(st.client.orders, 1);
  EXPECT_EQ(st.client.registrations, 0);
  EXPECT_EQ(readFile(cacheDir() / "acme_account+url"), url);

  // A restarted Pebble has forgotten it: the same key is registered again.
  ASSERT_TRUE(pebble_->Restart());
  obtainFresh(st);
  EXPECT_EQ(st.client.unknown_accounts, 1);
  EXPECT_EQ(st.client.registrations, 1);
  EXPECT_EQ(st.client.orders, 1);
  EXPECT_EQ(readFile(cacheDir() / "acme_account+key"), key);
  EXPECT_NE(readFile(cacheDir() / "acme_account+url"), url);
}

TEST_F(PebbleTest, RenewsInTheBackground) {
  startPebble();
  // The wall clock is real until the test sets it; renewal timers look at it often.
  std::atomic<Clock::rep> frozen{0};
  auto setClock = [&](Clock::time_point t) { frozen = t.time_since_epoch().count(); };
  std::vector<std::string> lines;
  std::mutex lines_mu;
  auto logged = [&] {
    std::lock_guard lock(lines_mu);
    return lines.size();
  };
  base::Logger log;
  log.SetOutput([&](std::string_view l) {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(l);
  });
  auto hub = startHub([&](ManagerOptions& o) {
    o.now = [&] { return frozen ? Clock::time_point(Clock::duration(frozen.load())) : Clock::now(); };
    o.jitter = [](Duration) { return Duration::zero(); };
    o.max_timer = std::chrono::milliseconds(20);
    o.log = &log;
  });
  ASSERT_TRUE(hub);
  auto first = testing::ObtainWait(*hub->manager, true);
  ASSERT_TRUE(first) << first.error().text();
  std::shared_ptr<const Certificate> old = *first;
  // The renewal must be issued in a later second, so that it expires later.
  ASSERT_TRUE(testing::Eventually([&] { return Clock::now() >= old->not_before() + std::chrono::seconds(2); }));

  // Due: a new certificate replaces the old one, which stays whole for
  // whoever still holds it.
  setClock(old->not_after() - std::chrono::hours(720));
  ASSERT_TRUE(testing::Eventually([&] { return hub->manager->Current(true) != old; }));
  auto renewed = hub->manager->Current(true);
  EXPECT_GT(renewed->not_after(), old->not_after());
  EXPECT_EQ(X509_check_private_key(old->leaf(), old->key()), 1);
  auto r = Probe(kTLSPort, {.server_name = "hub.test", .alpn = {"h2"}, .trusted_root_pem = root()});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(X509_cmp(r.leaf.get(), renewed->leaf()), 0);
  EXPECT_EQ(readFile(cacheDir() / "hub.test"), renewed->Entry());
  EXPECT_EQ(hub->manager->stats().renewals, 1);  // the next one is not due yet
  EXPECT_EQ(logged(), 0u);

  // The next renewal cannot reach the ACME server: it fails, the
  // certificate stays, and it is tried again 30 minutes later.
  pebble_->Stop();
  auto due = renewed->not_after() - std::chrono::hours(720);
  setClock(due);
  ASSERT_TRUE(testing::Eventually([&] { return logged() == 1; }));
  {
    std::lock_guard lock(lines_mu);
    EXPECT_EQ(lines[0].rfind("Failed to renew the certificate for hub.test: ", 0), 0u) << lines[0];
  }
  EXPECT_EQ(hub->manager->Current(true), renewed);
  EXPECT_EQ(hub->manager->stats().renewals, 2);
  setClock(due + std::chrono::minutes(29));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(hub->manager->stats().renewals, 2);
  setClock(due + std::chrono::minutes(30));
  ASSERT_TRUE(testing::Eventually([&] { return logged() == 2; }));
  EXPECT_EQ(hub->manager->stats().renewals, 3);
  EXPECT_EQ(hub->manager->Current(true), renewed);
}

}  // namespace
}  // namespace acme
