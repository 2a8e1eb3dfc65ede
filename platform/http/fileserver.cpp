#include "platform/http/fileserver.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "platform/base/log.h"
#include "platform/base/strings.h"
#include "platform/http/answers.h"
#include "platform/http/mux.h"
#include "platform/http/response.h"

namespace httpd {

namespace {

// The leading slash makes the suffix test match a whole path element: "/myindex.html" is no index
// page.
constexpr std::string_view kIndexPage = "/index.html";

// For a blank string both searches give npos: the first is clamped to the size, the second wraps
// to 0 when 1 is added, and the result is empty.
std::string_view trimOWS(std::string_view s) {
  constexpr std::string_view kWS = " \t\r\n";
  s.remove_prefix(std::min(s.find_first_not_of(kWS), s.size()));
  s.remove_suffix(s.size() - std::min(s.find_last_not_of(kWS) + 1, s.size()));
  return s;
}

// The last element of a slash-separated path, trailing slashes ignored.
std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole string is returned.
  return p.substr(p.rfind('/') + 1);
}

// name escaped as a relative URL path, for the links of a listing.
std::string escapeHref(std::string_view name) {
  std::string out;
  for (char c : name) {
    // Unsigned, so that bytes from 0x80 up compare and print as 80 to FF: a UTF-8 "é" becomes
    // %C3%A9.
    auto b = static_cast<unsigned char>(c);
    bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                 std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
    if (plain) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  // A colon in the first segment would read as a scheme.
  if (out.substr(0, out.find('/')).find(':') != std::string::npos) out.insert(0, "./");
  return out;
}

// A redirect relative to the request path, as a client resolves it; the
// query goes along.
void localRedirect(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.raw_query.empty()) target += "?" + r.raw_query;
  w.Header().Set("Location", std::move(target));
  w.WriteHeader(301);
}

void treeError(ResponseWriter& w, const Request& r, const base::Error& err) {
  if (base::Is(err, base::ErrNotExist)) {
    NotFound(w, r);
  } else {
    Error(w, "500 Internal Server Error", 500);
  }
}

// The length of the entity tag at the start of s, or 0 when there is none.
size_t scanETag(std::string_view s) {
  // The length counts the W/ prefix and both quotes, so the caller can cut the tag off whole:
  // W/"a" gives 5.
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return 0;
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return 0;
  }
  return 0;
}

// Whether an If-Match or If-None-Match list holds "*" before anything
// malformed. Tree files have no entity tag, so no listed tag ever matches.
bool listHasStar(std::string_view list) {
  // Commas are skipped one by one, so empty elements do no harm. For "a", * the tag is cut off,
  // then the comma, and the star is found; for "a" b, * the scan stops at b and gives false.
  for (;;) {
    list = trimOWS(list);
    if (list.empty()) return false;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return true;
    size_t n = scanETag(list);
    if (n == 0) return false;
    list.remove_prefix(n);
  }
}

// Takes digits only: a sign, a blank or an empty string gives nothing, as does a number beyond
// int64_t.
std::optional<int64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiplication, since signed overflow is undefined; the bound is exact, so
    // INT64_MAX itself still parses.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

struct ByteRange {
  int64_t start, length;
};

// no_overlap sets a well-formed range outside the content apart from a malformed one: serveContent
// reports the file's size for the first only. text is a view, so it must point to a string that
// outlives the error, such as a literal.
struct RangeError {
  std::string_view text;
  bool no_overlap;
};

