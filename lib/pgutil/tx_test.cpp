/*
 * Runs transactions against a real PostgreSQL server and checks what they leave behind:
 * visibility, rollback, isolation, the timeout, and the reruns WithTx makes after a conflict, a
 * deadlock or a lost connection. Each test starts from its own database with two counter rows at
 * 0, so the final counts show which transactions took effect. The concurrent tests force their
 * conflict with latches on the first runs only; reruns go through unhindered.
 */
#include "lib/pgutil/tx.h"

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "lib/pgutil/db.h"
#include "lib/pgutil/testing/fixture.h"

namespace pgutil {
namespace {

using namespace std::chrono_literals;
using testing::ClusterTest;

class PgTxTest : public ClusterTest {
 public:
  // Deadlocks are found after deadlock_timeout: a short one keeps the
  // deadlock test short.
  static void SetUpTestSuite() { start({.settings = {"deadlock_timeout=50ms"}}); }

  // The base SetUp comes first: it creates the database and the handle that exec uses.
  void SetUp() override {
    ClusterTest::SetUp();
    exec("CREATE TABLE counter(id int PRIMARY KEY, n bigint NOT NULL); INSERT INTO counter VALUES (1, 0), (2, 0)");
  }

  // Reads through the handle, outside any transaction a test holds open, so it sees committed
  // values only. A failed read leaves -1, which no test expects.
  int64_t count(int id = 1) {
    int64_t n = -1;
    auto ok = db().QueryRow("SELECT n FROM counter WHERE id = $1", {id}).Scan(n);
    EXPECT_TRUE(ok) << ok.error().text();
    return n;
  }
};

TEST_F(PgTxTest, CommitShowsRollbackAndDestructionHide) {
  {
    auto tx = db().Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("UPDATE counter SET n = 5 WHERE id = 1"));
    EXPECT_EQ(count(), 0);  // not yet, for others
    ASSERT_TRUE((*tx)->Commit());
    EXPECT_EQ((*tx)->Commit().error(), ErrTxDone);
    EXPECT_EQ((*tx)->Exec("SELECT 1").error(), ErrTxDone);
  }
  EXPECT_EQ(count(), 5);
  {
    auto tx = db().Begin();
    ASSERT_TRUE((*tx)->Exec("UPDATE counter SET n = 6 WHERE id = 1"));
    ASSERT_TRUE((*tx)->Rollback());
  }
  {
    auto tx = db().Begin();
    ASSERT_TRUE((*tx)->Exec("UPDATE counter SET n = 7 WHERE id = 1"));
  }  // dropped: rolled back
  EXPECT_EQ(count(), 5);
  EXPECT_EQ(db().stats().open, db().stats().idle);  // every connection came back
}

TEST_F(PgTxTest, AFailedStatementKeepsTheWholeTransactionFromCommitting) {
  auto tx = db().Begin();
  ASSERT_TRUE((*tx)->Exec("UPDATE counter SET n = 1 WHERE id = 1"));
  // Row 1 exists since SetUp, so this breaks the primary key and puts the transaction into the
  // failed state.
  auto dup = (*tx)->Exec("INSERT INTO counter VALUES ($1, 0)", {1});
  ASSERT_FALSE(dup);
  auto later = (*tx)->Exec("UPDATE counter SET n = 2 WHERE id = 2");
  ASSERT_FALSE(later);  // the server ignores the rest of the transaction
  auto commit = (*tx)->Commit();
  ASSERT_FALSE(commit);
  // The server itself answers COMMIT of a failed transaction with a rollback and no error. Commit
  // has to report the failure, and with the statement that caused it, not the later one that was
  // refused.
  EXPECT_EQ(commit.error(), dup.error());
  EXPECT_EQ(count(1), 0);
  EXPECT_EQ(count(2), 0);
}

TEST_F(PgTxTest, IsolationLevelsSeeWhatTheySay) {
  struct Case {
    Isolation isolation;
    int64_t secondRead;  // after another transaction committed n = 1
  };
  const Case cases[] = {{Isolation::kReadCommitted, 1}, {Isolation::kRepeatableRead, 0}, {Isolation::kSerializable, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.isolation));
    // The case before left n at 1.
    ASSERT_TRUE(db().Exec("UPDATE counter SET n = 0 WHERE id = 1"));
    auto tx = db().Begin({.isolation = c.isolation, .read_only = true});
    ASSERT_TRUE(tx);
    int64_t n = -1;
    // This read must precede the other transaction's update: repeatable read and serializable fix
    // their snapshot at the first query, not at BEGIN.
    ASSERT_TRUE((*tx)->QueryRow("SELECT n FROM counter WHERE id = 1").Scan(n));
    EXPECT_EQ(n, 0);
    ASSERT_TRUE(db().Exec("UPDATE counter SET n = 1 WHERE id = 1"));
    ASSERT_TRUE((*tx)->QueryRow("SELECT n FROM counter WHERE id = 1").Scan(n));
    EXPECT_EQ(n, c.secondRead);
    // Row 2 is touched by nobody else, so the refusal can't be a conflict over row 1.
    auto write = (*tx)->Exec("UPDATE counter SET n = 9 WHERE id = 2");
    ASSERT_FALSE(write);
    EXPECT_EQ(SqlState(write.error()), "25006");  // read-only
    ASSERT_TRUE((*tx)->Rollback());
  }
}

