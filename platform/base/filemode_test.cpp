/*
 * Runs CreatePrivateFile and OpenToOthers on real files in a fresh temporary directory, which is
 * removed at the end. It covers a new file, one that exists already and a path whose directory is
 * missing.
 */
#include "platform/base/filemode.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace base {
namespace {

unsigned modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(CreatePrivateFile, MakesOwnerOnlyFilesAndLeavesOthersAlone) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "filemode-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  // The umask belongs to the whole process, so the old one is put back right after the call,
  // before an assertion can leave the test.
  mode_t old = ::umask(0);  // the most open umask there is
  auto made = CreatePrivateFile(dir + "/new");
  ::umask(old);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_TRUE(*made);
  EXPECT_EQ(modeOf(dir + "/new"), 0600u);
  EXPECT_EQ(std::filesystem::file_size(dir + "/new"), 0u);
  EXPECT_EQ(OpenToOthers(dir + "/new"), std::nullopt);

  // An existing file keeps its mode and its bytes.
  { std::ofstream(dir + "/old") << "kept"; }
  // Set explicitly, because the mode the stream gave the file depends on the umask.
  ASSERT_EQ(::chmod((dir + "/old").c_str(), 0644), 0);
  auto again = CreatePrivateFile(dir + "/old");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(modeOf(dir + "/old"), 0644u);
  EXPECT_EQ(std::filesystem::file_size(dir + "/old"), 4u);
  EXPECT_EQ(OpenToOthers(dir + "/old"), 0644u);
  // Group write without group read is enough to be reported.
  ASSERT_EQ(::chmod((dir + "/old").c_str(), 0620), 0);
  EXPECT_EQ(OpenToOthers(dir + "/old"), 0620u);
  EXPECT_EQ(OpenToOthers(dir + "/missing"), std::nullopt);

  // Only an existing file gives false; other failures to open are errors.
  auto failed = CreatePrivateFile(dir + "/no/such/dir");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "create " + dir + "/no/such/dir: No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace base
