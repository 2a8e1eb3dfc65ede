/*
 * Checks how ServeMux cleans paths, picks handlers, redirects, refuses methods and rejects bad
 * patterns. The tests build a Request by hand, pass it to ServeHTTP and look at the
 * BufferedResponse that comes back, with no socket involved. The MuxTest fixture registers one
 * route table and records in ran_ which handler ran, so a case can tell a handler's answer from
 * one the mux wrote itself. Nothing here calls Finish, so the tests see header fields before any
 * sniffed type or computed length is added.
 */
#include "platform/http/mux.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "platform/http/response.h"

namespace httpd {
namespace {

std::string decodePath(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    // An escape counts only when both of its digits are there: "%2" at the end stays as it is,
    // while "%2D" becomes "-". The digits must be hex, since std::stoi throws when it finds no
    // number.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

Request makeRequest(std::string method, std::string target, int minor = 1) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  r.proto_minor = minor;
  r.proto = minor == 1 ? "HTTP/1.1" : "HTTP/1.0";
  auto q = target.find('?');
  // Without a "?" q is npos, and substr then takes the whole target. The raw path keeps its
  // escapes beside the decoded one, so "/static%2Fcustom.css" can still be told from
  // "/static/custom.css".
  r.raw_path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.path = decodePath(r.raw_path);
  return r;
}

TEST(CleanPath, Cases) {
  // The result starts with one slash, and ".." at the root stays at the root. A trailing slash
  // survives only if the input ends in one: "/a/b/../" gives "/a/", but "/a/b/.." gives "/a".
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"", "/"},           {"/", "/"},           {"a", "/a"},          {"//", "/"},
      {"/a//b", "/a/b"},   {"/a/./b/", "/a/b/"}, {"/a/../../b", "/b"}, {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"}, {"/..", "/"},         {"///x///", "/x/"},   {"/a/b/.", "/a/b"},
      {"/a/b/", "/a/b/"},  {"/../a/", "/a/"},
  };
  for (auto [in, want] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
  }
}

// A route table shaped like the hub's, each handler answering its name.
class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The blanks and tabs between method and path differ on purpose: any run of them must separate
    // the two. "GET /" takes the GET requests that no longer path claims, which is why unknown
    // pages below answer 200 and not 404.
    const std::pair<std::string_view, std::string_view> kRoutes[] = {
        {"GET  /static/", "static"},
        {"GET  /", "root"},
        {"GET  /sign-in/", "sign-in"},
        {"POST /sign-in/", "sign-in submit"},
        {"GET  /admin/network/list/", "network list"},
        {"GET  /admin/network/view/", "network view"},
        {"GET\t/admin/network/create/", "network create"},
        {"POST \t /admin/network/create/", "network create submit"},
        {"POST /peer/init/", "peer init"},
        {"GET  /peer/fetch-state/", "fetch state"},
        {"GET  /robots.txt", "robots"},
    };
    for (auto [pattern, name] : kRoutes) {
      mux_.Handle(pattern, [this, name = std::string(name)](ResponseWriter& w, Request&) {
        // Recorded apart from the body, so that a test sees the choice of handler without reading
        // what it wrote.
        ran_ = name;
        (void)w.Write(name);
      });
    }
  }

  BufferedResponse serve(Request r) {
    // Otherwise the name left by the previous request would pass for a handler run by this one.
    ran_.clear();
    BufferedResponse w(r.method == "HEAD");
    mux_.ServeHTTP(w, r);
    return w;
  }

  ServeMux mux_;
  // Stays empty when the mux answers by itself, as for a redirect or a 405.
  std::string ran_;
};