// The ranges of a "bytes=" Range value over size bytes, clipped to the
// content; ranges that start past the end are dropped, and when nothing is
// left the value does not overlap the content at all.
std::variant<std::vector<ByteRange>, RangeError> parseRange(std::string_view s, int64_t size) {
  const RangeError invalid{"invalid range", false};
  std::vector<ByteRange> ranges;
  // No ranges and no error: the caller sends the whole content.
  if (s.empty()) return ranges;
  if (!s.starts_with("bytes=")) return invalid;
  s.remove_prefix(6);
  bool no_overlap = false;
  while (true) {
    auto comma = s.find(',');
    auto range = trimOWS(s.substr(0, comma));
    if (!range.empty()) {
      auto dash = range.find('-');
      if (dash == std::string_view::npos) return invalid;
      auto first = trimOWS(range.substr(0, dash)), last = trimOWS(range.substr(dash + 1));
      if (first.empty()) {
        // "-n": the last n bytes; "-0" selects nothing.
        auto n = parseDigits(last);
        if (!n) return invalid;
        if (*n == 0) {
          no_overlap = true;
        } else {
          // Over 10 bytes, "-3" gives start 7 and length 3, while "-50" is cut to 10 and gives
          // everything.
          int64_t len = std::min(*n, size);
          ranges.push_back({size - len, len});
        }
      } else {
        auto start = parseDigits(first);
        if (!start) return invalid;
        if (*start >= size) {
          no_overlap = true;
        } else if (last.empty()) {
          ranges.push_back({*start, size - *start});
        } else {
          auto end = parseDigits(last);
          // Compared before the end is clipped, so a reversed range such as "5-2" is malformed and
          // fails the whole header.
          if (!end || *start > *end) return invalid;
          // The last position is inclusive, hence the 1: "2-99" over 10 bytes is clipped to 9 and
          // gives length 8.
          ranges.push_back({*start, std::min(*end, size - 1) - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // One usable range is enough: "0-1,50-60" over 10 bytes keeps the first and drops the second
  // without an error.
  if (no_overlap && ranges.empty()) return RangeError{"invalid range: failed to overlap", true};
  return ranges;
}

void notModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (!h.Has("Etag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// lasting: content lasts as long as the program (FileTree::Lasting), so
// that the answer is sent from it.
void serveContent(ResponseWriter& w, const Request& r, std::string_view name, std::string_view content, bool lasting) {
  bool get_or_head = r.method == "GET" || r.method == "HEAD";
  if (auto im = r.header.Get("If-Match"); !im.empty() && !listHasStar(im)) {
    w.WriteHeader(412);
    return;
  }
  if (auto inm = r.header.Get("If-None-Match"); !inm.empty() && listHasStar(inm)) {
    if (get_or_head) {
      notModified(w);
    } else {
      w.WriteHeader(412);
    }
    return;
  }
  std::string_view range = r.header.Get("Range");
  // An If-Range names a tag or a date, and neither can match a tree file.
  if (get_or_head && !r.header.Get("If-Range").empty()) range = {};

  auto& h = w.Header();
  if (!h.Has("Content-Type")) {
    auto type = TypeByExtension(name);
    h.Set("Content-Type", std::string(type.empty() ? DetectContentType(content) : type));
  }

  auto size = static_cast<int64_t>(content.size());
  auto parsed = parseRange(range, size);
  std::vector<ByteRange> ranges;
  if (auto* err = std::get_if<RangeError>(&parsed)) {
    // Some clients ask for a range of everything; an empty file answers whole.
    if (!(err->no_overlap && size == 0)) {
      if (err->no_overlap) h.Set("Content-Range", fmt::format("bytes */{}", size));
      Error(w, err->text, 416);
      return;
    }
  } else {
    ranges = std::move(std::get<std::vector<ByteRange>>(parsed));
  }
  int64_t total = 0;
  for (const auto& br : ranges) total += br.length;

  int status = 200;
  std::string_view send = content;
  // Several ranges are answered with the whole file, as are ranges that
  // add up to more than the file.
  if (ranges.size() == 1 && total <= size) {
    const auto& br = ranges.front();
    send = content.substr(br.start, br.length);
    status = 206;
    h.Set("Content-Range", fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, size));
  }
  h.Set("Accept-Ranges", "bytes");
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(send.size()));
  w.WriteHeader(status);
  if (r.method != "HEAD") (void)(lasting ? w.WriteStatic(send) : w.Write(send));
}

void dirList(const base::FileTree& tree, ResponseWriter& w, std::string_view dir) {
  auto entries = tree.ReadDir(dir);
  if (!entries) {
    // The cause goes to the log; the client gets a fixed text.
    base::StdLog().Printf("http: error reading directory: {}", entries.error().text());
    Error(w, "Error reading directory", 500);
    return;
  }
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : *entries) {
    std::string name = e.name;
    // With the slash the link leads straight to the directory; without it serveFile would answer
    // with a redirect first.
    if (e.is_dir()) name += '/';
    body += fmt::format("<a href=\"{}\">{}</a>\n", escapeHref(name), base::EscapeHTML(name));
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.Write(body);
}

void serveFile(const base::FileTree& tree, ResponseWriter& w, const Request& r) {
  std::string url = r.path;
  if (!url.starts_with('/')) url.insert(0, "/");
  if (url.ends_with(kIndexPage)) {
    localRedirect(w, r, "./");
    return;
  }
  // Tree paths never hold these; refuse them before the tree sees them.
  if (url.find('\0') != std::string::npos || url.find('\\') != std::string::npos) {
    NotFound(w, r);
    return;
  }
  std::string clean = CleanPath(url);
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  std::string name = clean == "/" ? "." : clean.substr(1);

  auto kind = tree.Stat(name);
  if (!kind) {
    treeError(w, r, kind.error());
    return;
  }
  if (*kind == base::FileKind::kOther) {
    NotFound(w, r);
    return;
  }
  bool dir = *kind == base::FileKind::kDirectory;
  if (dir && !url.ends_with('/')) {
    localRedirect(w, r, std::string(baseName(url)) + "/");
    return;
  }
  if (!dir && url.ends_with('/')) {
    localRedirect(w, r, "../" + std::string(baseName(url)));
    return;
  }

  if (dir) {
    std::string index = name == "." ? std::string(kIndexPage.substr(1)) : name + std::string(kIndexPage);
    auto index_kind = tree.Stat(index);
    if (!index_kind || *index_kind != base::FileKind::kRegular) {
      dirList(tree, w, name);
      return;
    }
    name = std::move(index);
  }
  auto content = tree.ReadFile(name);
  if (!content) {
    treeError(w, r, content.error());
    return;
  }
  serveContent(w, r, baseName(name), *content, tree.Lasting());
}

}  // namespace

std::string_view TypeByExtension(std::string_view name) {
  auto dot = name.rfind('.');
  // A slash after the last dot means the dot belongs to a directory: "a.d/readme" has no
  // extension.
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  // Folds ASCII letters only, whatever the locale, to match the lower-case table: "PHOTO.JPG" is
  // found as ".jpg".
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& e : kTypes) {
    if (e.ext == ext) return e.type;
  }
  return {};
}

Handler FileServer(const base::FileTree& tree) {
  // The handler holds a reference to the tree, which must therefore outlive it and its copies.
  return [&tree](ResponseWriter& w, Request& r) { serveFile(tree, w, r); };
}

}  // namespace httpd
