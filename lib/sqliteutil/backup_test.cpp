#include "lib/sqliteutil/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/sqliteutil/test_dir.h"

namespace sqliteutil {
namespace {

int64_t count(const std::string& path, std::string_view sql) {
  auto db = DB::Open(path);
  EXPECT_TRUE(db.has_value());
  int64_t n = -1;
  auto r = (*db)->QueryRow(sql).Scan(n);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return n;
}

// Rows still in the WAL are in the copy, and a copy taken while another
// thread writes is one committed state of it, mode 0600, with nothing left
// beside it.
TEST(Backup, CopiesOneCommittedStateWhileWritesGoOn) {
  TestDir dir;
  auto db = DB::Open(dir.path("db.sqlite3") + "?_journal=WAL");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t(a INTEGER, b INTEGER)").has_value());
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES(1, 1)").has_value());
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    // Every transaction writes two rows, so a torn copy shows an odd count.
    for (int i = 0; !stop; i++) {
      auto tx = (*db)->Begin();
      ASSERT_TRUE(tx.has_value());
      ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES(?, 0)", {i}).has_value());
      ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES(?, 0)", {i}).has_value());
      ASSERT_TRUE((*tx)->Commit().has_value());
    }
  });
  std::vector<int64_t> counts;
  for (int i = 0; i < 3; i++) {
    std::string path = dir.path("copy" + std::to_string(i));
    auto r = Backup(**db, path);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(CheckIntegrity(path).has_value());
    counts.push_back(count(path, "SELECT count(*) FROM t"));
  }
  stop = true;
  writer.join();
  for (int64_t n : counts) EXPECT_EQ(n % 2, 1) << n;
  EXPECT_GE(counts.back(), counts.front());

  // A second backup to the same path replaces the first; no temporary file
  // stays behind.
  ASSERT_TRUE(Backup(**db, dir.path("copy0")).has_value());
  EXPECT_EQ(count(dir.path("copy0"), "SELECT count(*) FROM t"),
            count(dir.path("db.sqlite3"), "SELECT count(*) FROM t"));
  for (const auto& e : std::filesystem::directory_iterator(dir.dir())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST(Backup, FailuresNameTheFileAndLeaveNothing) {
  TestDir dir;
  auto db = DB::Open(dir.path("db.sqlite3") + "?_journal=WAL");
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t(a)").has_value());
  std::string missing = dir.path("no/copy");
  auto r = Backup(**db, missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind("create " + dir.path("no/.copy.tmp-"), 0), 0u) << r.error().text();

  EXPECT_EQ(CheckIntegrity(dir.path("none")).error().text(),
            "open " + dir.path("none") + ": No such file or directory");
  std::ofstream(dir.path("junk")) << std::string(4096, 'x');
  auto junk = CheckIntegrity(dir.path("junk"));
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().text(), dir.path("junk") + ": integrity check: file is not a database");
}

}  // namespace
}  // namespace sqliteutil
