/*
 * These tests drive the database handle and its connection pool against real SQLite files in a
 * temporary directory, checking results, exact error texts, file modes and the pool's counts of
 * open and idle connections. Tests of opening and of settings make their own handle; the later
 * ones share a fixture that builds a fresh WAL database with two tables for each test. The counts
 * matter throughout: a Rows holds a connection until it is closed, exhausted or destroyed, so a
 * test decides how many connections exist by how many cursors it keeps alive. Where the handle's
 * own view is not enough, a test opens the same file through the plain SQLite API, outside the
 * pool.
 */
#include "lib/sqliteutil/db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "lib/sqliteutil/test_dir.h"
#include "platform/base/blocking.h"
#include "platform/base/log.h"

namespace sqliteutil {
namespace {

using namespace std::string_literals;

// Gives null after recording a failure, and the failure does not end the calling test, so a caller
// that goes on to use the handle should ASSERT it first.
std::unique_ptr<DB> open(const std::string& dsn) {
  auto db = DB::Open(dsn);
  if (!db) ADD_FAILURE() << db.error().text();
  return db ? std::move(*db) : nullptr;
}

// One text column of the first row of a query.
std::string text(TX& tx, std::string_view sql) {
  // Stays empty when the query fails; the failure is recorded here, so a caller's comparison may
  // then report a second one. Taking a TX lets the same helper run on a handle or inside a
  // transaction.
  std::string s;
  auto r = tx.QueryRow(sql, {}).Scan(s);
  if (!r) ADD_FAILURE() << sql << ": " << r.error().text();
  return s;
}

// SQLite creates a missing file but not a missing directory, so a path inside a directory that
// does not exist is a sure way to make connecting fail while Open itself succeeds.
TEST(Open, ConnectsOnlyWhenFirstUsed) {
  TestDir dir;
  std::string missing = dir.path("no-such-dir/db.sqlite3");
  auto db = open(missing + "?_journal=WAL");
  EXPECT_EQ(db->stats().open, 0);

  auto r = db->Exec("SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "unable to open database file");
  auto tx = db->Begin();
  ASSERT_FALSE(tx.has_value());
  EXPECT_EQ(tx.error().text(), "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir.path("no-such-dir")));
  // The two failed attempts must not stay counted as open connections.
  EXPECT_EQ(db->stats().open, 0);
}

// The mask drops the file type bits of st_mode and keeps the permission bits, so the result
// compares directly with an octal mode such as 0600.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Open, MakesThePrivateFilesAndLeavesExistingOnesAlone) {
  std::vector<std::string> logged;
  base::StdLog().SetFlags(0);
  base::StdLog().SetOutput([&](std::string_view line) { logged.emplace_back(line); });
  TestDir dir;
  const std::string path = dir.path("db.sqlite3");
  // With the umask cleared, the modes seen below are exactly those asked for. Under a umask of 077
  // a file requested with 0666 would also come out as 0600 and the check would prove nothing.
  mode_t umask = ::umask(0);
  {
    // The inner scope ends the handle before the modes are changed. Closing the last connection
    // makes SQLite remove the -wal and -shm files, so the -shm file written further down is a new
    // one.
    auto db = open(path + "?_journal=WAL");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE t(x)").has_value());
    // The handle must still be open here, since the two side files exist only while a connection
    // does; the empty suffix stands for the database file itself.
    for (const auto& suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(path + suffix), 0600u) << suffix;
    EXPECT_EQ(text(*db, "PRAGMA journal_size_limit"), std::to_string(kJournalSizeLimit));
  }
  ::umask(umask);

  // The modes of existing files are their owner's to set (the hub makes
  // its own private before it opens them): they are kept, without a word.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  {
    std::ofstream(path + "-shm") << "";
  }
  ASSERT_EQ(::chmod((path + "-shm").c_str(), 0604), 0);
  // No statement runs on this handle, so no connection is made and only Open itself could have
  // touched the mode.
  auto again = open(path + "?_journal=WAL");
  EXPECT_EQ(modeOf(path), 0640u);
  // The sink holds a reference to the local vector, so it has to be replaced before the test
  // returns.
  base::StdLog().SetOutput({});
  EXPECT_TRUE(logged.empty()) << logged.front();
}

TEST(Checkpoint, TruncateEmptiesTheLog) {
  TestDir dir;
  const std::string path = dir.path("db.sqlite3");
  auto db = open(path + "?_journal=WAL");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t(x)").has_value());
  // The blob alone needs about 25 pages of 4096 bytes, which puts the log above 100000 bytes yet
  // far below the 1000 pages at which SQLite checkpoints by itself by default.
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES(zeroblob(100000))").has_value());
  EXPECT_GT(std::filesystem::file_size(path + "-wal"), 100000u);
  auto done = db->Checkpoint(CheckpointMode::kTruncate);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_FALSE(done->busy);
  // After a successful truncating checkpoint SQLite reports zero frames, because the log has
  // already been emptied when it counts them.
  EXPECT_EQ(done->log, 0);
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);

