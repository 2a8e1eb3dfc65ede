// A primary and a synchronous standby, the primary killed (SIGKILL of all
// its processes) and the standby promoted: every write acknowledged before
// the kill is read back through the URL that names both servers, the gap
// is answered with errors rather than waits, and the same handle goes on
// once the standby takes writes.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "lib/pgutil/db.h"
#include "lib/pgutil/testing/cluster.h"

namespace {

using namespace std::chrono_literals;
using pgutil::testing::Cluster;

class FailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Cluster::Start({.standby = true});
    ASSERT_TRUE(c) << c.error().text();
    cluster_ = std::move(*c);
    auto db = pgutil::DB::Open({.conninfo = cluster_->Url(), .connect_timeout = 2s, .retry_connect_after = 100ms});
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    auto ok = db_->Exec("CREATE TABLE acked(id bigint PRIMARY KEY, body text NOT NULL)");
    ASSERT_TRUE(ok) << ok.error().text();
  }

  // Writes rows [from, to), each in a commit of its own that the standby
  // has confirmed by the time it returns.
  void write(int from, int to) {
    for (int i = from; i < to; i++) {
      auto r = db_->Exec("INSERT INTO acked VALUES($1, $2)", {i, "row " + std::to_string(i)});
      ASSERT_TRUE(r) << r.error().text();
    }
  }

  // Waits (boundedly) until the handle answers again, and gives how many of
  // rows [0, n) it reads back.
  int64_t readBack(int n) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    base::Error last;
    for (;;) {
      int64_t found = -1;
      auto ok = db_->QueryRow("SELECT count(*) FROM acked WHERE id >= 0 AND id < $1", {n}).Scan(found);
      if (ok) return found;
      last = ok.error();
      EXPECT_TRUE(base::Is(last, pgutil::ErrUnavailable)) << last.text();
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no answer within 30 s of the promotion: " << last.text();
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::unique_ptr<Cluster> cluster_;
  std::unique_ptr<pgutil::DB> db_;
};

TEST_F(FailoverTest, AcknowledgedWritesSurviveTheLossOfThePrimary) {
  // Every commit waits for the standby.
  std::string mode;
  ASSERT_TRUE(db_->QueryRow("SELECT current_setting('synchronous_standby_names')").Scan(mode));
  EXPECT_EQ(mode, "*");
  write(0, 200);
  cluster_->KillPrimary();

  // Between the kill and the promotion nobody takes writes: the handle
  // answers with an error at once (the primary's port refuses, the standby
  // is passed over), never with a wait.
  auto gap = db_->Exec("INSERT INTO acked VALUES(-1, 'lost')");
  ASSERT_FALSE(gap);
  EXPECT_TRUE(base::Is(gap.error(), pgutil::ErrUnavailable)) << gap.error().text();

  auto promoted = cluster_->Promote();
  ASSERT_TRUE(promoted) << promoted.error().text();
  EXPECT_EQ(readBack(200), 200);
  write(200, 210);  // the promoted server takes writes
  EXPECT_GE(db_->stats().lost + db_->stats().connect_failures, 1u);
}

TEST_F(FailoverTest, ANewStandbyCarriesTheNextFailover) {
  write(0, 50);
  for (int round = 1; round <= 2; round++) {
    SCOPED_TRACE(round);
    cluster_->KillPrimary();
    auto promoted = cluster_->Promote();
    ASSERT_TRUE(promoted) << promoted.error().text();
    EXPECT_EQ(readBack(50 * round), 50 * round);
    auto added = cluster_->AddStandby();  // on the port of the server that went
    ASSERT_TRUE(added) << added.error().text();
    write(50 * round, 50 * (round + 1));
  }
  EXPECT_EQ(readBack(150), 150);
}

}  // namespace
