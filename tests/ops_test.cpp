// The operations listener of a real hub process: /healthz while the store
// reads and while it cannot, /metrics under promtool and with counters that
// follow the requests made on the main listener.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "lib/sqliteutil/test_dir.h"
#include "tests/support/client.h"
#include "tests/support/fixture.h"
#include "tests/support/hub.h"

namespace hubtest {
namespace {

// Another process's exclusive lock on every lock byte of the WAL index
// (the write, checkpoint, recovery and read-mark locks in the -shm file),
// as SQLite's own locking takes them: no connection can start a read until
// it is released. It holds whatever user runs the test, root included.
class ShmLock {
 public:
  explicit ShmLock(const std::string& dbPath) : fd_(::open((dbPath + "-shm").c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 120;
    fl.l_len = 8;
    // The hub holds these bytes only while a read runs: wait out one.
    for (int i = 0; i < 200 && !locked_; ++i) {
      locked_ = fd_ >= 0 && ::fcntl(fd_, F_SETLK, &fl) == 0;
      if (!locked_) std::this_thread::sleep_for(5ms);
    }
  }
  ~ShmLock() {
    if (fd_ >= 0) ::close(fd_);  // drops the lock
  }
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

// What promtool says of text, and whether it found it valid; nothing when
// promtool is not installed.
std::optional<std::pair<bool, std::string>> promtool(const sqliteutil::TestDir& dir, const std::string& text) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
  std::string in = dir.path("metrics.txt"), out = dir.path("promtool.out");
  std::ofstream(in) << text;
  int status = std::system(fmt::format("promtool check metrics < '{}' > '{}' 2>&1", in, out).c_str());
  std::ifstream said(out);
  return std::pair{status == 0, std::string(std::istreambuf_iterator<char>(said), {})};
}

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hub = StartWithOps();
    ASSERT_TRUE(hub) << hub.error().text();
    hub_ = std::move(hub->hub);
    opsPort_ = hub->opsPort;
  }

  Client ops() const { return Client(opsPort_); }
  Client main() const { return Client(hub_->port()); }
  std::map<std::string, double> scrape() {
    auto r = ops().Get("/metrics");
    EXPECT_EQ(r.status, 200) << r.error;
    return MetricSamples(r.body);
  }

