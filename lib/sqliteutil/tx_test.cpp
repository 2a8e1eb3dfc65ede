/*
 * Tests how WithTx ends a transaction: commit on success, rollback when the function fails or
 * throws, and the error passed back when BEGIN or COMMIT fails. Each test runs a function against
 * a real database file and then counts the rows of t outside the transaction, so only committed
 * rows show.
 */
#include "lib/sqliteutil/tx.h"

#include <gtest/gtest.h>

#include "lib/sqliteutil/db.h"
#include "lib/sqliteutil/test_dir.h"

namespace sqliteutil {
namespace {

class WithTxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = DB::Open(dir_.path("db.sqlite3") + "?_journal=WAL");
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    ASSERT_TRUE(db_->Exec("CREATE TABLE t(k INTEGER NOT NULL PRIMARY KEY)").has_value());
  }
  int64_t count() {
    // Starts at -1 so that a failed query can't be taken for an empty table.
    int64_t n = -1;
    auto r = db_->QueryRow("SELECT count(*) FROM t").Scan(n);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return n;
  }
  TestDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(WithTxTest, CommitsWhatTheFunctionDid) {
  auto r = WithTx(*db_, [](TX& tx) -> base::Result<void> {
    for (int k = 1; k <= 3; k++) {
      if (auto e = tx.Exec("INSERT INTO t(k) VALUES(?)", {k}); !e) return base::Fail(e.error());
    }
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(count(), 3);
}

TEST_F(WithTxTest, RollsBackAndReturnsTheFunctionsError) {
  const base::Error mine = base::Error::New("mine");
  auto r = WithTx(*db_, [&](TX& tx) -> base::Result<void> {
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to return
    // a Result.
    EXPECT_TRUE(tx.Exec("INSERT INTO t(k) VALUES(1)").has_value());
    return base::Fail(mine);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), mine);
  EXPECT_EQ(count(), 0);

  // A panic inside the function rolls back too.
  EXPECT_THROW((void)WithTx(*db_,
                            [](TX& tx) -> base::Result<void> {
                              EXPECT_TRUE(tx.Exec("INSERT INTO t(k) VALUES(1)").has_value());
                              base::Panic("impossible");
                            }),
               base::PanicError);
  EXPECT_EQ(count(), 0);
}

TEST_F(WithTxTest, AFailedBeginDoesNotCallTheFunction) {
  // Open succeeds although the directory doesn't exist, so the error first shows when WithTx
  // begins its transaction.
  auto db = DB::Open(dir_.path("missing/db.sqlite3"));
  ASSERT_TRUE(db.has_value());
  bool called = false;
  auto r = WithTx(**db, [&](TX&) -> base::Result<void> {
    called = true;
    return {};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "unable to open database file");
  EXPECT_FALSE(called);
}

TEST_F(WithTxTest, AFailedCommitIsRolledBack) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                        "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)")
                  .has_value());
  // The one pooled connection gets foreign keys enforced, so the deferred
  // check makes COMMIT itself fail.
  ASSERT_TRUE(db_->Exec("PRAGMA foreign_keys=ON").has_value());
  // foreign_keys is a setting of a single connection, so a second one in the pool could run the
  // transaction without it, and COMMIT would succeed.
  ASSERT_EQ(db_->stats().open, 1);
  auto r = WithTx(*db_, [](TX& tx) -> base::Result<void> {
    EXPECT_TRUE(tx.Exec("INSERT INTO t(k) VALUES(1)").has_value());
    // No parent 99 exists, but the deferred constraint lets the insert through and is checked at
    // COMMIT. The valid row in t must be lost with it.
    EXPECT_TRUE(tx.Exec("INSERT INTO child(p) VALUES(99)").has_value());
    return {};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(count(), 0);
  // The connection is out of the transaction and takes a new one.
  auto again = WithTx(*db_, [](TX& tx) -> base::Result<void> {
    if (auto e = tx.Exec("INSERT INTO t(k) VALUES(2)"); !e) return base::Fail(e.error());
    return {};
  });
  EXPECT_TRUE(again.has_value()) << again.error().text();
  // SQLite keeps a transaction open when a deferred constraint fails its COMMIT. Without the
  // rollback, the next BEGIN on this connection would fail. The count is 1 because only k = 2 was
  // committed.
  EXPECT_EQ(count(), 1);
}

}  // namespace
}  // namespace sqliteutil
