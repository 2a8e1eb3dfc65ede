// The hub stopped with SIGTERM or SIGINT: it takes no more connections,
// answers in full every request it has received, closes its idle
// connections, and ends with status 0 and the database in one file; a
// client that never finishes its request is cut off after the grace, and a
// second signal ends the hub at once. What the peers' requests noted in
// memory (their last-seen times) is written before it ends.
#include "tests/support/fixture.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "lib/sqliteutil/test_dir.h"
#include "tests/support/hub.h"

namespace hubtest {
namespace {

constexpr int kLoops = 16;

std::string encKey(int c, int64_t n) { return fmt::format("enc:{}:{}", c, n); }
std::string signKey(int c, int64_t n) { return fmt::format("sign:{}:{}", c, n); }

bool stopping(std::string_view l) { return l.starts_with("Stopping on "); }
bool stopped(std::string_view l) { return l.starts_with("Stopped after "); }

// The size of the write-ahead log beside the database, or -1 when there is
// none.
int64_t walSize(const hubtest::Hub& hub) {
  std::error_code ec;
  auto size = std::filesystem::file_size(hub.dbPath() + "-wal", ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

// Whether a new connection to port is refused within a few seconds.
bool refusesConnections(uint16_t port) {
  for (int i = 0; i < 300; ++i) {
    RawSocket s(port);
    if (s.fd() < 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The part of a fetch-state request before its header block's last line
// feed, and that line feed.
std::string halfRequest(const hub::store::Peer& peer) {
  return fmt::format("GET /peer/fetch-state/ HTTP/1.1\r\nHost: hub\r\n{}\r\n", AuthHeader(peer.APIKey));
}
constexpr std::string_view kRestOfRequest = "\r\n";

// What one request loop saw: fetches and registrations taking turns on one
// keep-alive connection until the hub stops answering.
struct Loop {
  int64_t sent = 0;      // the last registration sent
  int64_t acked = 0;     // the last registration answered 200
  int64_t answers = 0;   // answers of any kind
  std::vector<std::string> bad;  // answers that were not a whole 200
};

TEST(StopTest, SigtermDuringLoadAnswersEveryRequestTakenAndExitsZero) {
  auto hub = hubtest::Hub::Start();
  ASSERT_TRUE(hub) << hub.error().text();
  const uint16_t port = (*hub)->port();
  Fixture fx = MakeNetwork(*(*hub)->openAPI(), "stop", kLoops);

  std::vector<Loop> loops(kLoops);
  std::atomic<int64_t> answered{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kLoops; ++c) {
    threads.emplace_back([&, c] {
      Conn conn(port);
      Loop& me = loops[static_cast<size_t>(c)];
      const std::string auth = AuthHeader(fx.peers[static_cast<size_t>(c)].APIKey);
      for (int i = 0;; ++i) {
        hubtest::Request req = hubtest::MakeRequest("GET", "/peer/fetch-state/", {auth});
        const bool registers = i % 2 == 1;
        if (registers) {
          ++me.sent;
          req = hubtest::MakeRequest("POST", "/peer/init/", {auth, "Content-Type: application/json"},
                                     InitBody(encKey(c, me.sent), signKey(c, me.sent)));
        }
        auto r = conn.Do(req);
        if (r.status == 0 && r.headers.empty()) break;  // no answer: the hub has stopped
        ++me.answers;
        ++answered;
        if (r.status != 200 || !r.error.empty() || r.body.empty() ||
            r.header("Content-Length") != std::to_string(r.body.size())) {
          me.bad.push_back(fmt::format("{} {}: {} {}", req.method, req.target, r.status, r.error));
        } else if (registers) {
          me.acked = me.sent;
        }
      }
    });
  }
  // Signalled in the middle of the load.
  for (int i = 0; i < 1000 && answered < 400; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(answered.load(), 400);
  ASSERT_EQ(::kill((*hub)->process().pid(), SIGTERM), 0);
  const int status = (*hub)->process().wait(20s);
  for (auto& t : threads) t.join();

  EXPECT_EQ(status, 0) << (*hub)->process().err();
  int64_t total = 0;
  for (const Loop& l : loops) {
    EXPECT_TRUE(l.bad.empty()) << l.bad.front();
    total += l.answers;
  }
  // Every request the hub answered (and logged) reached its client whole.
  int64_t logged = 0;
  auto lines = (*hub)->lines();
  for (const auto& l : lines) {
    EXPECT_FALSE(l.starts_with("http: ")) << l;
    if (auto e = hubtest::ParseAccessLine(l); e && e->path.starts_with("/peer/")) ++logged;
  }
  EXPECT_EQ(logged, total);
  std::printf("stop under load: %lld answers received, %lld logged\n", static_cast<long long>(total),
              static_cast<long long>(logged));
  // One line as the stop begins, and the last as it ends.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), stopping), 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(lines.back().find(':')), ": 0 connections cut off; database checkpointed");

  // The database is one file again, and holds each loop's last answered
  // registration: a registration answered is one stored.
  EXPECT_LE(walSize(**hub), 0);
  EXPECT_EQ(hubtest::QueryColumn((*hub)->dbPath(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  auto keys = hubtest::QueryColumn(
      (*hub)->dbPath(),
      fmt::format("SELECT CAST(PubKey AS TEXT) FROM peers WHERE NetworkID = {} ORDER BY PeerIP", fx.network.NetworkID));
  ASSERT_EQ(keys.size(), loops.size());
  for (int c = 0; c < kLoops; ++c) {
    SCOPED_TRACE(fmt::format("loop {}", c));
    const Loop& l = loops[static_cast<size_t>(c)];
    ASSERT_GT(l.acked, 0);
    EXPECT_EQ(keys[static_cast<size_t>(c)], encKey(c, l.acked));
  }
}

// Either signal stops a hub: its idle connections close, new ones are
// refused, and it ends with status 0 and no write-ahead log.
TEST(StopTest, SigtermAndSigintStopAnIdleHub) {
  struct Case {
    int sig;
    std::string_view line;
  };
  for (const Case& c : {Case{SIGTERM, "Stopping on SIGTERM: answering the requests under way for up to 10s"},
                        Case{SIGINT, "Stopping on SIGINT: answering the requests under way for up to 10s"}}) {
    SCOPED_TRACE(c.line);
    auto hub = hubtest::Hub::Start();
    ASSERT_TRUE(hub) << hub.error().text();
    const uint16_t port = (*hub)->port();
    Fixture fx = MakeNetwork(*(*hub)->openAPI(), "idle", 1);
    RawSocket idle(port), fresh(port);
    ASSERT_TRUE(idle.Send(halfRequest(fx.peers[0]) + std::string(kRestOfRequest)));
    ASSERT_EQ(StatusOf(idle.ReadAnswer(5s)), 200);

    ASSERT_EQ(::kill((*hub)->process().pid(), c.sig), 0);
    EXPECT_EQ((*hub)->process().wait(10s), 0) << (*hub)->process().err();
    EXPECT_TRUE(idle.WaitClosed(1s));
    EXPECT_TRUE(fresh.WaitClosed(1s));
    EXPECT_TRUE(refusesConnections(port));
    auto lines = (*hub)->lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], c.line);
    EXPECT_TRUE(stopped(lines.back())) << lines.back();
    EXPECT_NE(lines.back().find(": 0 connections cut off; database checkpointed"), std::string::npos) << lines.back();
    EXPECT_LE(walSize(**hub), 0);
  }
}

// A request under way when the stop comes is answered, while a client that
// never finishes its request holds the stop until the grace is over and is
// cut off then.
TEST(StopTest, RequestsUnderWayAreAnsweredAndTheGraceEndsTheRest) {
  auto hub = hubtest::Hub::Start();
  ASSERT_TRUE(hub) << hub.error().text();
  const uint16_t port = (*hub)->port();
  Fixture fx = MakeNetwork(*(*hub)->openAPI(), "grace", 2);
  RawSocket half(port), never(port);
  ASSERT_TRUE(half.Send(halfRequest(fx.peers[0])));
  ASSERT_TRUE(never.Send(halfRequest(fx.peers[1])));
  std::this_thread::sleep_for(100ms);  // both reads are under way in the hub

  ASSERT_EQ(::kill((*hub)->process().pid(), SIGTERM), 0);
  ASSERT_TRUE((*hub)->waitForLine(stopping));
  EXPECT_TRUE(refusesConnections(port));
  ASSERT_TRUE(half.Send(kRestOfRequest));
  std::string answer = half.ReadAll(5s);
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\n{"), std::string::npos) << answer;
  EXPECT_FALSE((*hub)->process().exited()) << "the stop did not wait for the unfinished request";

  EXPECT_EQ((*hub)->process().wait(20s), 0) << (*hub)->process().err();
  EXPECT_TRUE(never.WaitClosed(1s));
  auto lines = (*hub)->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(stopped(lines.back())) << lines.back();
  EXPECT_NE(lines.back().find(": 1 connection cut off; database checkpointed"), std::string::npos) << lines.back();
  EXPECT_LE(walSize(**hub), 0);
}

TEST(StopTest, SecondSignalEndsTheHubAtOnce) {
  auto hub = hubtest::Hub::Start();
  ASSERT_TRUE(hub) << hub.error().text();
  Fixture fx = MakeNetwork(*(*hub)->openAPI(), "again", 1);
  // An unfinished request keeps the first stop waiting.
  RawSocket half((*hub)->port());
  ASSERT_TRUE(half.Send(halfRequest(fx.peers[0])));
  std::this_thread::sleep_for(100ms);

  ASSERT_EQ(::kill((*hub)->process().pid(), SIGTERM), 0);
  ASSERT_TRUE((*hub)->waitForLine(stopping));
  ASSERT_EQ(::kill((*hub)->process().pid(), SIGTERM), 0);
  // Well before the grace is over; a hub still running then is killed,
  // which reads as 128 + SIGKILL.
  EXPECT_EQ((*hub)->process().wait(5s), 128 + SIGTERM);
  for (const auto& l : (*hub)->lines()) EXPECT_FALSE(stopped(l)) << l;
}

// A peer seen before a graceful stop shows its last-seen time after the
// next start: the stop writes it, the start reads it.
TEST(StopTest, LastSeenOutlivesARestart) {
  sqliteutil::TestDir dir;
  auto hub = hubtest::Hub::Start({.root = dir.dir().string()});
  ASSERT_TRUE(hub) << hub.error().text();
  const std::string password = (*hub)->password();
  Fixture fx = MakeNetwork(*(*hub)->openAPI(), "seen", 2);
  const int64_t before = std::time(nullptr);
  EXPECT_EQ(Client((*hub)->port()).Get("/peer/fetch-state/", {AuthHeader(fx.peers[0].APIKey)}).status, 200);
  const int64_t after = std::time(nullptr);

  ASSERT_EQ(::kill((*hub)->process().pid(), SIGTERM), 0);
  EXPECT_EQ((*hub)->process().wait(20s), 0) << (*hub)->process().err();
  auto rows = QueryColumn(dir.path("db.sqlite3"), "SELECT PeerIP || ' ' || SeenAt FROM last_seen");
  ASSERT_EQ(rows.size(), 1u);
  const int64_t seen = std::stoll(rows[0].substr(rows[0].find(' ') + 1));
  EXPECT_EQ(rows[0], fmt::format("{} {}", fx.peers[0].PeerIP, seen));
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, after);

  hub->reset();
  hub = hubtest::Hub::Start({.root = dir.dir().string()});
  ASSERT_TRUE(hub) << hub.error().text();
  Browser admin((*hub)->port());
  ASSERT_EQ(admin.SignIn(password).status, 303);
  std::tm tm{};
  const time_t t = seen;
  ::gmtime_r(&t, &tm);
  const std::string datetime = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  auto view = admin.Get(
      fmt::format("/admin/peer/view/?NetworkID={}&PeerIP={}", fx.network.NetworkID, fx.peers[0].PeerIP));
  EXPECT_NE(view.body.find(fmt::format("<dt>Last seen</dt><dd><time datetime=\"{}\">", datetime)), std::string::npos)
      << view.body;
  // The other peer was never seen, before or after.
  auto other = admin.Get(
      fmt::format("/admin/peer/view/?NetworkID={}&PeerIP={}", fx.network.NetworkID, fx.peers[1].PeerIP));
  EXPECT_NE(other.body.find("<dt>Last seen</dt><dd>never</dd>"), std::string::npos) << other.body;
  auto network = admin.Get(fmt::format("/admin/network/view/?NetworkID={}", fx.network.NetworkID));
  EXPECT_NE(network.body.find(fmt::format("<time datetime=\"{}\"", datetime)), std::string::npos);
}

}  // namespace
}  // namespace hubtest
