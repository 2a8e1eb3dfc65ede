/*
 * Runs requests through the static file handler against an in-memory tree and compares status,
 * headers and body byte for byte. The fixture fills the tree and builds one handler over it; its
 * helper turns a path, header fields and a method into a Request, runs the handler and returns the
 * finished response. Most tests are tables of such requests, covering plain files, redirects,
 * listings, byte ranges, conditional requests and HEAD. The last one checks the extension lookup
 * by itself, without a tree.
 */
#include "platform/http/fileserver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/http/response.h"

namespace httpd {
namespace {

// The tables in Ranges and the length in HeadSendsHeadersOnly are worked out from this text, so
// changing it means changing them too.
constexpr std::string_view kCustom = "body { color: #333; }\n";  // 22 bytes

// tree_ is declared before handler_, so it is destroyed after it, as the handler needs.
class FileServerTest : public ::testing::Test {
 protected:
  FileServerTest() {
    // The tree holds one file outside static, for the dotted paths. broken.css is both marked to
    // fail and added: Files expects a 500 for it, while Listing still expects its name.
    tree_.AddFile("static/custom.css", std::string(kCustom))
        .AddFile("static/new.min.css", "h1{margin:0}")
        .AddFile("static/fonts/a b&c.woff", "wOFF\x01\x02")
        .AddFile("static/notes", "plain words")
        .AddFile("static/site/index.html", "<!DOCTYPE html><p>home</p>")
        .AddFile("x", "outside static")
        .FailRead("static/broken.css")
        .AddFile("static/broken.css", "");
    handler_ = FileServer(tree_);
  }

  // Serves path (already decoded) with optional header fields.
  BufferedResponse get(std::string path, std::vector<std::pair<std::string, std::string>> header = {},
                       std::string method = "GET") {
    Request r;
    r.method = std::move(method);
    // The first '?' splits off the query, as in "/static/fonts?v=2", so a path with a literal '?'
    // cannot be asked for through this helper.
    auto q = path.find('?');
    if (q != std::string::npos) {
      r.raw_query = path.substr(q + 1);
      path.resize(q);
    }
    r.path = r.raw_path = path;
    for (auto& [k, v] : header) r.header.Add(k, v);
    BufferedResponse w(r.method == "HEAD");
    handler_(w, r);
    w.Finish();
    return w;
  }

  base::MapTree tree_;
  Handler handler_;
};

TEST_F(FileServerTest, Files) {
  struct Case {
    // An owning string with an explicit length, because one path ends in a NUL byte: 18 visible
    // characters and the NUL make 19.
    std::string path;
    int status;
    std::string_view type, body;
  };
  // The dotted paths show that ".." may leave static but finds nothing above the tree's root:
  // "/static/../x" gives the file x, the longer one a 404. A backslash does not separate names.
  const Case kCases[] = {
      {"/static/custom.css", 200, "text/css; charset=utf-8", kCustom},
      {"/static/new.min.css", 200, "text/css; charset=utf-8", "h1{margin:0}"},
      {"/static/notes", 200, "text/plain; charset=utf-8", "plain words"},
      {"/static/fonts/a b&c.woff", 200, "font/woff", "wOFF\x01\x02"},
      {"/static/site/", 200, "text/html; charset=utf-8", "<!DOCTYPE html><p>home</p>"},
      {"/static/missing.css", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/static/../x", 200, "text/plain; charset=utf-8", "outside static"},
      {"/static/../../../etc/passwd", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/static/..\\x", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/static\\custom.css", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {std::string("/static/custom.css\0", 19), 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/static/broken.css", 500, "text/plain; charset=utf-8", "500 Internal Server Error\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto w = get(c.path);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.sent_header().Get("Content-Type"), c.type);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_FALSE(w.sent_header().Has("Last-Modified"));
    // Error answers must not offer ranges; an absent field reads as empty text here.
    EXPECT_EQ(w.sent_header().Get("Accept-Ranges"), c.status == 200 ? "bytes" : "");
  }
}

TEST_F(FileServerTest, Redirects) {
  // Locations are relative and keep the query. The tree has no index.html at its root, yet the
  // last row redirects, so the name alone decides that case.
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"/static", "static/"},
      {"/static/fonts?v=2", "fonts/?v=2"},
      {"/static/custom.css/", "../custom.css"},
      {"/static/site/index.html", "./"},
      {"/index.html", "./"},
  };
  for (auto [path, location] : kCases) {
    SCOPED_TRACE(path);
    auto w = get(std::string(path));
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.sent_header().Get("Location"), location);
    EXPECT_EQ(w.body(), "");
  }
}

TEST_F(FileServerTest, Listing) {
  auto w = get("/static/");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body(),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"broken.css\">broken.css</a>\n"
            "<a href=\"custom.css\">custom.css</a>\n"
            "<a href=\"fonts/\">fonts/</a>\n"
            "<a href=\"new.min.css\">new.min.css</a>\n"
            "<a href=\"notes\">notes</a>\n"
            "<a href=\"site/\">site/</a>\n"
            "</pre>\n");
  // A name is escaped once as a URL for the link and once as HTML for the text: the blank becomes
  // %20 only in the link, the '&' becomes &amp; only in the text.
  EXPECT_NE(get("/static/fonts/").body().find("<a href=\"a%20b&c.woff\">a b&amp;c.woff</a>\n"), std::string::npos);

