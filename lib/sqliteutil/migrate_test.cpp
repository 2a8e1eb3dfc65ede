/*
 * Tests Migrate and CheckSchema on real database files, with migration trees built in memory. The
 * fixture opens a new database for each test and reads results back through list, outside any
 * transaction of the code under test. The Migrate tests look at what ran, in which order, and what
 * is left after a failure. The CheckSchema test migrates a database, alters it with plain SQL and
 * compares the error text.
 */
#include "lib/sqliteutil/migrate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "lib/sqliteutil/test_dir.h"

namespace sqliteutil {
namespace {

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // WAL lets a second connection read while a migration's transaction is open, which the hook in
    // the BeforeUpgrade test does.
    auto db = DB::Open(dir_.path("db.sqlite3") + "?_journal=WAL");
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
  }
  // Column one of every row of sql, as texts.
  std::vector<std::string> list(std::string_view sql) {
    std::vector<std::string> out;
    auto rows = db_->Query(sql);
    EXPECT_TRUE(rows.has_value()) << rows.error().text();
    // EXPECT_TRUE records the failure but goes on, so the loop must be kept from using a failed
    // result.
    if (!rows) return out;
    while (rows->Next()) {
      std::string s;
      EXPECT_TRUE(rows->Scan(s).has_value());
      out.push_back(s);
    }
    EXPECT_FALSE(rows->Err());
    return out;
  }
  // Lists every object in sqlite_master, indexes and the migrations table included, so an empty
  // result means an empty schema.
  std::vector<std::string> tables() { return list("SELECT name FROM sqlite_master ORDER BY name"); }

  // Members are destroyed in reverse order, so db_ closes its files before dir_ deletes the
  // directory. Swapping the two would remove files still in use.
  TestDir dir_;
  std::unique_ptr<DB> db_;
};

using Names = std::vector<std::string>;

TEST_F(MigrateTest, AppliesFilesOnceInByteOrder) {
  base::MapTree tree;
  // The files are added out of order, and the init script that creates log comes last, so running
  // them as added would fail at once. In byte order '2' (0x32) comes before 'Z' (0x5A) and 'a'
  // (0x61), and "2024-11" before "2024-12". The name without ".sql" shows that the extension isn't
  // needed.
  tree.AddFile("migrations/alpha.sql", "INSERT INTO log(name) VALUES('alpha');")
      .AddFile("migrations/Zeta.sql", "INSERT INTO log(name) VALUES('Zeta');")
      .AddFile("migrations/2024-12-01-b", "INSERT INTO log(name) VALUES('b');")
      .AddFile("migrations/2024-11-30-init.sql",
               "CREATE TABLE log(seq INTEGER PRIMARY KEY, name TEXT);\n"
               "INSERT INTO log(name) VALUES('init');\n");
  auto r = Migrate(*db_, tree);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // SQLite numbers seq upwards as rows are inserted, so sorting by it gives the order in which the
  // scripts ran.
  EXPECT_EQ(list("SELECT name FROM log ORDER BY seq"), (Names{"init", "b", "Zeta", "alpha"}));
  EXPECT_EQ(list("SELECT filename FROM migrations ORDER BY filename"),
            (Names{"2024-11-30-init.sql", "2024-12-01-b", "Zeta.sql", "alpha.sql"}));

  // Nothing runs twice; a file added later runs alone.
  tree.AddFile("migrations/2025-01-01-c.sql", "INSERT INTO log(name) VALUES('c');");
  // The first call applies the new file and the second finds nothing to do, so 'c' must show up
  // once below.
  ASSERT_TRUE(Migrate(*db_, tree).has_value());
  ASSERT_TRUE(Migrate(*db_, tree).has_value());
  EXPECT_EQ(list("SELECT name FROM log ORDER BY seq"), (Names{"init", "b", "Zeta", "alpha", "c"}));
}