// Two read-then-write transactions that overlap: without the retry, one
// increment would be lost (or fail).
TEST_F(PgTxTest, ASerializationFailureRunsTheTransactionAgain) {
  for (int attempts : {10, 1}) {
    SCOPED_TRACE(attempts);
    ASSERT_TRUE(db().Exec("UPDATE counter SET n = 0 WHERE id = 1"));
    // Both transactions read 0 before either writes. Thread 0 commits 1, then thread 1's update
    // hits a row changed since its snapshot and fails. With 10 attempts it reads 1 and stores 2;
    // with a single attempt the count stays at 1.
    std::latch bothRead(2);
    std::latch firstCommitted(1);
    std::atomic<int> runs[2] = {0, 0};
    base::Result<void> results[2];
    auto increment = [&](int who) {
      results[who] = WithTx(db(), {.isolation = Isolation::kSerializable, .max_attempts = attempts},
                            [&](TX& tx) -> base::Result<void> {
                              int run = ++runs[who];
                              int64_t n = 0;
                              if (auto ok = tx.QueryRow("SELECT n FROM counter WHERE id = 1").Scan(n); !ok) return ok;
                              // A rerun must skip the latch, which is already at zero and may not
                              // be counted down again.
                              if (run == 1) {
                                bothRead.arrive_and_wait();
                                if (who == 1) firstCommitted.wait();
                              }
                              if (auto ok = tx.Exec("UPDATE counter SET n = $1 WHERE id = 1", {n + 1}); !ok) {
                                return base::Fail(ok.error());
                              }
                              return {};
                            });
      // Comes after WithTx has returned, hence after COMMIT, and also when it failed, or thread 1
      // would wait forever.
      if (who == 0) firstCommitted.count_down();
    };
    std::thread a(increment, 0), b(increment, 1);
    a.join();
    b.join();
    ASSERT_TRUE(results[0]) << results[0].error().text();
    EXPECT_EQ(runs[0], 1);
    if (attempts > 1) {
      ASSERT_TRUE(results[1]) << results[1].error().text();
      EXPECT_EQ(runs[1], 2);
      EXPECT_EQ(count(), 2);
    } else {
      ASSERT_FALSE(results[1]);
      EXPECT_TRUE(Retryable(results[1].error()));
      EXPECT_EQ(SqlState(results[1].error()), sqlstate::kSerializationFailure);
      EXPECT_EQ(count(), 1);
    }
  }
}

TEST_F(PgTxTest, ADeadlockRunsTheLoserAgain) {
  std::latch bothLocked(2);
  std::atomic<int> runs{0};
  auto lockBoth = [&](int first, int second) {
    return WithTx(db(), [&, first, second](TX& tx) -> base::Result<void> {
      // Both threads share the counter. Whichever arrives first waits at the latch for the other,
      // so runs 1 and 2 are one of each thread.
      bool initial = ++runs <= 2;
      if (auto ok = tx.Exec("UPDATE counter SET n = n + 1 WHERE id = $1", {first}); !ok) return base::Fail(ok.error());
      // Each transaction now holds its first row's lock until it ends, so each second update waits
      // for the other.
      if (initial) bothLocked.arrive_and_wait();
      if (auto ok = tx.Exec("UPDATE counter SET n = n + 1 WHERE id = $1", {second}); !ok) return base::Fail(ok.error());
      return {};
    });
  };
  base::Result<void> ra, rb;
  std::thread a([&] { ra = lockBoth(1, 2); }), b([&] { rb = lockBoth(2, 1); });
  a.join();
  b.join();
  ASSERT_TRUE(ra) << ra.error().text();
  ASSERT_TRUE(rb) << rb.error().text();
  // At least once more: a loser that runs again at once may take its first
  // row back before the winner gets it, and lose again.
  EXPECT_GE(runs, 3);
  // Two committed transactions add 1 to each row; what the loser did before its rollback doesn't
  // count.
  EXPECT_EQ(count(1), 2);
  EXPECT_EQ(count(2), 2);
}

TEST_F(PgTxTest, AConnectionLostBeforeCommitRunsTheTransactionOnceMore) {
  // A separate handle keeps the killer's connection out of the stats checked at the end.
  auto killer = open({.max_open = 1});
  int runs = 0;
  auto r = WithTx(db(), [&](TX& tx) -> base::Result<void> {
    runs++;
    int pid = 0;
    if (auto ok = tx.QueryRow("SELECT pg_backend_pid()").Scan(pid); !ok) return ok;
    if (runs == 1) {
      // The 5000 makes the server wait up to that many milliseconds for the process to be gone, so
      // that the update below meets a dead connection.
      if (auto k = killer->Exec("SELECT pg_terminate_backend($1::int, 5000)", {pid}); !k) return base::Fail(k.error());
    }
    if (auto ok = tx.Exec("UPDATE counter SET n = n + 1 WHERE id = 1"); !ok) return base::Fail(ok.error());
    return {};
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(db().stats().lost, 1u);
}

TEST_F(PgTxTest, ATransactionMayHaveATimeoutOfItsOwn) {
  auto tx = db().Begin({.statement_timeout = 100ms});
  ASSERT_TRUE(tx);
  auto slow = (*tx)->Exec("SELECT pg_sleep(30)");
  ASSERT_FALSE(slow);
  EXPECT_EQ(SqlState(slow.error()), sqlstate::kQueryCanceled);
  // The 100 ms limit ends with the transaction. Had it stayed on the connection, the 200 ms sleep
  // below could be cancelled.
  ASSERT_TRUE((*tx)->Rollback());
  // The handle's own (5 s) holds again outside it.
  ASSERT_TRUE(db().Exec("SELECT pg_sleep(0.2)"));
}

}  // namespace
}  // namespace pgutil
