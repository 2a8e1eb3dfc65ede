/*
 * Runs the shared error and redirect answers against a BufferedResponse and checks what goes out.
 * A test first sets whatever header fields should already be there, makes the call, then reads the
 * status, the body and sent_header(). Redirect targets sit in a table of request and expected
 * answer, and a separate test covers a Content-Type that is set beforehand.
 */
#include "platform/http/answers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/http/response.h"

namespace httpd {
namespace {

TEST(Error, ReplacesTypeAndLength) {
  BufferedResponse w;
  // The old length and type must both give way, while Set-Cookie must survive. The new length is
  // 14: 13 bytes of text plus the line feed.
  w.Header().Set("Content-Length", "99");
  w.Header().Set("Content-Type", "application/json");
  w.Header().Add("Set-Cookie", "SessionID=x");
  Error(w, "CSRF mismatch", 400);
  w.Finish();
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "CSRF mismatch\n");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.sent_header().Get("Content-Length"), "14");
  EXPECT_EQ(w.sent_header().Get("Set-Cookie"), "SessionID=x");
}

TEST(Error, NotFound) {
  BufferedResponse w;
  NotFound(w, Request{});
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

TEST(Redirect, Answers) {
  struct Case {
    std::string_view method, request_path, url;
    int code;
    std::string_view location, type, body;
  };
  // POST rows expect neither type nor body, so they isolate Location. "../view/?a=1" asked from
  // "/admin/network/list/" gives "/admin/network/view/?a=1". Backslashes become %5C in the path
  // but stay in the query, and dot segments stay where the target names a host or holds the
  // malformed "%zz".
  const Case kCases[] = {
      {"GET", "/", "/sign-in/", 303, "/sign-in/", "text/html; charset=utf-8", "<a href=\"/sign-in/\">See Other</a>.\n"},
      {"HEAD", "/", "/sign-in/", 303, "/sign-in/", "text/html; charset=utf-8", ""},
      {"POST", "/", "/sign-in/", 303, "/sign-in/", "", ""},
      {"GET", "/x", "/admin/peer/view/?NetworkID=5&PeerIP=2", 303, "/admin/peer/view/?NetworkID=5&PeerIP=2",
       "text/html; charset=utf-8", "<a href=\"/admin/peer/view/?NetworkID=5&amp;PeerIP=2\">See Other</a>.\n"},
      {"GET", "/a", "/b", 301, "/b", "text/html; charset=utf-8", "<a href=\"/b\">Moved Permanently</a>.\n"},
      {"POST", "/admin/network/list/", "../view/?a=1", 303, "/admin/network/view/?a=1", "", ""},
      {"POST", "/a/b", "c", 303, "/a/c", "", ""},
      {"POST", "/a/b", "", 303, "/a/", "", ""},
      {"POST", "/", "/a/./b/../c/", 303, "/a/c/", "", ""},
      {"POST", "/", "/a//b?x=/../", 303, "/a/b?x=/../", "", ""},
      {"POST", "/", "https://example.com/x/../y", 303, "https://example.com/x/../y", "", ""},
      {"POST", "/", "//example.com/x/../y", 303, "//example.com/x/../y", "", ""},
      {"POST", "/", "/a/../b%zz", 303, "/a/../b%zz", "", ""},
      {"POST", "/", "/\\evil.example/", 301, "/%5Cevil.example/", "", ""},
      {"POST", "/", "/a\\b\\?q=\\", 303, "/a%5Cb%5C?q=\\", "", ""},
      {"POST", "/", "/\\%zz\\?q=\\", 301, "/%5C%zz%5C?q=\\", "", ""},
      {"GET", "/", "/\xc3\xa9/", 303, "/%c3%a9/", "text/html; charset=utf-8",
       "<a href=\"/\xc3\xa9/\">See Other</a>.\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {} -> {}", c.method, c.request_path, c.url));
    Request r;
    r.method = std::string(c.method);
    r.path = std::string(c.request_path);
    // The flag is true just for the HEAD row, which expects a GET's type but no body.
    BufferedResponse w(r.method == "HEAD");
    Redirect(w, r, c.url, c.code);
    EXPECT_EQ(w.status(), c.code);
    EXPECT_EQ(w.sent_header().Get("Location"), c.location);
    EXPECT_EQ(w.sent_header().Get("Content-Type"), c.type);
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST(Redirect, KeepsContentTypeSetBefore) {
  Request r;
  r.method = "GET";
  BufferedResponse w;
  // A GET would otherwise get the HTML link body; a type already present suppresses it.
  w.Header().Set("Content-Type", "text/plain");
  Redirect(w, r, "/", 303);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain");
  EXPECT_EQ(w.body(), "");
}

}  // namespace
}  // namespace httpd
