/*
 * Feeds BasicAuth lists of Authorization values and compares the pair it returns, or its absence.
 * The rows cover the scheme's spelling, the separator, the Base64 text, the colon and the order of
 * several headers.
 */
#include "platform/http/auth.h"

#include <gtest/gtest.h>

#include "platform/base/encoding.h"

namespace httpd {
namespace {

TEST(BasicAuth, Credentials) {
  using Pair = std::pair<std::string, std::string>;
  // Adds no blank between scheme and Base64 text, so each row decides the separator itself.
  auto basic = [](std::string_view scheme, std::string_view text) {
    return std::string(scheme) + base::Base64Encode(text);
  };
  struct Case {
    std::vector<std::string> headers;  // Authorization values, in order
    std::optional<Pair> want;
  };
  // With two headers only the first counts: a Bearer value in front hides valid Basic credentials
  // behind it, and one behind them does no harm.
  const Case kCases[] = {
      {{}, std::nullopt},
      {{""}, std::nullopt},
      {{"Bearer KEY"}, std::nullopt},
      {{basic("Basic ", "peer:KEY")}, Pair{"peer", "KEY"}},
      {{basic("basic ", "peer:KEY")}, Pair{"peer", "KEY"}},
      {{basic("BaSiC ", "peer:KEY")}, Pair{"peer", "KEY"}},
      {{basic("Basic  ", "peer:KEY")}, std::nullopt},
      {{basic("Basic\t", "peer:KEY")}, std::nullopt},
      {{basic("Basic", "peer:KEY")}, std::nullopt},
      {{basic("Basic ", "peer:KEY") + " "}, std::nullopt},
      {{"Basic !!!!"}, std::nullopt},
      {{"Basic cGVlcjpLRVk"}, std::nullopt},
      {{"Basic "}, std::nullopt},
      {{"Basic"}, std::nullopt},
      {{basic("Basic ", "nocolon")}, std::nullopt},
      {{basic("Basic ", ":KEY")}, Pair{"", "KEY"}},
      {{basic("Basic ", "peer:")}, Pair{"peer", ""}},
      {{basic("Basic ", "peer:KEY:more")}, Pair{"peer", "KEY:more"}},
      {{"Bearer KEY", basic("Basic ", "peer:KEY")}, std::nullopt},
      {{basic("Basic ", "peer:KEY"), "Bearer KEY"}, Pair{"peer", "KEY"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.headers.empty() ? "(none)" : c.headers.front());
    Request r;
    // The first value goes in under a lower-case name, so the rows also show that the lookup
    // ignores the case of header names.
    for (const auto& h : c.headers) r.header.Add(r.header.fields().empty() ? "authorization" : "Authorization", h);
    EXPECT_EQ(BasicAuth(r), c.want);
  }
}

}  // namespace
}  // namespace httpd