TEST_F(MuxTest, RouteTable) {
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view location, allow, ran;
  };
  // Redirects come first, then handled requests, then refusals. A redirect needs a route for the
  // method at its target: POST "/sign-in" gets 301, DELETE "/sign-in" gets 405. Escapes are
  // decoded within a segment but do not split one: "%2D" matches the "-" of sign-in, while "%2F"
  // does not separate "static" from the rest and the request falls to root. The backslash is sent
  // as "%5C" because browsers read a Location starting with "//" or "/\" as another host. Allow
  // joins the methods of all patterns matching the path, so PUT "/peer/init/" lists GET and HEAD
  // from "/" and POST from its own route.
  const Case kCases[] = {
      {"GET", "/sign-in", 301, "/sign-in/", "", ""},
      {"HEAD", "/sign-in", 301, "/sign-in/", "", ""},
      {"POST", "/sign-in", 301, "/sign-in/", "", ""},
      {"GET", "/admin/network/view?NetworkID=5", 301, "/admin/network/view/?NetworkID=5", "", ""},
      {"POST", "/peer/init", 301, "/peer/init/", "", ""},
      {"GET", "/static", 301, "/static/", "", ""},
      {"GET", "/admin//network/list/", 301, "/admin/network/list/", "", ""},
      {"GET", "/./sign-in/?a=b", 301, "/sign-in/?a=b", "", ""},
      {"GET", "/x/../sign-in?a=b", 301, "/sign-in/?a=b", "", ""},
      {"GET", "//", 301, "/", "", ""},
      {"GET", "//\\evil.example/", 301, "/%5Cevil.example/", "", ""},
      {"GET", "/", 200, "", "", "root"},
      {"GET", "/sign-in/", 200, "", "", "sign-in"},
      {"GET", "/sign-in/anything", 200, "", "", "sign-in"},
      {"HEAD", "/sign-in/", 200, "", "", "sign-in"},
      {"POST", "/sign-in/", 200, "", "", "sign-in submit"},
      {"GET", "/no/such/page", 200, "", "", "root"},
      {"GET", "/admin/network/view/?NetworkID=5", 200, "", "", "network view"},
      {"GET", "/admin/network/create/", 200, "", "", "network create"},
      {"POST", "/admin/network/create/", 200, "", "", "network create submit"},
      {"GET", "/peer/init/", 200, "", "", "root"},
      {"POST", "/peer/init/extra", 200, "", "", "peer init"},
      {"GET", "/static/custom.css", 200, "", "", "static"},
      {"GET", "/robots.txt", 200, "", "", "robots"},
      {"GET", "/robots.txt/", 200, "", "", "root"},
      {"GET", "/sign%2Din/", 200, "", "", "sign-in"},
      {"GET", "/static%2Fcustom.css", 200, "", "", "root"},
      {"POST", "/", 405, "", "GET, HEAD", ""},
      {"POST", "/admin/network/list/", 405, "", "GET, HEAD", ""},
      {"POST", "/peer/fetch-state/", 405, "", "GET, HEAD", ""},
      {"DELETE", "/sign-in/", 405, "", "GET, HEAD, POST", ""},
      {"DELETE", "/sign-in", 405, "", "GET, HEAD, POST", ""},
      {"PUT", "/peer/init/", 405, "", "GET, HEAD, POST", ""},
      {"get", "/sign-in/", 405, "", "GET, HEAD, POST", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.target));
    auto w = serve(makeRequest(std::string(c.method), std::string(c.target)));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.sent_header().Get("Location"), c.location);
    EXPECT_EQ(w.sent_header().Get("Allow"), c.allow);
    EXPECT_EQ(ran_, c.ran);
  }
}

