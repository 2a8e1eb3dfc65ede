/*
 * Checks cookie reading, Set-Cookie text and the HTTP date format they depend on. Reading and
 * writing are each driven by a table whose rows pair an input with the exact expected text, so
 * attribute order and quoting count too. SetCookie is then run on a BufferedResponse to see how
 * many headers it adds.
 */
#include "platform/http/cookie.h"

#include <gtest/gtest.h>

#include "platform/http/response.h"

namespace httpd {
namespace {

TEST(CookieValue, Reading) {
  struct Case {
    std::vector<std::string> headers;
    std::string_view name, want;
  };
  // The first usable match wins, across header lines as well as within one. In "  SessionID = v
  // ;" the name is trimmed on both sides, but the value keeps the blank after the equals sign and
  // gives " v". A lone quote is malformed, so that row reads as empty, just like a missing cookie.
  const Case kCases[] = {
      {{"SessionID=abc"}, "SessionID", "abc"},
      {{"a=1; SessionID=abc; b=2"}, "SessionID", "abc"},
      {{"a=1", "b=2;SessionID=second"}, "SessionID", "second"},
      {{"SessionID=first", "SessionID=second"}, "SessionID", "first"},
      {{"SessionID=\"quoted\""}, "SessionID", "quoted"},
      {{"a=\"x y\""}, "a", "x y"},
      {{"SessionID=bad\\value; SessionID=good"}, "SessionID", "good"},
      {{"SessionID=a\"b; SessionID=c;d"}, "SessionID", "c"},
      {{"SessionID=\""}, "SessionID", ""},
      {{"sessionid=lower"}, "SessionID", ""},
      {{"sessionid=lower; SessionID=upper"}, "SessionID", "upper"},
      {{"Session ID=x; SessionID=y"}, "SessionID", "y"},
      {{"  SessionID = v  ;"}, "SessionID", " v"},
      {{"SessionID="}, "SessionID", ""},
      {{"other=1"}, "SessionID", ""},
      {{}, "SessionID", ""},
      {{"=x"}, "", ""},
  };
  for (const auto& c : kCases) {
    // back() needs a non-empty vector, so the row without headers gets a label of its own.
    SCOPED_TRACE(c.headers.empty() ? "(none)" : c.headers.back());
    Request r;
    // The field is added in lower case although CookieValue asks for "Cookie", so these rows also
    // depend on header names matching regardless of case.
    for (const auto& h : c.headers) r.header.Add("cookie", h);
    EXPECT_EQ(CookieValue(r, c.name), c.want);
  }
}

TEST(CookieString, Texts) {
  struct Case {
    Cookie c;
    std::string_view want;
  };
  auto session = [](bool secure) {
    Cookie c{.name = "SessionID",
             .value = "ABC234",
             .path = "/",
             .max_age = 315360000,
             .http_only = true,
             .secure = secure,
             .same_site = Cookie::kStrict};
    return c;
  };
  // Fields left out of a row keep their defaults and must add no text. Dropped bytes close up:
  // a;b"c\d followed by a control byte and two non-ASCII bytes becomes abcd. An expiry of
  // -20000000000 lies before 1601, so the attribute disappears while the cookie is still sent.
  const Case kCases[] = {
      {session(true), "SessionID=ABC234; Path=/; Max-Age=315360000; HttpOnly; Secure; SameSite=Strict"},
      {session(false), "SessionID=ABC234; Path=/; Max-Age=315360000; HttpOnly; SameSite=Strict"},
      {{.name = "SessionID", .path = "/", .expires = 0}, "SessionID=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
      {{.name = "n", .value = "a b"}, "n=\"a b\""},
      {{.name = "n", .value = "a,b"}, "n=\"a,b\""},
      {{.name = "n", .value = "a;b\"c\\d\x01\xc3\xa9"}, "n=abcd"},
      {{.name = "n", .path = "/a;b\n"}, "n=; Path=/ab"},
      {{.name = "n", .max_age = 0}, "n=; Max-Age=0"},
      {{.name = "n", .max_age = -5}, "n=; Max-Age=0"},
      {{.name = "n", .domain = ".example.com"}, "n=; Domain=example.com"},
      {{.name = "n", .domain = "1.2.3.4"}, "n=; Domain=1.2.3.4"},
      {{.name = "n", .domain = "bad domain"}, "n="},
      {{.name = "n", .domain = "::1"}, "n="},
      {{.name = "n", .domain = "a..b"}, "n="},
      {{.name = "n", .expires = 1700000000}, "n=; Expires=Tue, 14 Nov 2023 22:13:20 GMT"},
      {{.name = "n", .expires = -20000000000}, "n="},
      {{.name = "n", .same_site = Cookie::kLax}, "n=; SameSite=Lax"},
      {{.name = "n", .same_site = Cookie::kNone}, "n=; SameSite=None"},
      {{.name = "a b", .value = "v"}, ""},
      {{.name = "", .value = "v"}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(CookieString(c.c), c.want);
  }
}

TEST(SetCookie, AddsOneHeaderEach) {
  BufferedResponse w;
  SetCookie(w, {.name = "a", .value = "1"});
  SetCookie(w, {.name = "bad name", .value = "2"});
  SetCookie(w, {.name = "b", .value = "3"});
  auto values = w.Header().Values("Set-Cookie");
  // Three calls leave two headers, since "bad name" is no token. ASSERT stops the test here on a
  // mismatch, before values is indexed.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], "a=1");
  EXPECT_EQ(values[1], "b=3");
}

TEST(HTTPDate, Format) {
  EXPECT_EQ(HTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Times before 1970 must count backwards correctly: -1 is the last second of 1969.
  EXPECT_EQ(HTTPDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  EXPECT_EQ(HTTPDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
}

}  // namespace
}  // namespace httpd
