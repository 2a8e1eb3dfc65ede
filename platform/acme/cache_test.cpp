/*
 * Checks the choice of the cache directory, the modes and replacement of entry files, the fallback
 * to memory and the refusal of bad names. The environment is a map passed in through envOf, so the
 * tests do not depend on the variables of the process that runs them. The tests that touch the
 * disk share a fixture that gives each its own root directory and removes it afterwards.
 */
#include "platform/acme/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace acme {
namespace {

namespace fs = std::filesystem;

Getenv envOf(std::map<std::string, std::string> vars) {
  // The map is captured by value, so the returned function outlives the argument.
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

unsigned modeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  return st.st_mode & 07777;
}

class CacheDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's
    // directories.
    root_ = fs::temp_directory_path() / ("acme-cache-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST(CacheDir, ChoiceFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  // An empty XDG_CACHE_HOME counts as unset, and a trailing slash in it is not doubled.
  const Case cases[] = {
      {{{"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/home/u"}}, "/x/cache/hub-certs"},
      {{{"XDG_CACHE_HOME", "/x/cache/"}}, "/x/cache/hub-certs"},
      {{{"XDG_CACHE_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.cache/hub-certs"},
      {{{"HOME", "/home/u"}}, "/home/u/.cache/hub-certs"},
      {{{"HOME", ""}}, "/.cache/hub-certs"},
      {{}, "/.cache/hub-certs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(CacheDir(envOf(c.env)), c.want);
  }
}

TEST_F(CacheDirTest, MakesPrivateDirectoriesAndEntries) {
  std::vector<std::string> lines;
  base::Logger log;
  log.SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  // Neither a nor b exists yet, so three levels have to be made, and each must get mode 0700.
  fs::path xdg = root_ / "a" / "b";
  auto cache = OpenCache(envOf({{"XDG_CACHE_HOME", xdg.string()}}), log);
  EXPECT_TRUE(lines.empty());
  fs::path dir = xdg / "hub-certs";
  for (const fs::path& p : {root_ / "a", xdg, dir}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(modeOf(p), 0700u);
  }

  ASSERT_TRUE(cache->Put("hub.test", "first"));
  EXPECT_EQ(modeOf(dir / "hub.test"), 0600u);
  auto got = cache->Get("hub.test");
  // The first test is for an error, the second for a missing entry.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "first");

  // A new content replaces the file instead of writing into it: a link to
  // the old file keeps the old content, and no temporary file is left.
  fs::create_hard_link(dir / "hub.test", root_ / "old");
  ASSERT_TRUE(cache->Put("hub.test", "second"));
  std::ifstream old(root_ / "old");
  std::string old_content((std::istreambuf_iterator<char>(old)), {});
  EXPECT_EQ(old_content, "first");
  EXPECT_EQ(**cache->Get("hub.test"), "second");
  EXPECT_EQ(modeOf(dir / "hub.test"), 0600u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // The directory iterator also lists names that start with a dot, so a leftover temporary file
  // would show up here.
  EXPECT_EQ(names, std::vector<std::string>{"hub.test"});

  ASSERT_TRUE(cache->Delete("hub.test"));
  got = cache->Get("hub.test");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(cache->Delete("hub.test"));  // deleting what is gone is no error
}

TEST_F(CacheDirTest, KeepsAnExistingDirectory) {
  fs::create_directories(root_ / "hub-certs");
  // 0750 differs from the 0700 of a new directory, so a changed mode would be noticed.
  fs::permissions(root_ / "hub-certs", fs::perms(0750));
  base::Logger log;
  auto cache = OpenCache(envOf({{"XDG_CACHE_HOME", root_.string()}}), log);
  ASSERT_TRUE(cache->Put("k", "v"));
  EXPECT_TRUE(fs::exists(root_ / "hub-certs" / "k"));
  EXPECT_EQ(modeOf(root_ / "hub-certs"), 0750u);
}

TEST_F(CacheDirTest, UnusableDirectoryWarnsOnceAndKeepsEntriesInMemory) {
  std::ofstream(root_ / "file") << "not a directory";
  std::vector<std::string> lines;
  base::Logger log;
  log.SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  // The path runs through a regular file: makeDirs climbs to it, finds that it is no directory and
  // reports ENOTDIR, whose text is expected below.
  auto cache = OpenCache(envOf({{"XDG_CACHE_HOME", (root_ / "file" / "sub").string()}}), log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no certificate cache is used"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Not a directory"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].back(), '\n');
  // The first newline is also the last character, so the warning is a single line.
  EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1);

  ASSERT_TRUE(cache->Put("hub.test", "kept"));
  EXPECT_EQ(**cache->Get("hub.test"), "kept");
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(CacheDirTest, RefusesNamesOutsideTheDirectory) {
  auto cache = DirCache::Open((root_ / "c").string());
  ASSERT_TRUE(cache);
  // The length 3 is needed for the last name: without it the string would end at the NUL and be
  // "a", which is valid.
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "../escape", std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE((*cache)->Put(name, "x"));
    EXPECT_FALSE((*cache)->Get(name));
    EXPECT_FALSE((*cache)->Delete(name));
  }
  // With the cache in root_/c, "../escape" would have landed here.
  EXPECT_FALSE(fs::exists(root_ / "escape"));
}

}  // namespace
}  // namespace acme
