#include "lib/sqliteutil/changes.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "lib/sqliteutil/test_dir.h"
#include "platform/base/blocking.h"

namespace sqliteutil {
namespace {

class ChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = DB::Open(dir_.path("db.sqlite3") + "?_journal=WAL");
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->Exec("CREATE TABLE t(x)"));
    auto changes = Changes::Open(*db_);
    ASSERT_TRUE(changes) << changes.error().text();
    changes_ = std::move(*changes);
  }

  int64_t version() {
    auto v = changes_->Version();
    EXPECT_TRUE(v.has_value());
    return v.value_or(-1);
  }

  TestDir dir_;
  std::unique_ptr<DB> db_;
  std::unique_ptr<Changes> changes_;
};

// Which commits move the version: every one but its own connection's.
TEST_F(ChangesTest, MovesForOtherConnectionsOnly) {
  int64_t start = version();
  EXPECT_EQ(version(), start) << "a read is no change";

  ASSERT_TRUE(changes_->Exec("INSERT INTO t VALUES(1)"));
  EXPECT_EQ(version(), start) << "its own commit";
  int64_t n = 0;
  ASSERT_TRUE(changes_->QueryRow("SELECT count(*) FROM t").Scan(n));
  EXPECT_EQ(n, 1) << "its reads see its writes";

  ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES(2)"));
  int64_t afterPool = version();
  EXPECT_NE(afterPool, start) << "a commit of the handle's pool";

  // Another handle stands for another process: its own connection on the file.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.path("db.sqlite3").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "UPDATE t SET x = 3 WHERE x = 2", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_NE(version(), afterPool) << "a commit of a separate connection";
  int64_t settled = version();
  ASSERT_EQ(sqlite3_exec(other, "BEGIN; UPDATE t SET x = 4; ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(version(), settled) << "a rolled-back transaction";
  sqlite3_close(other);
}

// Transactions and checkpoints on the connection are its own: no change.
// A truncating checkpoint elsewhere restarts the log, which is one.
TEST_F(ChangesTest, ItsTransactionsAndCheckpointsAreNoChange) {
  auto count = [&] {
    int64_t n = -1;
    EXPECT_TRUE(db_->QueryRow("SELECT count(*) FROM t").Scan(n));
    return n;
  };
  int64_t start = version();
  auto done = changes_->WithTx(
      [](TX& tx) -> base::Result<void> {
        if (auto ok = tx.Exec("INSERT INTO t VALUES(1)"); !ok) return base::Fail(ok.error());
        int64_t n = 0;
    // The transaction's reads see its writes.
        if (auto ok = tx.QueryRow("SELECT count(*) FROM t").Scan(n); !ok) return ok;
        if (n != 1) return base::Fail("the insert is not seen");
        return {};
      },
      TxKind::kImmediate);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(count(), 1) << "committed";
  EXPECT_EQ(version(), start) << "its own transaction";

  auto failed = changes_->WithTx([](TX& tx) -> base::Result<void> {
    if (auto ok = tx.Exec("INSERT INTO t VALUES(2)"); !ok) return base::Fail(ok.error());
    return base::Fail("no");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no");
  EXPECT_EQ(count(), 1) << "rolled back";
  EXPECT_EQ(version(), start);
  EXPECT_TRUE(changes_->Exec("INSERT INTO t VALUES(3)")) << "the connection is free again";

  auto own = changes_->Checkpoint(CheckpointMode::kTruncate);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_FALSE(own->busy);
  EXPECT_EQ(std::filesystem::file_size(dir_.path("db.sqlite3-wal")), 0u);
  ASSERT_TRUE(changes_->Exec("INSERT INTO t VALUES(4)"));
  EXPECT_EQ(version(), start) << "its own checkpoint, and a write into the restarted log";

  auto pool = db_->Checkpoint(CheckpointMode::kTruncate);
  ASSERT_TRUE(pool) << pool.error().text();
  ASSERT_TRUE(changes_->Exec("INSERT INTO t VALUES(5)"));
  EXPECT_NE(version(), start) << "the log restarted by another connection";
}

// A write that waits for another one on the connection waits in a
// BlockingScope, so that a worker pool serves others meanwhile.
TEST_F(ChangesTest, WaitingForTheConnectionIsABlockingWait) {
  struct CountingHook : base::BlockingHook {
    std::atomic<int> begun = 0, ended = 0;
    void BlockingBegin() override { ++begun; }
    void BlockingEnd() override { ++ended; }
  } hook;
  std::atomic<bool> inside = false;
  std::thread holder([&] {
    auto done = changes_->WithTx([&](TX&) -> base::Result<void> {
      inside = true;
      // Held until the write below waits for the connection (or for 5 s,
      // when its wait goes unheard).
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (hook.begun.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return {};
    });
    EXPECT_TRUE(done);
  });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  base::SetThreadBlockingHook(&hook);
  auto written = changes_->Exec("INSERT INTO t VALUES(1)");
  base::SetThreadBlockingHook(nullptr);
  holder.join();
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_GE(hook.begun.load(), 1);
  EXPECT_EQ(hook.ended.load(), hook.begun.load());
}

// A failed statement on the connection leaves it usable for Version.
TEST_F(ChangesTest, SurvivesAFailedWrite) {
  int64_t start = version();
  EXPECT_FALSE(changes_->Exec("INSERT INTO missing VALUES(1)"));
  EXPECT_EQ(version(), start);
}

// The version seen through the log index header is the one a read
// transaction gives, after every kind of commit: the handle's, its own, a
// separate connection's, and one into a log that restarted (a truncating
// checkpoint) and came back to as many frames as it had when the version
// was last read.
TEST_F(ChangesTest, TheHeaderGivesWhatAReadGives) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.path("db.sqlite3").c_str(), &other), SQLITE_OK);
  auto intoAFreshLog = [&] {
    auto c = db_->Checkpoint(CheckpointMode::kTruncate);
    return c && !c->busy && db_->Exec("INSERT INTO t VALUES(3)").has_value();
  };
  int64_t last = version();
  for (int round = 0; round < 20; ++round) {
    struct Step {
      const char* what;
      std::function<bool()> commit;
      bool moves;
    };
    const Step steps[] = {
        {"the handle's commit", [&] { return db_->Exec("INSERT INTO t VALUES(1)").has_value(); }, true},
        {"its own commit", [&] { return changes_->Exec("INSERT INTO t VALUES(2)").has_value(); }, false},
        {"a commit into a fresh log", intoAFreshLog, true},
        {"the same commit into the log restarted again", intoAFreshLog, true},
        {"a separate connection's commit",
         [&] { return sqlite3_exec(other, "DELETE FROM t WHERE x = 3", nullptr, nullptr, nullptr) == SQLITE_OK; },
         true},
    };
    for (const Step& s : steps) {
      ASSERT_TRUE(s.commit()) << s.what;
      auto seen = changes_->Version();
      auto read = changes_->VersionFromStore();
      ASSERT_TRUE(seen && read) << s.what;
      EXPECT_EQ(*seen, *read) << s.what << " in round " << round;
      EXPECT_EQ(*seen != last, s.moves) << s.what << " in round " << round;
      EXPECT_EQ(changes_->Version(), seen) << "again after " << s.what;
      last = *seen;
    }
  }
  sqlite3_close(other);
}

}  // namespace
}  // namespace sqliteutil