TEST_F(MigrateTest, AnyFailureLeavesTheDatabaseAsItWas) {
  const std::string kInit = "CREATE TABLE a(x);";
  struct Case {
    const char* name;
    base::MapTree tree;
    std::string error;
  };
  // Builds a tree within an expression, so each case in the table can hold its own finished
  // MapTree.
  auto with = [&](auto&& build) {
    base::MapTree t;
    build(t);
    return t;
  };
  const Case kCases[] = {
      {"empty root", base::MapTree(), "expected a single migrations directory"},
      {"two root entries", with([&](auto& t) { t.AddFile("migrations/1.sql", kInit).AddDir("other"); }),
       "expected a single migrations directory"},
      {"root file", with([&](auto& t) { t.AddFile("init.sql", kInit); }),
       "unexpected non-directory in migration FS: init.sql"},
      {"subdirectory", with([&](auto& t) { t.AddFile("migrations/1.sql", kInit).AddDir("migrations/2-sub"); }),
       "unexpected non-regular file in migration fs: 2-sub"},
      {"link", with([&](auto& t) { t.AddFile("migrations/1.sql", kInit).AddOther("migrations/2.sql"); }),
       "unexpected non-regular file in migration fs: 2.sql"},
      {"bad statement", with([&](auto& t) {
         // Whole statements stand before the broken one, in this file and in 1.sql, so the
         // rollback has to cover earlier files as well as the failing one.
         t.AddFile("migrations/1.sql", kInit).AddFile("migrations/2.sql", "CREATE TABLE b(x); SELEC");
       }),
       "migration 2.sql failed: near \"SELEC\": syntax error"},
      {"table exists", with([&](auto& t) { t.AddFile("migrations/1.sql", kInit).AddFile("migrations/2.sql", kInit); }),
       "migration 2.sql failed: table a already exists"},
      {"unlistable", with([&](auto& t) { t.AddFile("migrations/1.sql", kInit).FailList("migrations"); }),
       "readdir migrations: input/output error"},
      {"unreadable", with([&](auto& t) { t.AddFile("migrations/1.sql", kInit).FailRead("migrations/1.sql"); }),
       "read migrations/1.sql: input/output error"},
  };
  // The cases share one database, so each starts from what the last one left. The check for an
  // empty schema at the end of the loop also keeps them independent.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Migrate(*db_, c.tree);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(tables(), Names{});  // not even the migrations table
  }
}

TEST_F(MigrateTest, AnUnrecordedSchemaFailsOnItsFirstStatement) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE a(x); INSERT INTO a VALUES(1);").has_value());
  base::MapTree tree;
  // The first statement collides with the existing table, so b is never made. The expectations
  // below also show that no migrations table stays behind and that the old row survives.
  tree.AddFile("migrations/init.sql", "CREATE TABLE a(x); CREATE TABLE b(y);");
  auto r = Migrate(*db_, tree);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "migration init.sql failed: table a already exists");
  EXPECT_EQ(tables(), Names{"a"});
  EXPECT_EQ(list("SELECT x FROM a"), Names{"1"});
}

// The hook sees an upgrade only: files recorded before, one to apply now.
// What it reads on another connection is the database as it was.
TEST_F(MigrateTest, BeforeUpgradeIsCalledOnceForAnUpgradeOnly) {
  std::vector<std::string> calls;
  Names seen;
  // list goes through db_ and not through the migration's transaction, so it reads committed data
  // only.
  BeforeUpgrade hook = [&](std::string_view name) -> base::Result<void> {
    calls.emplace_back(name);
    seen = list("SELECT name FROM log ORDER BY seq");
    return {};
  };
  base::MapTree tree;
  tree.AddFile("migrations/1-init.sql", "CREATE TABLE log(seq INTEGER PRIMARY KEY, name TEXT);");
  ASSERT_TRUE(Migrate(*db_, tree, hook).has_value());
  EXPECT_EQ(calls, Names{});  // a new database
  ASSERT_TRUE(Migrate(*db_, tree, hook).has_value());
  EXPECT_EQ(calls, Names{});  // up to date

  tree.AddFile("migrations/2-a.sql", "INSERT INTO log(name) VALUES('a');")
      .AddFile("migrations/3-b.sql", "INSERT INTO log(name) VALUES('b');");
  ASSERT_TRUE(Migrate(*db_, tree, hook).has_value());
  // Two files are waiting, but the hook gets one call, with the name of the first.
  EXPECT_EQ(calls, Names{"2-a.sql"});
  // The hook ran before 2-a.sql and 3-b.sql were applied, so it saw log without rows, while the
  // same query afterwards gives both.
  EXPECT_EQ(seen, Names{});
  EXPECT_EQ(list("SELECT name FROM log ORDER BY seq"), (Names{"a", "b"}));

  // A failing hook: nothing applied, its error is the result.
  tree.AddFile("migrations/4-c.sql", "INSERT INTO log(name) VALUES('c');");
  const base::Error refused = base::Error::New("no room for the copy");
  auto r = Migrate(*db_, tree, [&](std::string_view name) -> base::Result<void> {
    calls.emplace_back(name);
    return base::Fail(refused);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), refused);
  // calls still holds the entry from the first hook. The second hook was reached with 4-c.sql, so
  // the failure came from the hook, and the names recorded below stop at 3-b.sql.
  EXPECT_EQ(calls, (Names{"2-a.sql", "4-c.sql"}));
  EXPECT_EQ(list("SELECT filename FROM migrations ORDER BY filename"), (Names{"1-init.sql", "2-a.sql", "3-b.sql"}));

  // A schema made without the bookkeeping table is no upgrade.
  TestDir other;
  auto db = DB::Open(other.path("db.sqlite3") + "?_journal=WAL");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->Exec("CREATE TABLE log(x)").has_value());
  // With no files recorded, the run starts at 1-init.sql, whose CREATE TABLE log meets the
  // existing table. It fails without the hook being called, so calls stays at two entries.
  EXPECT_FALSE(Migrate(**db, tree, hook).has_value());
  EXPECT_EQ(calls.size(), 2u);
}