  // A relative link that starts with "a:" would be read as having a scheme, hence the "./" before
  // it. A raw '?' or '#' would end the path, so both are escaped.
  base::MapTree odd;
  odd.AddFile("d/a:b?#", "").AddFile("d/<i>", "");
  Request r;
  r.method = "GET";
  r.path = "/d/";
  BufferedResponse lw;
  FileServer(odd)(lw, r);
  EXPECT_NE(lw.body().find("<a href=\"%3Ci%3E\">&lt;i&gt;</a>\n"), std::string::npos) << lw.body();
  EXPECT_NE(lw.body().find("<a href=\"./a:b%3F%23\">a:b?#</a>\n"), std::string::npos) << lw.body();
}

TEST_F(FileServerTest, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string_view content_range, body;
  };
  const Case kCases[] = {
      {"bytes=0-3", 206, "bytes 0-3/22", "body"},
      {"bytes=5-", 206, "bytes 5-21/22", kCustom.substr(5)},
      {"bytes=-4", 206, "bytes 18-21/22", "; }\n"},
      {"bytes=-100", 206, "bytes 0-21/22", kCustom},
      {"bytes=20-100", 206, "bytes 20-21/22", "}\n"},
      {"bytes= 0 - 3 ,", 206, "bytes 0-3/22", "body"},
      {"bytes=0-1,4-5", 200, "", kCustom},
      {"bytes=0-,0-", 200, "", kCustom},
      {"bytes=22-", 416, "bytes */22", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */22", "invalid range: failed to overlap\n"},
      {"bytes=3-1", 416, "", "invalid range\n"},
      {"bytes=x-1", 416, "", "invalid range\n"},
      {"bytes=+1-2", 416, "", "invalid range\n"},
      {"items=0-1", 416, "", "invalid range\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.range);
    auto w = get("/static/custom.css", {{"Range", c.range}});
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.sent_header().Get("Content-Range"), c.content_range);
    EXPECT_EQ(w.body(), c.body);
    // The length is that of the bytes sent, so 4 for "bytes=0-3", not the file's 22.
    EXPECT_EQ(w.sent_header().Get("Content-Length"), std::to_string(c.body.size()));
  }
  // A range on an empty file, or under If-Range, answers the whole file.
  tree_.AddFile("static/empty.txt", "");
  // The file was added after the handler was made, so this also shows that the handler reads the
  // live tree.
  EXPECT_EQ(get("/static/empty.txt", {{"Range", "bytes=5-"}}).status(), 200);
  EXPECT_EQ(get("/static/custom.css", {{"Range", "bytes=0-3"}, {"If-Range", "\"v1\""}}).status(), 200);
}

TEST_F(FileServerTest, Conditions) {
  struct Case {
    std::string_view name, value;
    int status;
  };
  // A star matches a file that exists, even inside a list; the tag "a" matches nothing, so it
  // passes If-None-Match and fails If-Match.
  const Case kCases[] = {
      {"If-None-Match", "*", 304}, {"If-None-Match", "\"a\", *", 304}, {"If-None-Match", "\"a\"", 200},
      {"If-Match", "*", 200},      {"If-Match", "\"a\"", 412},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.name, c.value));
    auto w = get("/static/custom.css", {{std::string(c.name), std::string(c.value)}});
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body().empty(), c.status != 200);
  }
}

TEST_F(FileServerTest, HeadSendsHeadersOnly) {
  auto w = get("/static/custom.css", {}, "HEAD");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/css; charset=utf-8");
  // The length a GET would have sent, although the body stays empty.
  EXPECT_EQ(w.sent_header().Get("Content-Length"), "22");
  EXPECT_EQ(w.body(), "");
}

TEST(TypeByExtension, Table) {
  // Only the last extension counts, so "a.min.css" is CSS. Empty text is what leaves the server to
  // sniff, as Files shows with "notes".
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"a.css", "text/css; charset=utf-8"},
      {"A.CSS", "text/css; charset=utf-8"},
      {"a.html", "text/html; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.min.css", "text/css; charset=utf-8"},
      {"noext", ""},
      {"a.unknown", ""},
  };
  for (auto [name, type] : kCases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(TypeByExtension(name), type);
  }
}

}  // namespace
}  // namespace httpd
