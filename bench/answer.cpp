/*
 * Finds where the first HTTP answer in a buffer ends, keeping no state between calls: each call
 * parses again from the first byte. ParseAnswer looks for the blank line, checks the status, then
 * chooses the framing from fields that HeaderValue finds, with chunkedLength walking a chunked
 * body. Missing bytes give nullopt, bad input the result of unreadable().
 */
#include "bench/answer.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace bench {
namespace {

// Sizes are compared first because std::equal reads b for as long as a lasts. The casts are needed
// since std::tolower is undefined for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Length of a complete chunked body at the start of s, or 0 while it is
// incomplete; -1 when it is malformed.
long chunkedLength(std::string_view s) {
  size_t pos = 0;
  for (;;) {
    size_t eol = s.find("\r\n", pos);
    if (eol == std::string_view::npos) return 0;
    size_t size = 0;
    // Parsing stops at the first character that is not a hex digit, so a chunk extension is passed
    // over: "a;x=1" gives 10.
    auto [p, ec] = std::from_chars(s.data() + pos, s.data() + eol, size, 16);
    if (ec != std::errc() || p == s.data() + pos) return -1;
    pos = eol + 2;
    if (size == 0) {
      // Trailer fields, then an empty line.
      for (;;) {
        size_t e = s.find("\r\n", pos);
        if (e == std::string_view::npos) return 0;
        // For the body "0\r\n\r\n", pos and e are both 3 here, which gives 5.
        if (e == pos) return static_cast<long>(e + 2);
        pos = e + 2;
      }
    }
    if (s.size() < pos + size + 2) return 0;
    pos += size + 2;
  }
}

// length stays 0, so a caller must test status before it drops length bytes and parses on.
Answer unreadable() {
  Answer a;
  a.status = -1;
  return a;
}

}  // namespace

// Starting at the first line break keeps the status line out of the search.
std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name) {
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalFold(line.substr(0, colon), name)) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    }
    pos = end;
  }
  return std::nullopt;
}

std::optional<Answer> ParseAnswer(std::string_view buf, bool head_only) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (buf.size() > 1 << 20) return unreadable();
    return std::nullopt;
  }
  Answer a;
  a.head = buf.substr(0, end + 2);
  if (!buf.starts_with("HTTP/1.")) return unreadable();
  size_t sp = buf.find(' ');
  // All three digits must lie within the head: for "HTTP/1.1 20" sp is 8 and end is 11, and 12 >
  // 11 refuses it.
  if (sp == std::string_view::npos || sp + 4 > end) return unreadable();
  auto [p, ec] = std::from_chars(buf.data() + sp + 1, buf.data() + sp + 4, a.status);
  if (ec != std::errc() || p != buf.data() + sp + 4 || a.status < 100) return unreadable();
  if (auto c = HeaderValue(a.head, "Connection"); c && equalFold(*c, "close")) a.close = true;
  if (buf.starts_with("HTTP/1.0")) a.close = true;
  size_t body = end + 4;
  // This comes before the framing fields because a Content-Length here announces no bytes that
  // follow.
  if (head_only || a.status == 204 || a.status == 304 || a.status / 100 == 1) {
    a.length = body;
    return a;
  }
  if (auto te = HeaderValue(a.head, "Transfer-Encoding"); te && equalFold(*te, "chunked")) {
    long n = chunkedLength(buf.substr(body));
    if (n < 0) return unreadable();
    if (n == 0) return std::nullopt;
    a.length = body + static_cast<size_t>(n);
    return a;
  }
  size_t len = 0;
  if (auto cl = HeaderValue(a.head, "Content-Length")) {
    auto [q, err] = std::from_chars(cl->data(), cl->data() + cl->size(), len);
    if (err != std::errc() || q != cl->data() + cl->size()) return unreadable();
  } else {
    return unreadable();  // a body to the end of the connection: not for a benchmark
  }
  if (buf.size() < body + len) return std::nullopt;
  a.length = body + len;
  a.body = buf.substr(body, len);
  return a;
}

}  // namespace bench