// A database holds the migrations' schema when it has every object they
// make, from the same text, and nothing else; a database that recorded
// fewer of them is held against those alone.
TEST_F(MigrateTest, CheckSchemaHoldsTheDatabaseAgainstWhatItsMigrationsMake) {
  base::MapTree tree;
  tree.AddFile("migrations/1.sql", "CREATE TABLE t(a INTEGER NOT NULL PRIMARY KEY, b TEXT);")
      .AddFile("migrations/2.sql", "CREATE INDEX t_b ON t(b);");
  // All cases use the same path, though each has its own database directory, so a scratch file
  // left by one would be in the way of the next.
  const std::string scratch = dir_.path("scratch.sqlite3");
  struct Case {
    std::string name;
    std::vector<std::string> sql;  // run on the migrated database
    std::string err;               // empty: it passes
  };
  // Rows are no part of a schema, so a differing row passes. Dropping t_b and deleting the record
  // of 2.sql leaves what 1.sql alone makes, which passes too, while dropping t_b alone is an
  // error. Objects are matched by name first, so a table called t_b counts as a changed object and
  // not as an extra one.
  const Case kCases[] = {
      {"as made", {}, ""},
      {"rows differ", {"INSERT INTO t VALUES(1, 'x')"}, ""},
      {"fewer migrations", {"DROP INDEX t_b", "DELETE FROM migrations WHERE filename='2.sql'"}, ""},
      {"a trigger", {"CREATE TRIGGER g AFTER INSERT ON t BEGIN SELECT 1; END"}, "has the trigger \"g\" of its own"},
      {"a table with the index's name",
       {"DROP INDEX t_b", "CREATE TABLE t_b(x)"},
       "has the table \"t_b\" in another form than the migrations make it"},
      {"the index on another column",
       {"DROP INDEX t_b", "CREATE INDEX t_b ON t(a)"},
       "has the index \"t_b\" in another form than the migrations make it"},
      {"a missing index", {"DROP INDEX t_b"}, "lacks the index \"t_b\""},
      {"an unknown migration",
       {"INSERT INTO migrations VALUES('3.sql')"},
       "records migration \"3.sql\", which is not one of the migrations"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    auto db = DB::Open(dir.path("db.sqlite3"));
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(Migrate(**db, tree).has_value());
    for (const auto& sql : c.sql) ASSERT_TRUE((*db)->Exec(sql).has_value()) << sql;
    auto r = CheckSchema(**db, tree, scratch);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.err);
    }
    // Must hold after a pass, after a mismatch, and when the check ends before anything is made at
    // scratch.
    EXPECT_FALSE(std::filesystem::exists(scratch));
  }
  // This database was never migrated, so it has no migrations table to read.
  auto bare = DB::Open(dir_.path("bare.sqlite3"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(CheckSchema(**bare, tree, scratch).error().text(), "records no migrations");
}

}  // namespace
}  // namespace sqliteutil
