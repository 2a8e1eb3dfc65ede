#include "lib/sqliteutil/changes.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>

#include "lib/sqliteutil/testdir.h"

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
