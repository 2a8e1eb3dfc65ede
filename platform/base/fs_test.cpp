/*
 * Checks that EmbeddedTree and MapTree list direct children in sorted order and read files back,
 * that unusable paths give ErrNotExist, and that MapTree fails reads on request. names flattens a
 * listing to strings, with a slash after directories.
 */
#include "platform/base/fs.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// b.html stands before a.html, so the expected listing depends on ReadDir sorting.
constexpr EmbeddedEntry kEntries[] = {
    {"t", true, {}}, {"t/b.html", false, "B"}, {"t/a.html", false, "A"}, {"t/sub", true, {}}, {"t/sub/x", false, ""},
};
constinit const EmbeddedTree kTree{kEntries};

std::vector<std::string> names(const std::vector<DirEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.name + (e.is_dir() ? "/" : ""));
  return out;
}

TEST(EmbeddedTree, ListsInByteOrderAndReads) {
  EXPECT_EQ(names(kTree.ReadDir(".").value()), std::vector<std::string>{"t/"});
  EXPECT_EQ(names(kTree.ReadDir("t").value()), (std::vector<std::string>{"a.html", "b.html", "sub/"}));
  EXPECT_EQ(kTree.ReadFile("t/a.html").value(), "A");
  EXPECT_EQ(kTree.ReadFile("t/sub/x").value(), "");
  EXPECT_EQ(kTree.Stat("t/sub").value(), FileKind::kDirectory);
}

TEST(EmbeddedTree, MissingAndInvalidPathsFail) {
  // The first path is well formed but missing; the others fail ValidPath, and both ways end in
  // ErrNotExist.
  for (const char* p : {"t/none", "/t/a.html", "t/../t/a.html", "t//a.html", ""}) {
    SCOPED_TRACE(p);
    auto r = kTree.ReadFile(p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrNotExist));
  }
  EXPECT_FALSE(kTree.ReadDir("t/a.html"));
  EXPECT_FALSE(kTree.ReadFile("t/sub"));
}

TEST(MapTree, ParentsAreDirectoriesAndFailuresAreInjectable) {
  MapTree t;
  // The directory migrations is not added by itself; AddFile creates it as the parent.
  t.AddFile("migrations/b.sql", "B")
      .AddFile("migrations/a.sql", "A")
      .AddOther("migrations/link")
      .FailRead("migrations/b.sql");
  EXPECT_EQ(names(t.ReadDir(".").value()), std::vector<std::string>{"migrations/"});
  auto es = t.ReadDir("migrations").value();
  EXPECT_EQ(names(es), (std::vector<std::string>{"a.sql", "b.sql", "link"}));
  EXPECT_EQ(es[2].kind, FileKind::kOther);
  EXPECT_EQ(t.ReadFile("migrations/a.sql").value(), "A");
  // The listing above still names b.sql, as only its read was set to fail.
  EXPECT_FALSE(t.ReadFile("migrations/b.sql"));
}

}  // namespace
}  // namespace base
