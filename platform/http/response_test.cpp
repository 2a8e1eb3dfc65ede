/*
 * Exercises BufferedResponse and DetectContentType in memory, with no socket or server. A typical
 * case writes through one of the write calls, calls Finish, then reads back the status, the body
 * and sent_header, the copy of the fields that would go out. Content-Length and the sniffed
 * Content-Type are checked after Finish, so a new case should keep that order. The later tests
 * hold the shared and static write paths to the same results as a plain Write, and also check that
 * the bytes were not copied.
 */
#include "platform/http/response.h"

#include <gtest/gtest.h>

namespace httpd {
namespace {

TEST(DetectContentType, Table) {
  struct Case {
    std::string data, want;
  };
  // Leading spaces do not hide the markup from the sniffer. The binary row passes its length, 3,
  // because a string built from the bare literal would end at the first zero byte and be empty.
  const Case kCases[] = {
      {"<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
      {"  <html><body>", "text/html; charset=utf-8"},
      {"<p>x", "text/html; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"10.51.50.7 alpha\n", "text/plain; charset=utf-8"},
      {"{\"Peers\":[null]}\n", "text/plain; charset=utf-8"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"\x89PNG\x0D\x0A\x1A\x0A....", "image/png"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

TEST(BufferedResponse, FirstStatusWinsAndHeaderIsTakenAtWriteHeader) {
  BufferedResponse w;
  w.Header().Set("X-A", "1");
  w.WriteHeader(303);
  w.WriteHeader(500);
  w.Header().Set("X-B", "late");
  w.Finish();
  EXPECT_EQ(w.status(), 303);
  EXPECT_EQ(w.sent_header().Get("X-A"), "1");
  EXPECT_FALSE(w.sent_header().Has("X-B"));
  // Nothing was written, so the length is a definite 0, and with no bytes to sniff no type is set.
  EXPECT_EQ(w.sent_header().Get("Content-Length"), "0");
  EXPECT_FALSE(w.sent_header().Has("Content-Type"));
}

TEST(BufferedResponse, WriteImpliesOKAndSniffs) {
  BufferedResponse w;
  ASSERT_EQ(w.Write("<!DOCTYPE html><p>").value(), 18u);
  w.Write("more").value();
  w.Finish();
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/html; charset=utf-8");
  // 15 bytes of doctype and 3 of "<p>" make the 18 above; "more" adds 4, giving 22.
  EXPECT_EQ(w.sent_header().Get("Content-Length"), "22");
}

TEST(BufferedResponse, HeadCountsTheBodyAndEmptyHeadHasNoLength) {
  BufferedResponse head(true);
  head.Write("abc").value();
  head.Finish();
  EXPECT_EQ(head.sent_header().Get("Content-Length"), "3");
  // With no body written for HEAD, the length a GET would have is unknown, so the field is left
  // out instead of saying 0.
  BufferedResponse empty(true);
  empty.Finish();
  EXPECT_FALSE(empty.sent_header().Has("Content-Length"));
}

TEST(BufferedResponse, NoBodyForNotModified) {
  BufferedResponse w;
  w.WriteHeader(304);
  EXPECT_FALSE(w.Write("x"));
  w.Finish();
  EXPECT_FALSE(w.sent_header().Has("Content-Length"));
}

// A body handed over whole is the same answer as one written: after other
// writes it is appended, and a status without a body refuses it.
TEST(BufferedResponse, WriteStringIsWrite) {
  BufferedResponse whole;
  // value_or(0) turns a refused write into a plain mismatch with 13.
  ASSERT_EQ(whole.WriteString("{\"Peers\":[]}\n").value_or(0), 13u);
  whole.Finish();
  EXPECT_EQ(whole.status(), 200);
  EXPECT_EQ(whole.body(), "{\"Peers\":[]}\n");
  EXPECT_EQ(whole.sent_header().Get("Content-Length"), "13");

  BufferedResponse after;
  ASSERT_TRUE(after.Write("ab"));
  ASSERT_TRUE(after.WriteString("cd"));
  EXPECT_EQ(after.body(), "abcd");

  BufferedResponse none;
  none.WriteHeader(204);
  EXPECT_FALSE(none.WriteString("x"));
  EXPECT_EQ(none.body(), "");
}

// A shared body is sent from where it is, and is the same answer as one
// written: what is written after it makes a copy of its own, and a status
// without a body refuses it.
TEST(BufferedResponse, WriteSharedKeepsTheBodyWhereItIs) {
  auto text = std::make_shared<const std::string>("{\"Peers\":[]}\n");
  BufferedResponse shared;
  ASSERT_EQ(shared.WriteShared(text).value_or(0), 13u);
  shared.Finish();
  EXPECT_EQ(shared.status(), 200);
  // Comparing addresses, not contents, is what shows that no copy was made.
  EXPECT_EQ(shared.body().data(), text->data());
  EXPECT_TRUE(shared.body_shared());
  EXPECT_EQ(shared.sent_header().Get("Content-Length"), "13");
  EXPECT_EQ(shared.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");

  BufferedResponse more;
  ASSERT_TRUE(more.WriteShared(text));
  ASSERT_TRUE(more.Write("x"));
  EXPECT_EQ(more.body(), "{\"Peers\":[]}\nx");
  // Other answers may hold the same string, so the append must leave it untouched.
  EXPECT_EQ(*text, "{\"Peers\":[]}\n");

  BufferedResponse after;
  ASSERT_TRUE(after.Write("ab"));
  ASSERT_TRUE(after.WriteShared(text));
  EXPECT_EQ(after.body(), "ab{\"Peers\":[]}\n");

  BufferedResponse replaced;
  // An empty shared body must not get in the way of the write after it.
  ASSERT_TRUE(replaced.WriteShared(std::make_shared<const std::string>()));
  ASSERT_TRUE(replaced.WriteString("new"));
  EXPECT_EQ(replaced.body(), "new");

  BufferedResponse none;
  none.WriteHeader(304);
  EXPECT_FALSE(none.WriteShared(text));
  EXPECT_EQ(none.body(), "");
}

// Static bytes are sent from where they are too, and alike otherwise.
TEST(BufferedResponse, WriteStaticKeepsTheBodyWhereItIs) {
  // The view owns nothing and the response points at these bytes, so they must outlive it, as a
  // literal does.
  static constexpr std::string_view kFile = "body { margin: 0 }\n";
  BufferedResponse kept;
  ASSERT_EQ(kept.WriteStatic(kFile).value_or(0), kFile.size());
  kept.Finish();
  EXPECT_EQ(kept.body().data(), kFile.data());
  EXPECT_TRUE(kept.body_shared());
  EXPECT_EQ(kept.sent_header().Get("Content-Length"), std::to_string(kFile.size()));

  BufferedResponse more;
  ASSERT_TRUE(more.WriteStatic(kFile));
  ASSERT_TRUE(more.Write("x"));
  EXPECT_EQ(more.body(), std::string(kFile) + "x");
  // Appending moved the bytes into the response's own storage, so the body no longer counts as
  // shared.
  EXPECT_FALSE(more.body_shared());

  BufferedResponse none;
  none.WriteHeader(204);
  EXPECT_FALSE(none.WriteStatic(kFile));
  EXPECT_EQ(none.body(), "");
}

}  // namespace
}  // namespace httpd
