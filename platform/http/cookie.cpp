/*
 * Reads cookies out of request headers and builds Set-Cookie values. Both directions share one
 * byte rule for values but apply it differently: reading skips a pair that holds a bad byte,
 * writing drops the byte and keeps the rest. CookieString returns empty text for an invalid name,
 * and SetCookie relies on that to add no header.
 */
#include "platform/http/cookie.h"

#include <fmt/format.h>

#include <algorithm>

namespace httpd {

namespace {

// Bytes allowed in a cookie value. Blanks and commas are taken, but must be
// quoted when sent.
bool validValueByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Looser than the value rule: quotes and backslashes pass, but a semicolon would end the
// attribute.
bool validPathByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7f && c != ';';
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kWS = " \t\r\n";
  // For all-blank text the search gives npos, and min turns that into removing everything. In the
  // next line npos + 1 wraps to 0, so the empty view is left as it is.
  s.remove_prefix(std::min(s.find_first_not_of(kWS), s.size()));
  s.remove_suffix(s.size() - std::min(s.find_last_not_of(kWS) + 1, s.size()));
  return s;
}

// The value without its surrounding quotes, or nothing when it is malformed.
std::optional<std::string_view> parseValue(std::string_view raw) {
  // The size test keeps a lone quote from counting as both ends; it then fails the byte check.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  if (!std::all_of(raw.begin(), raw.end(), validValueByte)) return std::nullopt;
  return raw;
}

std::string keepOnly(std::string_view s, bool (*valid)(char)) {
  std::string out;
  std::copy_if(s.begin(), s.end(), std::back_inserter(out), valid);
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isIPv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
    // Counting stops at four digits, so "1234" is refused by n > 3 and stoi sees at most three
    // digits. "01" fails for its leading zero, "256" for its range.
    size_t n = 0;
    while (n < s.size() && n < 4 && isDigit(s[n])) ++n;
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0')) return false;
    if (std::stoi(std::string(s.substr(0, n))) > 255) return false;
    s.remove_prefix(n);
  }
  return s.empty();
}

// A host name a cookie may name as its domain: labels of letters, digits
// and inner hyphens, at least one letter, an optional leading dot.
bool isCookieDomainName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (s[0] == '.') s.remove_prefix(1);
  // Starting as if after a dot makes a leading hyphen fail, as well as a second leading dot.
  char last = '.';
  bool letter = false;
  int label = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
      ++label;
    } else if (isDigit(c)) {
      ++label;
    } else if (c == '-') {
      if (last == '.') return false;
      ++label;
    } else if (c == '.') {
      if (last == '.' || last == '-' || label > 63 || label == 0) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  return last != '-' && label <= 63 && letter;
}

}  // namespace

std::string_view CookieValue(const Request& r, std::string_view name) {
  if (name.empty()) return {};
  for (std::string_view line : r.header.Values("Cookie")) {
    while (!line.empty()) {
      auto semi = line.find(';');
      auto part = trim(line.substr(0, semi));
      // The line moves on before any continue below, so a skipped pair cannot be read again.
      // Without a semicolon, semi + 1 would wrap to 0 and keep the whole line.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      auto key = trim(part.substr(0, eq));
      if (key != name || !ValidFieldName(key)) continue;
      // A malformed value does not end the search; a later pair of the same name can still answer.
      if (auto value = parseValue(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1))) {
        return *value;
      }
    }
  }
  return {};
}

std::string CookieString(const Cookie& c) {
  if (!ValidFieldName(c.name)) return {};
  std::string out = c.name;
  out += '=';
  std::string value = keepOnly(c.value, validValueByte);
  // Quotes go on after the filtering, which would otherwise strip them: a b is sent as "a b".
  if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";
  out += value;
  if (!c.path.empty()) out += "; Path=" + keepOnly(c.path, validPathByte);
  if (!c.domain.empty() && (isCookieDomainName(c.domain) || isIPv4(c.domain))) {
    out += "; Domain=";
    out += c.domain[0] == '.' ? c.domain.substr(1) : c.domain;
  }
  // Dates before 1601 are refused by clients; four-digit years only.
  constexpr int64_t kYear1601 = -11644473600, kYear10000 = 253402300800;
  // The upper bound is exclusive: 253402300799, the last second of 9999, is still sent.
  if (c.expires && *c.expires >= kYear1601 && *c.expires < kYear10000) out += "; Expires=" + HTTPDate(*c.expires);
  if (c.max_age) out += fmt::format("; Max-Age={}", std::max<int64_t>(*c.max_age, 0));
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.same_site) {
    case Cookie::kDefault:
      break;
    case Cookie::kLax:
      out += "; SameSite=Lax";
      break;
    case Cookie::kStrict:
      out += "; SameSite=Strict";
      break;
    case Cookie::kNone:
      out += "; SameSite=None";
      break;
  }
  return out;
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  // A valid name yields at least "n=", so empty text can only mean a refused name.
  if (auto v = CookieString(c); !v.empty()) w.Header().Add("Set-Cookie", std::move(v));
}

}  // namespace httpd
