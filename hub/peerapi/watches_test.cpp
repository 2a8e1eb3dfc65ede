/*
 * Checks ParseWait against a table, and Watches against a real Service whose database lives in a
 * test directory. A fake held request stands in for a connection: the Watches thread writes its
 * answer there under a lock, and the test waits on the condition variable until it comes.
 */
#include "hub/peerapi/watches.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "lib/sqliteutil/test_dir.h"
#include "platform/base/log.h"
#include "platform/http/response.h"

namespace hub::peerapi {
namespace {

using namespace std::chrono_literals;

TEST(ParseWait, Table) {
  struct Case {
    std::string text;
    std::optional<int> seconds;
  };
  // Signs, spaces and letters fail the digits-only check before any conversion. The 23-digit
  // number overflows int64_t and still counts as 300, and leading zeros are read as decimal.
  const Case kCases[] = {
      {"", std::nullopt},
      {"0", std::nullopt},
      {"1", 1},
      {"60", 60},
      {"300", 300},
      {"301", 300},
      {"99999999999999999999999", 300},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"5s", std::nullopt},
      {" 5", std::nullopt},
      {"abc", std::nullopt},
      {"007", 7},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = ParseWait(c.text);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.seconds);
    }
  }
}

// A held request as a test sees it: the answer it got, or its cancel.
class FakeHeld final : public httpd::HeldRequest {
 public:
  bool Answer(const std::function<void(httpd::ResponseWriter&)>& write) override {
    std::lock_guard lock(mu_);
    // The first of answer and cancel wins: a later Answer writes nothing and returns false, on
    // which Watches skips its log line.
    if (done_) return false;
    write(response_);
    response_.Finish();
    done_ = true;
    cv_.notify_all();
    return true;
  }
  void OnCancel(std::move_only_function<void()> fn) override {
    std::lock_guard lock(mu_);
    onCancel_ = std::move(fn);
  }
  void Cancel() {
    std::move_only_function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      fn = std::move(onCancel_);
    }
    // Called with mu_ released, since the callback takes the lock of Watches.
    if (fn) fn();
  }
  // The status of the answer once there is one (a generous cap), else 0.
  int status(std::chrono::milliseconds within = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, within, [&] { return done_; });
    return done_ ? response_.status() : 0;
  }
  std::string body() {
    std::lock_guard lock(mu_);
    return std::string(response_.body());
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  httpd::BufferedResponse response_;
  std::move_only_function<void()> onCancel_;
};

class WatchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::StdLog().SetOutput([](std::string_view) {});
    auto a = service::Service::New(dir_.path("db.sqlite3"));
    ASSERT_TRUE(a) << a.error().text();
    api_ = std::move(*a);
    for (int i = 0; i < 2; i++) {
      hub::store::Network n{0, "n" + std::to_string(i), std::string{10, 1, static_cast<char>(i), 0}};
      ASSERT_TRUE(api_->CreateNetwork(n));
      hub::store::Peer p{n.NetworkID, 1, 0, "", "p" + std::to_string(i), std::string(), 1, false, {}, {}};
      ASSERT_TRUE(api_->CreateNewPeer(p));
      peers_.push_back(p);
    }
    watches_ = std::make_unique<Watches>(*api_);
    // The hook keeps a bare pointer, so nothing may change the state through api_ once watches_ is
    // reset.
    api_->OnStateChange([w = watches_.get()] { w->Changed(); });
  }
  void TearDown() override {
    // The watches go while api_ still lives: their thread reads from it until it is joined.
    watches_.reset();
    base::StdLog().SetOutput({});
  }

  std::shared_ptr<FakeHeld> add(const hub::store::Peer& p, std::chrono::seconds wait = 60s) {
    auto held = std::make_shared<FakeHeld>();
    // Taking the current tag keeps the watch held; a stale one would be answered 200 at the first
    // look.
    auto state = api_->GetNetworkState(p.NetworkID);
    EXPECT_TRUE(state);
    watches_->Add(p.NetworkID, (*state)->etag, wait, held, {});
    return held;
  }

  sqliteutil::TestDir dir_;
  std::unique_ptr<service::Service> api_;
  std::vector<hub::store::Peer> peers_;
  std::unique_ptr<Watches> watches_;
};

// A registration answers the watches of its network with the new state,
// and only those; the held-watch count follows.
TEST_F(WatchesTest, AChangeWakesItsNetworkOnly) {
  auto mine = add(peers_[0]);
  auto other = add(peers_[1]);
  EXPECT_EQ(api_->GetStateCounters().watches.load(), 2);
  // Changed() without a network makes the thread read both states, but only the first network's
  // tag now differs.
  ASSERT_TRUE(api_->InitPeer(peers_[0], hub::wire::PeerInitArgs{std::string("k"), std::string("")}));
  EXPECT_EQ(mine->status(), 200);
  auto state = api_->GetNetworkState(peers_[0].NetworkID);
  EXPECT_EQ(mine->body(), (*state)->body);
  // 300 ms is longer than kPoll (250 ms), so a poll gets its chance to wake the wrong watch too.
  EXPECT_EQ(other->status(300ms), 0) << "the other network's watch was answered";
  // A watch leaves the count before its answer is written, so the count is settled once status()
  // has returned.
  EXPECT_EQ(api_->GetStateCounters().watches.load(), 1);
}

// The end of a wait answers 304; a cancelled watch is forgotten; Stop
// answers every held watch 304, and a watch added after it at once.
TEST_F(WatchesTest, EndsCancelsAndStop) {
  auto shortWait = add(peers_[0], 1s);
  auto cancelled = add(peers_[0]);
  auto held = add(peers_[1]);
  EXPECT_EQ(shortWait->status(), 304);
  cancelled->Cancel();
  EXPECT_EQ(api_->GetStateCounters().watches.load(), 1);
  watches_->Stop();
  EXPECT_EQ(held->status(), 304);
  // After Stop, Add answers inside the call and never counts the watch, so the count below stays
  // 0.
  EXPECT_EQ(add(peers_[1])->status(), 304);
  EXPECT_EQ(api_->GetStateCounters().watches.load(), 0);
}

}  // namespace
}  // namespace hub::peerapi
