/*
 * Checks ParseAnswer and HeaderValue on answers held in strings, without a socket. One table has
 * readable answers, fed first as every proper prefix and then with another answer behind them, so
 * stopping early and reading too far both show. A second has input that must give status -1 rather
 * than nullopt, which would make a caller wait for more. The header lookup runs on a head of its
 * own.
 */
#include "bench/answer.h"

#include <gtest/gtest.h>

#include <string>

namespace bench {
namespace {

// Every answer the load generator reads arrives in pieces: each proper prefix
// must read as incomplete, and the whole must end exactly where the answer
// ends even when the next answer's bytes follow.
TEST(ParseAnswer, FindsTheEndOfEachFramingFromAnyPrefix) {
  struct Case {
    const char* name;
    std::string text;
    bool head_only;
    int status;
    bool close;
    std::string body;
  };
  // Chunk sizes are hexadecimal and may carry an extension: in a;x=1 the a announces the 10 bytes
  // 0123456789.
  const Case cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\nhello", false,
       200, false, "hello"},
      {"header name in lower case", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc", false, 200, false, "abc"},
      {"empty body", "HTTP/1.1 303 See Other\r\nLocation: /\r\nContent-Length: 0\r\n\r\n", false, 303, false, ""},
      {"chunked with trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\na;x=1\r\n0123456789\r\n0\r\nT: v\r\n\r\n",
       false, 200, false, ""},
      {"chunked, no trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", false, 200,
       false, ""},
      {"HEAD ignores Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 57778\r\n\r\n", true, 200, false, ""},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, false, ""},
      {"Connection: close", "HTTP/1.1 500 Internal Server Error\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nno",
       false, 500, true, "no"},
      {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n1", false, 200, true, "1"},
  };
  const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nzz";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t n = 0; n < c.text.size(); ++n) {
      auto a = ParseAnswer(std::string_view(c.text).substr(0, n), c.head_only);
      ASSERT_FALSE(a.has_value()) << "complete after " << n << " of " << c.text.size() << " bytes";
    }
    // Needs a name of its own: the views in a and rest point into it.
    const std::string both = c.text + next;
    auto a = ParseAnswer(both, c.head_only);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->length, c.text.size());
    EXPECT_EQ(a->close, c.close);
    // Without its first letter the word matches both chunked and Chunked; those cases have no body
    // view to compare.
    if (!c.text.contains("hunked")) {
      EXPECT_EQ(a->body, c.body);
    }
    // Parsed without head_only, so the body zz is expected after the HEAD case too.
    auto rest = ParseAnswer(std::string_view(both).substr(a->length));
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(rest->body, "zz");
  }
}

// What cannot be framed is refused at once instead of waiting for more bytes
// that would never make sense of it.
TEST(ParseAnswer, RefusesWhatItCannotFrame) {
  const char* cases[] = {
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nbody to the end of the connection",
      "SSH-2.0-x\r\n\r\n",
      "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 20\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto a = ParseAnswer(text);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, -1);
  }
  // 2 MiB of one field with no blank line: the head never ends, so only the limit on its size can
  // turn nullopt into -1.
  std::string huge = "HTTP/1.1 200 OK\r\nX: " + std::string(2 << 20, 'a');
  auto a = ParseAnswer(huge);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, -1);
}

TEST(HeaderValue, FirstFieldOfThatWholeNameTrimmed) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nX-Content-Length: 9\r\nSet-Cookie:  SessionID=AB; Path=/ \r\nset-cookie: second\r\n";
  EXPECT_EQ(HeaderValue(head, "Set-Cookie"), "SessionID=AB; Path=/");
  EXPECT_EQ(HeaderValue(head, "SET-COOKIE"), "SessionID=AB; Path=/");
  // X-Content-Length ends in this name, so a plain substring search would wrongly find 9.
  EXPECT_FALSE(HeaderValue(head, "Content-Length").has_value());
  // The status line is not a field, even when asked for by its full text.
  EXPECT_FALSE(HeaderValue(head, "HTTP/1.1 200 OK").has_value());
}

}  // namespace
}  // namespace bench
