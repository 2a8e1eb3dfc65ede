/*
 * Exercises the permission helpers on real files in a fresh temporary directory that each test
 * removes at its end. Starting modes are set with chmod and results read back with stat, so the
 * outcome does not hang on the umask of whoever runs the tests.
 */
#include "platform/base/filemode.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace base {
namespace {

// Gives the permission and special bits of path. When stat fails the test is marked failed and the
// zeroed st makes the result 0.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(CreatePrivateFile, MakesOwnerOnlyFilesAndLeavesOthersAlone) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "filemode-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  mode_t old = ::umask(0);  // the most open umask there is
  // The result is checked only after the old umask is back, because a failing ASSERT leaves the
  // test at once.
  auto made = CreatePrivateFile(dir + "/new");
  ::umask(old);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_TRUE(*made);
  EXPECT_EQ(modeOf(dir + "/new"), 0600u);
  EXPECT_EQ(std::filesystem::file_size(dir + "/new"), 0u);
  EXPECT_EQ(OpenToOthers(dir + "/new"), std::nullopt);

  // An existing file keeps its mode and its bytes.
  {
    std::ofstream(dir + "/old") << "kept";
  }
  ASSERT_EQ(::chmod((dir + "/old").c_str(), 0644), 0);
  auto again = CreatePrivateFile(dir + "/old");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(modeOf(dir + "/old"), 0644u);
  EXPECT_EQ(std::filesystem::file_size(dir + "/old"), 4u);
  EXPECT_EQ(OpenToOthers(dir + "/old"), 0644u);
  // Write access alone is enough: 0620 & 077 is 020, which is not zero.
  ASSERT_EQ(::chmod((dir + "/old").c_str(), 0620), 0);
  EXPECT_EQ(OpenToOthers(dir + "/old"), 0620u);
  EXPECT_EQ(OpenToOthers(dir + "/missing"), std::nullopt);

  // A missing parent gives ENOENT rather than EEXIST, so this is an error and not false.
  auto failed = CreatePrivateFile(dir + "/no/such/dir");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "create " + dir + "/no/such/dir: No such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(MakePrivate, TakesOffWhatGroupAndOthersMayDo) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "filemode-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  struct Case {
    unsigned before;
    std::optional<unsigned> was;  // what MakePrivate gives
    unsigned after;
  };
  // The rounds reuse one file, so 0400 comes last: an ordinary user could not open it for writing
  // again. 0600 and 0400 have no bits under 077, so nothing is changed or reported.
  for (const Case& c : {Case{0644, 0644, 0600}, Case{0666, 0666, 0600}, Case{0604, 0604, 0600}, Case{0750, 0750, 0700},
                        Case{0600, std::nullopt, 0600}, Case{0400, std::nullopt, 0400}}) {
    SCOPED_TRACE(c.before);
    const std::string path = dir + "/file";
    {
      std::ofstream(path) << "kept";
    }
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    auto was = MakePrivate(path);
    ASSERT_TRUE(was.has_value()) << was.error().text();
    EXPECT_EQ(*was, c.was);
    EXPECT_EQ(modeOf(path), c.after);
    EXPECT_EQ(std::filesystem::file_size(path), 4u);
  }

  // A link is followed; what is no regular file, or nothing, is left alone.
  std::filesystem::create_symlink(dir + "/file", dir + "/link");
  ASSERT_EQ(::chmod((dir + "/file").c_str(), 0644), 0);
  auto linked = MakePrivate(dir + "/link");
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(*linked, 0644u);
  EXPECT_EQ(modeOf(dir + "/file"), 0600u);
  std::filesystem::create_directory(dir + "/sub");
  ASSERT_EQ(::chmod((dir + "/sub").c_str(), 0755), 0);
  for (const std::string& other : {dir + "/sub", dir + "/missing"}) {
    auto left = MakePrivate(other);
    // The Result holds a value, and that value is an empty optional: nothing to do is no failure.
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(*left, std::nullopt);
  }
  EXPECT_EQ(modeOf(dir + "/sub"), 0755u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace base
