/*
 * Checks NoneMatch for one fixed tag against lists of If-None-Match values, each value added as a
 * separate header field.
 */
#include "platform/http/conditional.h"

#include <gtest/gtest.h>

#include <vector>

namespace httpd {
namespace {

TEST(NoneMatch, Table) {
  constexpr std::string_view kTag = "\"abc\"";
  struct Case {
    std::vector<std::string> fields;
    bool match;
  };
  // Order matters in a malformed list: after "x" the word junk ends the scan, so the matching tag
  // behind it is not reached. A star counts only when it stands alone.
  const Case kCases[] = {
      {{}, false},
      {{"\"abc\""}, true},
      {{"\"abd\""}, false},
      {{"abc"}, false},
      {{"\"ab\""}, false},
      {{"W/\"abc\""}, true},
      {{"*"}, true},
      {{" * "}, true},
      {{"\"x\", \"abc\""}, true},
      {{"\"x\",\"y\" ,W/\"abc\""}, true},
      {{"\"x\", \"y\""}, false},
      {{"\"x\"", "\"abc\""}, true},
      {{"\"a,bc\", \"abc\""}, true},
      {{"\"x\" junk, \"abc\""}, false},
      {{"\"abc"}, false},
      {{""}, false},
      {{"*, \"x\""}, false},
  };
  for (const auto& c : kCases) {
    Request r;
    std::string shown;
    for (const auto& f : c.fields) {
      r.header.Add("If-None-Match", f);
      shown += "[" + f + "]";
    }
    SCOPED_TRACE(shown);
    EXPECT_EQ(NoneMatch(r, kTag), c.match);
  }
}

}  // namespace
}  // namespace httpd
