// The hub with standard error a pipe that nobody reads (a journal or a log
// shipper that hangs), and then one whose reader goes away: the log's lines
// are dropped and counted, the peers are answered all the same, /healthz
// says what is wrong, SIGTERM stops the hub within its grace, and the
// reader's exit costs lines, not the process.
#include "tests/support/fixture.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/sqliteutil/test_dir.h"

namespace hubtest {
namespace {

// Requests whose access-log lines are long (a 48 KiB path of the console's
// that needs a session: 303 to the sign-in page), so that a few hundred of
// them fill the log's queue (4 MiB) and the pipe behind it as 65,000 short
// lines do.
constexpr int kFloodRequests = 200;
const std::string kLongPath = "/admin/" + std::string(48 * 1024, 'x');

class StderrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ops = FreePort();
    ASSERT_TRUE(ops) << ops.error().text();
    opsPort_ = *ops;
    ::setenv("HUB_OPS_LISTEN", fmt::format("127.0.0.1:{}", opsPort_).c_str(), 1);
    auto hub = HubProcess::Start({.root = dir_.dir().string()});
    ::unsetenv("HUB_OPS_LISTEN");
    ASSERT_TRUE(hub) << hub.error().text();
    hub_ = std::move(*hub);
    fx_ = MakeNetwork(*hub_->openAPI(), "net", 1);
  }

  // Stops reading the hub's standard error and logs past what the queue
  // and the pipe hold; every request of the flood is answered.
  void Block() {
    hub_->process().PauseStandardError();
    Conn conn(hub_->port());
    for (int i = 0; i < kFloodRequests; ++i) {
      auto r = conn.Do(MakeRequest("GET", kLongPath));
      ASSERT_EQ(r.status, 303) << "request " << i << " of the flood: " << r.error;
    }
  }

  int fetchState() { return Client(hub_->port()).Get("/peer/fetch-state/", {AuthHeader(fx_.peers[0].APIKey)}).status; }

  // The hub's dropped-lines counter from /metrics, -1 when it has none.
  double dropped() {
    auto r = Client(opsPort_).Get("/metrics");
    const std::string name = "\nhub_log_lines_dropped_total ";
    auto at = r.body.find(name);
    return at == std::string::npos ? -1 : std::stod(r.body.substr(at + name.size()));
  }

  sqliteutil::TestDir dir_;
  uint16_t opsPort_ = 0;
  std::unique_ptr<HubProcess> hub_;
  Fixture fx_;
};

// While nothing reads: fetch-state is answered, /healthz answers 503 with
// the reason after a few seconds, the lines are counted as dropped; once
// the reader goes away, the hub lives on (no SIGPIPE) and /healthz is well
// again.
TEST_F(StderrTest, BlockedThenGoneStandardErrorCostsLinesOnly) {
  ASSERT_EQ(Client(opsPort_).Get("/healthz").status, 200);
  EXPECT_EQ(dropped(), 0);
  Block();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(fetchState(), 200) << "fetch " << i << " while standard error is blocked";
  EXPECT_GT(dropped(), 0);
  Response health;
  for (int i = 0; i < 100 && health.status != 503; ++i) {
    std::this_thread::sleep_for(100ms);
    health = Client(opsPort_).Get("/healthz");
  }
  ASSERT_EQ(health.status, 503) << health.body;
  EXPECT_TRUE(health.body.starts_with("standard error blocked for ")) << health.body;

  hub_->process().CloseStandardError();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(fetchState(), 200) << "fetch " << i << " after the reader went away";
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(hub_->Running()) << "status " << hub_->status().value_or(-1);
  EXPECT_EQ(Client(opsPort_).Get("/healthz").status, 200);
  EXPECT_EQ(fetchState(), 200);
}

// SIGTERM while nothing reads: the hub ends within its grace (10 s), with
// status 0.
TEST_F(StderrTest, SigtermStopsTheHubWhileStandardErrorIsBlocked) {
  Block();
  ASSERT_EQ(fetchState(), 200);
  ASSERT_EQ(::kill(hub_->pid(), SIGTERM), 0);
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    std::this_thread::sleep_for(50ms);
    ended = hub_->process().exited();
  }
  ASSERT_TRUE(ended) << "the hub did not end within 15 s of SIGTERM";
  EXPECT_EQ(hub_->status(), 0);
}

}  // namespace
}  // namespace hubtest
