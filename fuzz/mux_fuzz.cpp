// The router: path cleaning, and matching over the hub's route table.
//
// The input is a method and a request target, separated by the first blank
// (no blank: the whole input is the target of a GET). Requests that no
// request line could carry are only cleaned, not served.
//
// CleanPath: starts with "/", holds no empty, "." or ".." segment, keeps a
// trailing slash, and is idempotent. ServeHTTP: answers 200 through a
// handler whose pattern allows the method and whose path is the cleaned
// path or covers it; or 301 to a Location that is a path of this site (never
// "//host" or "/\host", which a browser takes to another site); or 405 with
// an Allow; or 400 for "*". The same request always gets the same answer.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/http/mux.h"
#include "platform/http/response.h"

namespace {

struct Route {
  std::string_view method, path;
};

// The hub's table.
constexpr Route kRoutes[] = {
    {"GET", "/static/"},
    {"GET", "/"},
    {"GET", "/sign-in/"},
    {"POST", "/sign-in/"},
    {"GET", "/admin/sign-out/"},
    {"POST", "/admin/sign-out/"},
    {"GET", "/admin/network/list/"},
    {"GET", "/admin/network/create/"},
    {"POST", "/admin/network/create/"},
    {"GET", "/admin/network/delete/"},
    {"POST", "/admin/network/delete/"},
    {"GET", "/admin/network/view/"},
    {"GET", "/admin/network/hosts/"},
    {"GET", "/admin/peer/create/"},
    {"POST", "/admin/peer/create/"},
    {"GET", "/admin/peer/view/"},
    {"GET", "/admin/peer/edit/"},
    {"POST", "/admin/peer/edit/"},
    {"GET", "/admin/peer/delete/"},
    {"POST", "/admin/peer/delete/"},
    {"GET", "/admin/peer/rotate-key/"},
    {"POST", "/admin/peer/rotate-key/"},
    {"GET", "/admin/password/edit/"},
    {"POST", "/admin/password/edit/"},
    {"POST", "/peer/init/"},
    {"GET", "/peer/fetch-state/"},
    {"GET", "/peer/openapi.json"},
};

const Route* ran = nullptr;

const httpd::ServeMux& mux() {
  static const httpd::ServeMux* m = [] {
    auto* m = new httpd::ServeMux;
    for (const Route& route : kRoutes) {
      m->Handle(std::string(route.method) + "  " + std::string(route.path),
                [&route](httpd::ResponseWriter& w, httpd::Request&) {
                  ran = &route;
                  (void)w.Write("ok");
                });
    }
    return m;
  }();
  return *m;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A clean path with each segment percent-decoded, as the router compares
// them: a segment with a malformed escape stays as it is.
std::string decodeSegments(std::string_view path) {
  std::string out;
  for (size_t from = 1;;) {
    size_t slash = path.find('/', from);
    std::string_view seg = path.substr(from, slash - from);
    std::string dec;
    bool ok = true;
    for (size_t i = 0; i < seg.size() && ok; ++i) {
      if (seg[i] != '%') {
        dec += seg[i];
        continue;
      }
      int hi = i + 2 < seg.size() ? hexValue(seg[i + 1]) : -1;
      int lo = hi >= 0 ? hexValue(seg[i + 2]) : -1;
      ok = lo >= 0;
      dec += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    out += '/';
    out += ok ? dec : std::string(seg);
    if (slash == std::string_view::npos) return out;
    from = slash + 1;
  }
}

// The path as the server decodes it: %XX escapes, a malformed one kept.
std::string decode(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    int hi = raw[i] == '%' && i + 2 < raw.size() ? hexValue(raw[i + 1]) : -1;
    int lo = hi >= 0 ? hexValue(raw[i + 2]) : -1;
    if (lo < 0) {
      out += raw[i];
      continue;
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

void checkClean(std::string_view p) {
  std::string c = httpd::CleanPath(p);
  FUZZ_CHECK(c.starts_with('/'));
  FUZZ_CHECK(httpd::CleanPath(c) == c);
  FUZZ_CHECK(c == "/" || c.find("//") == std::string::npos);
  FUZZ_CHECK(c.find("/./") == std::string::npos && c.find("/../") == std::string::npos);
  FUZZ_CHECK(!c.ends_with("/.") && !c.ends_with("/.."));
  if (!p.empty() && p.back() == '/') FUZZ_CHECK(c.back() == '/');
}

struct Answer {
  int status;
  std::string location, allow, body;
  const Route* ran;
  bool operator==(const Answer&) const = default;
};

Answer serve(const std::string& method, const std::string& target) {
  httpd::Request r;
  r.method = method;
  r.target = target;
  auto q = target.find('?');
  r.raw_path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.path = decode(r.raw_path);
  httpd::BufferedResponse w(method == "HEAD");
  ran = nullptr;
  mux().ServeHTTP(w, r);
  w.Finish();
  return {w.status(), std::string(w.sent_header().Get("Location")), std::string(w.sent_header().Get("Allow")),
          std::string(w.body()), ran};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkClean(in);

  std::string method = "GET", target(in);
  if (auto blank = in.find(' '); blank != std::string_view::npos) {
    method = std::string(in.substr(0, blank));
    target = std::string(in.substr(blank + 1));
  }
  // Only what the server hands on: a token as the method, and a target of
  // "*" or a path, with no blank or control byte.
  auto tokenChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  auto targetChar = [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; };
  if (method.empty() || !(target == "*" || target.starts_with('/')) ||
      !std::all_of(method.begin(), method.end(), tokenChar) || !std::all_of(target.begin(), target.end(), targetChar)) {
    return 0;
  }
  Answer a = serve(method, target);
  FUZZ_CHECK(serve(method, target) == a);

  switch (a.status) {
    case 200: {
      FUZZ_CHECK(a.ran != nullptr);
      FUZZ_CHECK(a.ran->method == method || (a.ran->method == "GET" && method == "HEAD"));
      std::string path = decodeSegments(httpd::CleanPath(target.substr(0, target.find('?'))));
      FUZZ_CHECK(path == a.ran->path || (a.ran->path.ends_with('/') && path.starts_with(a.ran->path)) ||
                 a.ran->path == "/");
      break;
    }
    case 301:
      FUZZ_CHECK(a.ran == nullptr);
      FUZZ_CHECK(a.location.starts_with('/'));
      FUZZ_CHECK(!a.location.starts_with("//") && !a.location.starts_with("/\\"));
      break;
    case 405:
      FUZZ_CHECK(a.ran == nullptr && !a.allow.empty());
      break;
    case 400:
      FUZZ_CHECK(a.ran == nullptr && target == "*");
      break;
    default:
      FUZZ_CHECK(false);
  }
  return 0;
}
