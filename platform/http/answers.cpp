#include "platform/http/answers.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/strings.h"
#include "platform/http/mux.h"

namespace httpd {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The length of url's scheme including its colon, or 0 when it has none.
size_t schemeLength(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (isAlpha(c)) continue;
    if (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    return i > 0 && c == ':' ? i + 1 : 0;
  }
  return 0;
}

// Whether url reads as a URL reference at all. One that does not (control
// characters, a bad escape, a colon in a first segment that is no scheme)
// is sent as given.
bool parsable(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  if (!url.empty() && url[0] == ':') return false;
  auto hash = url.find('#');
  auto fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash + 1);
  auto rest = url.substr(0, hash);
  auto path = rest.substr(0, rest.find('?'));
  if (!validEscapes(path) || !validEscapes(fragment)) return false;
  if (schemeLength(url) == 0 && !path.starts_with('/')) {
    if (path.substr(0, path.find('/')).find(':') != std::string_view::npos) return false;
  }
  return true;
}

std::string hexEscapeNonASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      out += fmt::format("%{:x}", b);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void Error(ResponseWriter& w, std::string_view text, int status) {
  auto& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, const Request& r) { Error(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  std::string target(url);
  if (parsable(url) && schemeLength(url) == 0 && !url.starts_with("//")) {
    // A relative target is resolved against the request's directory, so
    // the client need not do it.
    if (target.empty() || target[0] != '/') {
      std::string_view old = r.path.empty() ? std::string_view("/") : std::string_view(r.path);
      target.insert(0, old.substr(0, old.rfind('/') + 1));
    }
    std::string query;
    if (auto q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    target = CleanPath(target) + query;
  }
  // Browsers read a backslash in a path as a slash, so "/\host" would take
  // them to another site; as %5C it stays a byte of this site's path.
  if (target.starts_with('/')) {
    size_t end = std::min(target.find('?'), target.size());
    for (size_t at = target.find('\\'); at < end; at = target.find('\\', at + 3)) {
      target.replace(at, 1, "%5C");
      end += 2;
    }
  }

  auto& h = w.Header();
  bool had_type = h.Has("Content-Type");
  h.Set("Location", hexEscapeNonASCII(target));
  bool get = r.method == "GET";
  if (!had_type && (get || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (!had_type && get) {
    (void)w.Write(fmt::format("<a href=\"{}\">{}</a>.\n", base::EscapeHTML(target), StatusText(code)));
  }
}

}  // namespace httpd
