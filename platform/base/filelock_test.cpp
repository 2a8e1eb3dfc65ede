#include "platform/base/filelock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace base {
namespace {

// Each lock is an open file of its own, so two locks of one process meet
// as two processes' locks do.
TEST(FileLock, SharedLocksKeepTheExclusiveOneOut) {
  std::string dir = (std::filesystem::temp_directory_path() / "filelock-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string path = dir + "/x.lock";
  {
    auto a = FileLock::Shared(path);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto b = FileLock::Shared(path);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(FileLock::TryExclusive(path).error(), ErrLocked);
    *a = std::move(*b);  // one of the two shared locks is given up
    EXPECT_EQ(FileLock::TryExclusive(path).error(), ErrLocked);
  }
  {
    auto only = FileLock::TryExclusive(path);
    ASSERT_TRUE(only.has_value()) << only.error().text();
    EXPECT_EQ(FileLock::TryExclusive(path).error(), ErrLocked);
  }
  EXPECT_TRUE(FileLock::TryExclusive(path).has_value());
  auto missing = FileLock::Shared(dir + "/no/such/dir/x.lock");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + dir + "/no/such/dir/x.lock: No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace base