  // Without the _journal option the file keeps SQLite's default rollback journal, so there is no
  // log to copy; the call still succeeds and tells so through -1.
  auto journal = open(dir.path("delete.sqlite3"));
  ASSERT_TRUE(journal->Exec("CREATE TABLE t(x)").has_value());
  auto passive = journal->Checkpoint(CheckpointMode::kPassive);
  ASSERT_TRUE(passive.has_value()) << passive.error().text();
  EXPECT_EQ(passive->log, -1) << "not in WAL mode";
}

TEST(Open, EveryConnectionGetsTheSettings) {
  TestDir dir;
  auto db = open(dir.path("db.sqlite3") + "?_journal=WAL");
  ASSERT_TRUE(db);
  // Hold three connections at once so that the settings are seen on more
  // than the first one.
  std::vector<Rows> held;
  for (int i = 0; i < 3; i++) {
    auto rows = db->Query("SELECT 1");
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    held.push_back(std::move(*rows));
    EXPECT_EQ(text(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(text(*db, "PRAGMA locking_mode"), "normal");
    EXPECT_EQ(text(*db, "PRAGMA synchronous"), "1");  // NORMAL
    // Foreign key enforcement is a setting of each connection, and it is expected to be off here:
    // a REFERENCES clause in a schema would not be enforced.
    EXPECT_EQ(text(*db, "PRAGMA foreign_keys"), "0");
  }
  EXPECT_EQ(db->stats().open, 4);
  // Only the part before "?" names the file.
  EXPECT_TRUE(std::filesystem::exists(dir.path("db.sqlite3")));
  // The cursors in held are still alive, which keeps the two side files in the directory to be
  // counted.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.dir()), {}), 3);  // with -wal and -shm
}

// The busy timeout, seen from a worker pool's thread: a statement that
// meets a lock held by another connection waits for it, and waits in a
// BlockingScope, so that the pool can serve others meanwhile. So does one
// on a connection that ran a checkpoint (which has a busy handler of its
// own meanwhile).
TEST(Open, StatementsWaitForALockInABlockingScope) {
  for (bool checkpointed : {false, true}) {
    SCOPED_TRACE(checkpointed ? "after a checkpoint" : "a fresh connection");
    // The counters are atomic because the waiting statement raises them on this thread while the
    // releasing thread polls them.
    struct CountingHook : base::BlockingHook {
      std::atomic<int> begun = 0, ended = 0;
      void BlockingBegin() override { ++begun; }
      void BlockingEnd() override { ++ended; }
    } hook;
    TestDir dir;
    auto db = open(dir.path("db.sqlite3") + "?_journal=WAL");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE t (x INTEGER)"));
  // The one idle connection runs it, and the insert below.
    if (checkpointed) {
      // A passive checkpoint waits for nobody, so it adds no wait of its own; what counts is that
      // the same connection afterwards runs the insert with its usual busy handling back in place.
      ASSERT_TRUE(db->Checkpoint(CheckpointMode::kPassive));
    }

    // This connection is opened outside the pool, so it takes the write lock as a foreign writer
    // would and does not show in the handle's stats.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir.path("db.sqlite3").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Polling for the first BlockingBegin guarantees that the insert has really met the lock
    // before it is released. The further 50 ms are far below the busy timeout of 5000 ms, so the
    // insert should succeed rather than time out.
    std::thread release([&] {
    // Releases the lock once the statement below is waiting for it.
      while (hook.begun.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    // The hook is installed only around the insert, after the checkpoint, so the counts belong to
    // that one statement, and it is taken off again before the hook object goes out of scope.
    base::SetThreadBlockingHook(&hook);
    auto inserted = db->Exec("INSERT INTO t VALUES (1)");
    base::SetThreadBlockingHook(nullptr);
    release.join();
    sqlite3_close(other);
    ASSERT_TRUE(inserted) << inserted.error().text();
    EXPECT_GE(hook.begun.load(), 1);
    // Every wait that was begun must also have ended, or a worker pool would go on believing that
    // this thread is blocked.
    EXPECT_EQ(hook.ended.load(), hook.begun.load());
    // One open connection shows that the table, the checkpoint and the insert all used the same
    // one.
    EXPECT_EQ(db->stats().open, 1);
  }
}

TEST(Open, Options) {
  TestDir dir;
  struct Case {
    std::string query;
    std::string error;  // empty: opens, with journal mode want
    std::string want;
  };
  const Case kCases[] = {
      {"", "", "delete"},
      {"?_journal=wal", "", "wal"},
      {"?_journal_mode=TRUNCATE", "", "truncate"},
      {"?_journal=WAL;DROP", "sqlite: invalid journal mode \"WAL;DROP\"", ""},
      {"?cache=shared", "sqlite: unknown option \"cache\"", ""},
  };
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    // Each case gets a file of its own, named 0, 1 and so on. WAL mode is stored in the database
    // file, so with a shared file a later case could see the mode left by an earlier one.
    auto db = DB::Open(dir.path(std::to_string(i++)) + c.query);
    if (!c.error.empty()) {
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(db.has_value()) << db.error().text();
    EXPECT_EQ(text(**db, "PRAGMA journal_mode"), c.want);
  }
}

// Creating the tables leaves exactly one idle connection behind, and the tests that check stats
// start counting from it. The directory is declared before the handle, so the handle is destroyed
// first and closes its connections while the directory object still exists.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open(dir_.path("db.sqlite3") + "?_journal=WAL");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may use the
    // handle without checking it again.
    ASSERT_TRUE(db_);
    auto r = db_->Exec(
        "CREATE TABLE t(k INTEGER NOT NULL PRIMARY KEY, i INTEGER, s TEXT UNIQUE, b BLOB);"
        "CREATE TABLE nn(b BLOB NOT NULL);");
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
  TestDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(DBTest, ArgumentsKeepTheirStorageTypes) {
  using Bytes = std::optional<std::string>;
  struct Case {
    const char* name;
    Arg arg;
    std::string type;
    std::string length;
  };
  // The s suffix keeps the bytes after the NUL; built from a plain character pointer, the string
  // would end at "a".
  const std::string withNul = "a\0b"s;
  const Bytes empty = ""s, absent, nulBytes = "\0\xff"s;
  // For a number, length() counts the characters of its decimal text, so -5 gives 2 and the
  // largest int64 gives 19. For text it counts characters, so "héllo" gives 5 although it takes 6
  // bytes in UTF-8, and for a blob it counts bytes. An empty string view must arrive as empty text
  // and not as NULL, even though its data pointer is null.
  const Case kCases[] = {
      {"int64 max", Arg(int64_t{9223372036854775807}), "integer", "19"},
      {"negative", Arg(-5), "integer", "2"},
      {"true", Arg(true), "integer", "1"},
      {"uint8", Arg(uint8_t{255}), "integer", "3"},
      {"text", Arg("héllo"), "text", "5"},
      {"empty text", Arg(std::string_view()), "text", "0"},
      {"text with NUL", Arg(withNul), "text", "1"},  // length() stops at NUL
      {"empty bytes", Arg(empty), "blob", "0"},
      {"absent bytes", Arg(absent), "null", ""},
      {"bytes", Arg(nulBytes), "blob", "2"},
      {"Blob of nothing", Arg::Blob({}), "blob", "0"},
      {"null", Arg(nullptr), "null", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string type, length;
    // The length of NULL is NULL, which a plain string refuses to take, so this column is read
    // into an optional.
    std::optional<std::string> len;
    // Both uses of ?1 share one parameter, so a single argument is enough.
    auto r = db_->QueryRow("SELECT typeof(?1), length(?1)", {c.arg}).Scan(type, len);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(len.value_or(""), c.length);
  }
}

TEST_F(DBTest, BytesRoundTripAbsentAndEmptyApart) {
  using Bytes = std::optional<std::string>;
  // The values pair up the cases that are easily confused: absent against empty, and empty against
  // a single NUL byte. The last one is larger than a page, so SQLite has to spread it over
  // several.
  const Bytes kValues[] = {std::nullopt, ""s, "\0"s, "\x01\x02\xff"s, std::string(100000, 'x')};
  int64_t k = 0;
  for (const auto& v : kValues) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(db_->Exec("INSERT INTO t(k,b) VALUES(?,?)", {k, v}).has_value());
    // Starting from a value that is in none of the cases shows that Scan really writes the target,
    // and for NULL that it clears an optional that was set.
    Bytes got = "sentinel";
    auto r = db_->QueryRow("SELECT b FROM t WHERE k=?", {k}).Scan(got);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(got, v);
    k++;
  }
  // A NOT NULL BLOB column takes the empty value and refuses the absent one.
  EXPECT_TRUE(db_->Exec("INSERT INTO nn(b) VALUES(?)", {Bytes(""s)}).has_value());
  auto r = db_->Exec("INSERT INTO nn(b) VALUES(?)", {Bytes()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "NOT NULL constraint failed: nn.b");
}

TEST_F(DBTest, ErrorsCarrySQLiteMessages) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t(k,s) VALUES(1,'x')").has_value());
  struct Case {
    std::string sql;
    std::vector<Arg> args;
    std::string error;
  };
  // The cases build on the row (1, 'x') inserted above. Arguments are counted over the whole
  // script, not per statement: two SELECTs with one placeholder each need two, so passing one is
  // refused. Too many arguments are an error just as too few are.
  const Case kCases[] = {
      {"INSERT INTO t(k,s) VALUES(2,?)", {"x"}, "UNIQUE constraint failed: t.s"},
      {"INSERT INTO t(k) VALUES(?)", {1}, "UNIQUE constraint failed: t.k"},
      {"INSERT INTO nn(b) VALUES(?)", {nullptr}, "NOT NULL constraint failed: nn.b"},
      {"SELEC 1", {}, "near \"SELEC\": syntax error"},
      {"SELECT * FROM nope", {}, "no such table: nope"},
      {"INSERT INTO t(k,s) VALUES(?,?)", {3}, "sql: expected 2 arguments, got 1"},
      {"SELECT 1", {3}, "sql: expected 0 arguments, got 1"},
      {"SELECT ?; SELECT ?", {1}, "sql: expected 2 arguments, got 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    auto r = db_->Exec(c.sql, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // A later success does not carry an old message along.
  auto ok = db_->Exec("INSERT INTO t(k,s) VALUES(5,'y')");
  ASSERT_TRUE(ok.has_value());
  // The failed inserts before it must leave no trace in the count either.
  EXPECT_EQ(ok->rows_affected, 1);
}

TEST_F(DBTest, ScanRefusesValuesThatDoNotFit) {
  struct Case {
    std::string expr;
    std::function<base::Result<void>(Row&)> scan;
    std::string error;  // empty: succeeds
  };
  // The targets in these lambdas stay uninitialized because only the result of Scan is looked at,
  // never the value.
  auto asInt = [](Row& r) {
    int64_t v;
    return r.Scan(v);
  };
  auto asU8 = [](Row& r) {
    uint8_t v;
    return r.Scan(v);
  };
  auto asU16 = [](Row& r) {
    uint16_t v;
    return r.Scan(v);
  };
  auto asBool = [](Row& r) {
    bool v;
    return r.Scan(v);
  };
  auto asText = [](Row& r) {
    std::string v;
    return r.Scan(v);
  };
  // The cases sit on both sides of each limit: 255 fits a uint8 and 300 does not, and a bool takes
  // 1 but not 2. Text is converted when it reads as a number, so '12' passes and 'abc' fails. NULL
  // is refused by plain targets, and the number of targets must equal the number of columns.
  const Case kCases[] = {
      {"NULL AS x", asInt, "sql: Scan error on column index 0, name \"x\": converting NULL to int64 is unsupported"},
      {"300 AS p", asU8, "sql: Scan error on column index 0, name \"p\": converting 300 to uint8: value out of range"},
      {"255", asU8, ""},
      {"-1 AS p", asU16, "sql: Scan error on column index 0, name \"p\": converting -1 to uint16: value out of range"},
      {"65535", asU16, ""},
      {"2 AS b", asBool, "sql: Scan error on column index 0, name \"b\": converting 2 to bool: invalid value"},
      {"1", asBool, ""},
      {"'12'", asInt, ""},
      {"'abc' AS n", asInt,
       "sql: Scan error on column index 0, name \"n\": converting \"abc\" to int64: invalid syntax"},
      {"NULL AS s", asText, "sql: Scan error on column index 0, name \"s\": converting NULL to string is unsupported"},
      {"1, 2", asInt, "sql: expected 2 destination arguments in Scan, not 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expr);
    // QueryRow returns a Row and not a Result, so anything that goes wrong shows up only in Scan.
    Row row = db_->QueryRow("SELECT " + c.expr);
    auto r = c.scan(row);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // This covers the failed scans as well: had one kept its connection, the next query would have
  // opened another, and the counts would not come back to a single idle one.
  EXPECT_EQ(db_->stats().idle, 1);  // every row gave its connection back
}

TEST_F(DBTest, AnOptionalIntegerTellsNullApart) {
  struct Case {
    const char* sql;
    // Zero and the smallest int64 are the values most likely to be taken for a marker of NULL, so
    // both must come back as present.
    std::optional<int64_t> want;
  } kCases[] = {{"SELECT NULL", std::nullopt}, {"SELECT 0", 0}, {"SELECT -9223372036854775807 - 1", INT64_MIN}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sql);
    std::optional<int64_t> got = 42;
    auto r = db_->QueryRow(c.sql).Scan(got);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(got, c.want);
  }
  std::optional<int64_t> got;
  auto r = db_->QueryRow("SELECT 'x'").Scan(got);
  ASSERT_FALSE(r.has_value());
  // A column without AS takes its name from the text of the expression, so the quotes around x are
  // part of the name.
  EXPECT_EQ(r.error().text(),
            "sql: Scan error on column index 0, name \"'x'\": converting \"x\" to int64: invalid syntax");
}

TEST_F(DBTest, QueryRowWithoutRowsGivesTheOneNoRowsError) {
  int64_t v = 7;
  auto r = db_->QueryRow("SELECT k FROM t WHERE k=?", {42}).Scan(v);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrNoRows);
  EXPECT_EQ(r.error().text(), "sql: no rows in result set");
  // A scan that finds no row leaves its target as it was.
  EXPECT_EQ(v, 7);
  // A statement that cannot be prepared is reported through the same Scan, but with SQLite's own
  // message, so callers can tell it from an empty result by comparing with ErrNoRows.
  auto bad = db_->QueryRow("SELECT nope FROM t").Scan(v);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "no such column: nope");
}

TEST_F(DBTest, CursorWalksRowsAndGivesItsConnectionBack) {
  for (int64_t k = 1; k <= 5; k++) ASSERT_TRUE(db_->Exec("INSERT INTO t(k,i) VALUES(?,?)", {k, k * 10}).has_value());
  // Starting from 2 leaves out the first of the five rows, so the walk yields 2, 3, 4, 5 and shows
  // that the argument was bound.
  auto rows = db_->Query("SELECT k, i FROM t WHERE k>=? ORDER BY k", {2});
  ASSERT_TRUE(rows.has_value());
  std::vector<int64_t> seen;
  while (rows->Next()) {
    int64_t k, i;
    ASSERT_TRUE(rows->Scan(k, i).has_value());
    EXPECT_EQ(i, k * 10);
    seen.push_back(k);
    // The same statement again while its cached copy is in use.
    int64_t again = 0;
    // The outer cursor holds its connection, so this query runs on a second one. It also
    // overwrites i, which is why i is checked before it.
    ASSERT_TRUE(db_->QueryRow("SELECT k, i FROM t WHERE k>=? ORDER BY k", {k}).Scan(again, i).has_value());
    EXPECT_EQ(again, k);
  }
  EXPECT_FALSE(rows->Err());
  EXPECT_EQ(seen, (std::vector<int64_t>{2, 3, 4, 5}));
  // Asking again after the end must stay false and not start the statement over, and Scan then has
  // no row to read.
  EXPECT_FALSE(rows->Next());
  int64_t k;
  EXPECT_EQ(rows->Scan(k).error().text(), "sql: Scan called without calling Next");

  // Stopping early and letting the cursor go also returns the connection.
  {
    auto early = db_->Query("SELECT k FROM t");
    ASSERT_TRUE(early.has_value());
    ASSERT_TRUE(early->Next());
    // Two connections exist by now and the early cursor holds one. The count of 1 thus also proves
    // that the first cursor, still in scope, gave its connection back when it reached the end.
    EXPECT_EQ(db_->stats().idle, 1);
  }
  EXPECT_EQ(db_->stats().idle, 2);
}

TEST_F(DBTest, IdleConnectionsAreKeptForReuse) {
  // Connections released after a burst stay open for the next one, up to
  // the pool's limit; one beyond it is closed.
  const int burst = static_cast<int>(detail::Pool::kMaxIdle) + 2;
  // The second round starts from the 64 connections left idle by the first, opens only the missing
  // two, and must end at the same counts.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    std::vector<Rows> held;
    for (int i = 0; i < burst; i++) {
      auto rows = db_->Query("SELECT 1");
      ASSERT_TRUE(rows.has_value()) << rows.error().text();
      held.push_back(std::move(*rows));
    }
    EXPECT_EQ(db_->stats().open, burst);
    EXPECT_EQ(db_->stats().idle, 0);
    // Destroying the cursors releases all 66 connections; 64 go back to the idle list and the last
    // two are closed, which lowers both counts to burst - 2.
    held.clear();
    EXPECT_EQ(db_->stats().open, burst - 2);
    EXPECT_EQ(db_->stats().idle, burst - 2);
  }

  // A quiet server closes all but one; the next burst opens what it needs.
  auto held = db_->Query("SELECT 1");
  ASSERT_TRUE(held.has_value());
  // The cursor has taken one of the 64, which leaves 63 idle. Closing down to 1 ends 62 of them
  // and does not touch the one in use, so two stay open and one of these is idle.
  db_->CloseIdle(1);
  EXPECT_EQ(db_->stats().open, 2);
  EXPECT_EQ(db_->stats().idle, 1);
  held->Close();
  EXPECT_EQ(db_->stats().idle, 2);
  db_->CloseIdle(0);
  EXPECT_EQ(db_->stats().open, 0);
  // An empty pool does not end the handle; the next query simply connects again.
  auto again = db_->QueryRow("SELECT 7");
  int v = 0;
  ASSERT_TRUE(again.Scan(v).has_value());
  EXPECT_EQ(v, 7);
}

TEST_F(DBTest, CheckpointLeavesTheDatabaseInOneFile) {
  const std::string wal = dir_.path("db.sqlite3-wal");
  for (int i = 0; i < 100; i++) {
    // The column s is UNIQUE and the letters repeat after 26 rows, so the number at the end is
    // what keeps, for example, rows 0 and 26 apart.
    std::string row = std::string(1000, char('a' + i % 26)) + std::to_string(i);
    ASSERT_TRUE(db_->Exec("INSERT INTO t(k, s) VALUES(?, ?)", {i, row}));
  }
  auto rows = db_->Query("SELECT 1");  // a second connection, open and idle again
  ASSERT_TRUE(rows.has_value());
  rows->Close();
  ASSERT_GT(std::filesystem::file_size(wal), 0u);

  auto done = db_->Checkpoint(CheckpointMode::kTruncate);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_FALSE(done->busy);
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  // When the last connection to a WAL database closes, SQLite deletes the log file, so its absence
  // also shows that no connection was left open.
  db_->CloseIdle(0);
  EXPECT_FALSE(std::filesystem::exists(wal));

  // The rows are in the database file itself.
  sqlite3* raw = nullptr;
  // Reading through a separate read-only connection, after the log is gone, leaves the database
  // file as the only place the rows can come from.
  ASSERT_EQ(sqlite3_open_v2(dir_.path("db.sqlite3").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM t", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 100);
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

// The transaction keeps one connection to itself, so queries on the handle run on another. Under
// WAL that reader is not blocked and counts 1 row, while the transaction counts its own
// uncommitted insert and gets 2. Only after the commit does the handle see 2 as well.
TEST_F(DBTest, ReadersSeeCommittedDataWhileAWriterIsOpen) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t(k) VALUES(1)").has_value());
  auto tx = db_->Begin();
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE((*tx)->Exec("INSERT INTO t(k) VALUES(2)").has_value());
  int64_t n = 0;
  ASSERT_TRUE(db_->QueryRow("SELECT count(*) FROM t").Scan(n).has_value());
  EXPECT_EQ(n, 1);
  ASSERT_TRUE((*tx)->QueryRow("SELECT count(*) FROM t").Scan(n).has_value());
  EXPECT_EQ(n, 2);
  ASSERT_TRUE((*tx)->Commit().has_value());
  ASSERT_TRUE(db_->QueryRow("SELECT count(*) FROM t").Scan(n).has_value());
  EXPECT_EQ(n, 2);
  // Commit gives up the transaction's connection, so later calls on it must fail with ErrTxDone
  // instead of running elsewhere.
  EXPECT_EQ((*tx)->Exec("SELECT 1").error(), ErrTxDone);
  EXPECT_EQ((*tx)->Commit().error(), ErrTxDone);
}

TEST_F(DBTest, ScriptsRunEveryStatement) {
  // The arguments are dealt out in order across the script: 1 goes to the first insert, 2 and 3 to
  // the second. The comment between them and the newline at the end must not count as statements.
  auto r = db_->Exec("INSERT INTO t(k) VALUES(?); -- one\n INSERT INTO t(k) VALUES(?), (?);\n", {1, 2, 3});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->rows_affected, 2);  // of the last statement
  int64_t n = 0;
  ASSERT_TRUE(db_->QueryRow("SELECT count(*) FROM t").Scan(n).has_value());
  EXPECT_EQ(n, 3);
  // Exec accepts a script but Query does not, because a cursor walks the rows of one statement
  // only.
  EXPECT_EQ(db_->Query("SELECT 1; SELECT 2").error().text(), "sql: a query must be a single statement");
}

}  // namespace
}  // namespace sqliteutil
