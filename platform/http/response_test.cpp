#include "platform/http/response.h"

#include <gtest/gtest.h>

namespace httpd {
namespace {

TEST(DetectContentType, Table) {
  struct Case {
    std::string data, want;
  };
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
  EXPECT_EQ(w.sent_header().Get("Content-Length"), "22");
}

TEST(BufferedResponse, HeadCountsTheBodyAndEmptyHeadHasNoLength) {
  BufferedResponse head(true);
  head.Write("abc").value();
  head.Finish();
  EXPECT_EQ(head.sent_header().Get("Content-Length"), "3");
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

}  // namespace
}  // namespace httpd