TEST_F(MuxTest, OwnAnswers) {
  auto moved = serve(makeRequest("GET", "/sign-in?x=<1>"));
  EXPECT_EQ(moved.sent_header().Get("Content-Type"), "text/html; charset=utf-8");
  // The query comes back in the link with its angle brackets escaped, so it cannot add markup to
  // the page.
  EXPECT_EQ(moved.body(), "<a href=\"/sign-in/?x=&lt;1&gt;\">Moved Permanently</a>.\n");

  auto head = serve(makeRequest("HEAD", "/sign-in"));
  EXPECT_EQ(head.sent_header().Get("Content-Type"), "text/html; charset=utf-8");
  // BufferedResponse stores what is written even for HEAD, so an empty body means that the mux
  // wrote none.
  EXPECT_EQ(head.body(), "");

  auto post = serve(makeRequest("POST", "/sign-in"));
  EXPECT_FALSE(post.sent_header().Has("Content-Type"));
  EXPECT_EQ(post.body(), "");

  auto not_allowed = serve(makeRequest("POST", "/"));
  EXPECT_EQ(not_allowed.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(not_allowed.sent_header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(not_allowed.body(), "Method Not Allowed\n");
}

TEST_F(MuxTest, BareAsterisk) {
  for (int minor : {0, 1}) {
    SCOPED_TRACE(minor);
    auto w = serve(makeRequest("OPTIONS", "*", minor));
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "");
    // HTTP/1.1 keeps a connection open unless told otherwise, so the close must be spelled out
    // there; HTTP/1.0 closes by default.
    EXPECT_EQ(w.sent_header().Get("Connection"), minor == 1 ? "close" : "");
    EXPECT_EQ(ran_, "");
  }
}

TEST(Mux, NotFoundWithoutCatchAll) {
  ServeMux mux;
  mux.Handle("GET /a/", [](ResponseWriter& w, Request&) { (void)w.Write("a"); });
  BufferedResponse w;
  // Neither "/b" nor a parent of it is registered, and this mux has no "/" to fall back on.
  auto r = makeRequest("GET", "/b");
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

TEST(Mux, MethodPatternsBeforeAnyMethod) {
  ServeMux mux;
  std::string ran;
  // The name is copied into the handler, as the parameter is gone once record returns; ran is held
  // by reference and outlives the mux calls.
  auto record = [&ran](std::string name) { return [&ran, name](ResponseWriter& w, Request&) { ran = name; }; };
  mux.Handle("/", record("any"));
  mux.Handle("GET /api/", record("get api"));
  mux.Handle("HEAD /api/head/", record("head api"));
  // A GET pattern serves HEAD too, unless a HEAD pattern fits better. POST "/api/x" reaches "any"
  // instead of a 405, and GET "/api/head/x" passes over the longer HEAD-only pattern to "GET
  // /api/".
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"GET /api/x", "get api"},        {"HEAD /api/x", "get api"},     {"POST /api/x", "any"},
      {"HEAD /api/head/x", "head api"}, {"GET /api/head/x", "get api"}, {"DELETE /", "any"},
  };
  for (auto [request, want] : kCases) {
    SCOPED_TRACE(request);
    auto blank = request.find(' ');
    auto r = makeRequest(std::string(request.substr(0, blank)), std::string(request.substr(blank + 1)));
    BufferedResponse w;
    ran.clear();
    mux.ServeHTTP(w, r);
    EXPECT_EQ(ran, want);
  }
}

TEST(Mux, RegistrationRules) {
  struct Case {
    std::vector<std::string_view> patterns;
    bool panics;
  };
  // Two patterns may overlap if one is narrower than the other, as "GET /a/" is within "/a/". They
  // clash when they are equal, or when each is narrower in one way: "GET /" and "/a/" both match
  // GET "/a/x", one by method and the other by path. "HEAD /" clashes with "GET /a/" likewise,
  // since GET covers HEAD. The single patterns fail by form: no leading slash, no path, an unclean
  // path, a method that is no token, or braces.
  const Case kCases[] = {
      {{"GET /a/", "POST /a/"}, false},
      {{"GET /", "GET /a"}, false},
      {{"/a/", "GET /a/"}, false},
      {{"/", "GET /a/"}, false},
      {{"GET /a/", "HEAD /a/"}, false},
      {{"GET /a", "GET /a/"}, false},
      {{"GET /a/", "GET  /a/"}, true},
      {{"GET /", "/a/"}, true},
      {{"HEAD /", "GET /a/"}, true},
      {{"static/"}, true},
      {{"GET"}, true},
      {{"GET /a//b"}, true},
      {{"GET /a/../b"}, true},
      {{"G(T /"}, true},
      {{"GET /{id}"}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.patterns, " | ")));
    // A new mux for each case, or patterns of earlier cases would clash with these.
    ServeMux mux;
    auto all = [&] {
      for (auto p : c.patterns) mux.Handle(p, [](ResponseWriter&, Request&) {});
    };
    if (c.panics) {
      EXPECT_THROW(all(), base::PanicError);
    } else {
      EXPECT_NO_THROW(all());
    }
  }
  ServeMux mux;
  // The pattern is valid and the mux is empty, so only the null handler can cause the panic.
  EXPECT_THROW(mux.Handle("GET /", nullptr), base::PanicError);
}

}  // namespace
}  // namespace httpd