  uint16_t opsPort_ = 0;
  std::unique_ptr<Hub> hub_;
};

TEST_F(OpsTest, HealthzIsOkAndUnavailableWhileTheStoreCannotBeRead) {
  std::string sessions = "SELECT count(*) FROM sessions";
  std::vector<std::string> before, after;
  auto lines = LinesDuring(*hub_, [&] {
    before = QueryColumn(hub_->dbPath(), sessions);
    auto ok = ops().Get("/healthz");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "ok\n");
    EXPECT_EQ(ok.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(ok.header("Set-Cookie"));

    {
      ShmLock lock(hub_->dbPath());
      ASSERT_TRUE(lock.locked());
      auto down = ops().Get("/healthz");
      EXPECT_EQ(down.status, 503);
      EXPECT_EQ(down.body, "store read did not finish within 1s\n");
    }
    // The read that waited for the lock ends, and the next probe is ok.
    int status = 0;
    for (int i = 0; i < 100 && status != 200; ++i) {
      status = ops().Get("/healthz").status;
      if (status != 200) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 200);
    after = QueryColumn(hub_->dbPath(), sessions);
  });
  // No log line and no session for a probe.
  EXPECT_EQ(lines.size(), 0u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(after, before);
}

TEST_F(OpsTest, MetricsPassPromtoolAndCountTheRequests) {
  const hub::store::Peer peer = MakeNetwork(*hub_->openAPI(), "ops", 1).peers.at(0);

  auto first = ops().Get("/metrics");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto before = MetricSamples(first.body);

  for (int i = 0; i < 3; ++i) EXPECT_EQ(main().Get("/sign-in/").status, 200);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(main().Get("/peer/fetch-state/", {"Authorization: " + BasicAuth("", "wrong")}).status, 401);
  }
  std::string auth = "Authorization: " + BasicAuth("", peer.APIKey);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(main().Get("/peer/fetch-state/", {auth}).status, 200);
  EXPECT_EQ(
      main().Post("/peer/init/", R"({"EncPubKey":"AAEC","PubSignKey":"AwQF"})", "application/json", {auth}).status,
      200);
  EXPECT_EQ(main().Get("/static/custom.css").status, 200);

  auto scraped = ops().Get("/metrics");
  ASSERT_EQ(scraped.status, 200);
  auto after = MetricSamples(scraped.body);
  auto moved = [&](const std::string& series) { return after[series] - before[series]; };
  struct Case {
    std::string series;
    double delta;
  } cases[] = {
      {R"(hub_http_requests_total{method="GET",route="/sign-in/",status="200",fault="none"})", 3},
      {R"(hub_http_requests_total{method="GET",route="/peer/fetch-state/",status="401",fault="client"})", 2},
      {R"(hub_http_requests_total{method="GET",route="/peer/fetch-state/",status="200",fault="none"})", 4},
      {R"(hub_http_requests_total{method="POST",route="/peer/init/",status="200",fault="none"})", 1},
      {R"(hub_http_requests_total{method="GET",route="/static/",status="200",fault="none"})", 1},
      {R"(hub_http_request_duration_seconds_count{method="GET",route="/peer/fetch-state/"})", 6},
      {R"(hub_http_request_duration_seconds_bucket{method="GET",route="/peer/fetch-state/",le="+Inf"})", 6},
      {R"(hub_http_request_duration_seconds_count{method="POST",route="/peer/init/"})", 1},
      {R"(hub_http_request_duration_seconds_count{method="GET",route="console"})", 3},
      {"hub_peers_registered", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.series);
    EXPECT_TRUE(after.contains(c.series)) << scraped.body;
    EXPECT_EQ(moved(c.series), c.delta);
  }
  EXPECT_EQ(after["hub_networks"], 1);
  EXPECT_EQ(after["hub_peers"], 1);
  EXPECT_EQ(after["hub_watches_held"], 0);
  // The first fetch after the peer was made reads the store; the others
  // find it in memory.
  EXPECT_GE(moved(R"(hub_state_answers_total{source="store"})"), 1);
  EXPECT_GE(moved(R"(hub_state_answers_total{source="view"})"), 1);
  EXPECT_EQ(after["hub_sessions"], 0);  // visitors are stored only once they sign in
  EXPECT_GT(after["hub_database_size_bytes"], 0);
  EXPECT_TRUE(after.contains("hub_database_wal_size_bytes"));
  EXPECT_GT(after["process_resident_memory_bytes"], 0);
  EXPECT_GT(after["process_open_fds"], 0);
  // The buckets start at 5 µs; the process's CPU time and start, and the
  // build's version.
  EXPECT_TRUE(
      after.contains(R"(hub_http_request_duration_seconds_bucket{method="GET",route="/peer/fetch-state/",le="5e-06"})"))
      << scraped.body;
  EXPECT_TRUE(after.contains("process_cpu_seconds_total"));
  EXPECT_GT(after["process_start_time_seconds"], 1.7e9);
  EXPECT_LE(after["process_start_time_seconds"], static_cast<double>(std::time(nullptr)) + 1);
  EXPECT_EQ(after[R"(hub_build_info{version="0.1.0"})"], 1) << scraped.body;

  sqliteutil::TestDir dir;
  auto checked = promtool(dir, scraped.body);
  if (!checked) GTEST_SKIP() << "promtool is not installed (Debian package prometheus; tools/setup installs it)";
  EXPECT_TRUE(checked->first) << checked->second << "\n" << scraped.body;
}

// The age of each network's peer seen longest ago: a series for each
// network with a peer seen, named by the network; a peer that another
// process deletes stops counting, and with it its network's series.
TEST_F(OpsTest, OldestLastSeenAgeIsOfThePeersThatAreThere) {
  auto service = hub_->openAPI();
  const Fixture a = MakeNetwork(*service, "seena", 2), b = MakeNetwork(*service, "seenb", 1);
  auto series = [](const Fixture& f) {
    return fmt::format(R"(hub_network_oldest_last_seen_age_seconds{{network_id="{}",network="{}"}})",
                       f.network.NetworkID, f.network.Name);
  };
  EXPECT_FALSE(scrape().contains(series(a))) << "no peer seen yet";
  for (const hub::store::Peer* p : {&a.peers[0], &b.peers[0]}) {
    EXPECT_EQ(main().Get("/peer/fetch-state/", {AuthHeader(p->APIKey)}).status, 200);
  }
  // Made at most once a second: the series come within one.
  std::map<std::string, double> m;
  for (int i = 0; i < 50 && !(m.contains(series(a)) && m.contains(series(b))); i++) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    m = scrape();
  }
  ASSERT_TRUE(m.contains(series(a)));
  ASSERT_TRUE(m.contains(series(b)));
  EXPECT_GE(m[series(a)], 0);
  EXPECT_LT(m[series(a)], 3600);

  ASSERT_TRUE(service->database().Exec("DELETE FROM peers WHERE NetworkID = ?", {b.network.NetworkID}));
  for (int i = 0; i < 150 && m.contains(series(b)); i++) {
    std::this_thread::sleep_for(100ms);
    m = scrape();
  }
  EXPECT_FALSE(m.contains(series(b))) << "a peer deleted by another process still counts";
  EXPECT_TRUE(m.contains(series(a)));
}

TEST_F(OpsTest, OnlyItsTwoPathsAndTheMainListenerAnswersAsBefore) {
  EXPECT_EQ(ops().Get("/").status, 404);
  EXPECT_EQ(ops().Get("/healthz/").status, 404);
  EXPECT_EQ(ops().Post("/metrics", "", "").status, 405);
  EXPECT_EQ(ops().Head("/healthz").status, 200);
  // The main listener has no such routes: the catch-all sends them on.
  auto r = main().Get("/healthz");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/sign-in/");
}

// An address that cannot be bound ends the start before the store is
// opened: no password is made and lost.
TEST(OpsListen, BadAddressFailsTheStartBeforeTheStore) {
  auto other = Hub::Start();  // holds a port
  ASSERT_TRUE(other) << other.error().text();
  sqliteutil::TestDir dir;
  std::string taken = fmt::format("127.0.0.1:{}", (*other)->port());
  ::setenv("HUB_OPS_LISTEN", taken.c_str(), 1);
  auto exit = RunHub({"-root-dir", dir.dir().string(), "-listen", "127.0.0.1:0"});
  ::unsetenv("HUB_OPS_LISTEN");
  EXPECT_EQ(exit.status, 1);
  EXPECT_EQ(exit.err, fmt::format("listen tcp {}: bind: address already in use\n", taken));
  EXPECT_FALSE(std::filesystem::exists(dir.path("db.sqlite3")));
}

}  // namespace
}  // namespace hubtest
