/*
 * Checks how the Accept list is weighed, what a written problem document looks like, and how a
 * noted fault takes precedence over the response status. The Accept cases call the text overload
 * directly, and a separate test goes through a request's header fields. Documents are compared as
 * whole strings, so member order and escaping are checked too.
 */
#include "lib/webutil/problem.h"

#include <gtest/gtest.h>

#include "lib/webutil/fault.h"
#include "platform/http/response.h"

namespace webutil {
namespace {

// The accepted cases cover letter case, spaces, other parameters and ties; the refused ones cover
// zero, lower or unreadable weights, wildcards alone, near-miss names and lists with no usable
// element.
TEST(AcceptsProblem, ReadsTheListWithItsQValues) {
  struct Case {
    std::string accept;
    bool wanted;
  } cases[] = {
      {"application/problem+json", true},
      {"Application/Problem+JSON", true},
      {"  application/problem+json ; charset=utf-8", true},
      {"text/html, application/problem+json;q=0.9", true},
      {"application/json, application/problem+json", true},
      {"application/problem+json;q=0.5, text/plain;q=0.4", true},
      {"application/problem+json, */*;q=0.1", true},
      {"application/problem+json;q=0", false},
      {"application/problem+json;q=0.000", false},
      {"application/problem+json;q=0.5, text/plain", false},
      {"application/problem+json;q=0.5, */*", false},
      {"application/problem+json;q=0.5, text/*;q=0.6", false},
      {"application/problem+json;q=2", false},  // not a q-value: the range is dropped
      {"application/problem+json;q=abc", false},
      {"*/*", false},
      {"application/*", false},
      {"application/json", false},
      {"application/problem+xml", false},
      {"application/problem+jsonx", false},
      {"", false},
      {",,, ;", false},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(AcceptsProblem(c.accept), c.wanted);
  }
}

TEST(AcceptsProblem, JoinsEveryAcceptField) {
  httpd::Request r;
  EXPECT_FALSE(AcceptsProblem(r));
  r.header.Add("Accept", "text/html");
  EXPECT_FALSE(AcceptsProblem(r));
  // Only the second field names the problem type, so this passes only when the fields after the
  // first are read as well.
  r.header.Add("Accept", "application/problem+json");
  EXPECT_TRUE(AcceptsProblem(r));
}

TEST(WriteProblem, WritesTheDocumentWithItsTypeAndStatus) {
  httpd::BufferedResponse w;
  // A length left from another body, which must be gone from the header that is sent.
  w.Header().Set("Content-Length", "99");
  WriteProblem(
      w,
      {.status = 409, .type = "urn:x:taken", .title = "Taken", .detail = "A \"peer\" uses\n10.1.2.1.", .field = "IP"});
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/problem+json");
  EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sent_header().Has("Content-Length"));
  // In the raw string the backslashes are literal: the quotes and the line feed of the detail must
  // arrive escaped.
  EXPECT_EQ(w.body(),
            R"({"type":"urn:x:taken","title":"Taken","status":409,"detail":"A \"peer\" uses\n10.1.2.1.","field":"IP"})"
            "\n");
  EXPECT_EQ(ProblemJSON({.status = 500, .type = "t", .title = "T", .detail = "d"}),
            R"({"type":"t","title":"T","status":500,"detail":"d"})");
  EXPECT_EQ(ProblemJSON({.status = 400, .type = "t", .title = "T", .detail = "d", .error = "EOF"}),
            R"({"type":"t","title":"T","status":400,"detail":"d","error":"EOF"})");
}

TEST(FaultNote, TakesTheNoteElseTheStatus) {
  NoteFault(Fault::kServer);  // no note open: dropped
  {
    FaultNote outer;
    // Without a note the status decides: 200 is no fault, 404 the client's, 503 the server's.
    EXPECT_EQ(outer.Get(200), Fault::kNone);
    EXPECT_EQ(outer.Get(404), Fault::kClient);
    EXPECT_EQ(outer.Get(503), Fault::kServer);
    {
      FaultNote inner;
      NoteFault(Fault::kClient);
      EXPECT_EQ(inner.Get(500), Fault::kClient);
    }
    EXPECT_EQ(outer.Get(500), Fault::kServer) << "the inner note is its own";
    // kNone is a note like the others: it overrides the 500 that counted as a server fault just
    // before.
    NoteFault(Fault::kNone);
    EXPECT_EQ(outer.Get(500), Fault::kNone);
  }
}

}  // namespace
}  // namespace webutil
