/*
 * Text helpers for HTTP messages: they check field names, search comma-separated values, decode
 * percent escapes, keep line breaks out of field values and format dates. ValidFieldName rests on
 * IsTokenChar, UnescapePath on HexValue, and DateText on HTTPDate. The only state kept between
 * calls is DateText's cache, one per thread, so it needs no lock.
 */
#include "platform/http/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "platform/base/strings.h"

namespace httpd {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61); bytes from 0x80 up stay above 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool ValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); });
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // Whole items are compared, so "closed" does not match "close".
    if (base::EqualFoldASCII(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = LowerASCII(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool UnescapePath(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // "%4" fails here, as two digits must follow; out then keeps what was decoded so far.
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += char(hi * 16 + lo);
    // Decoded bytes are not scanned again: "%2541" gives "%41".
    i += 2;
  }
  return true;
}

void AppendFieldValue(std::string& out, std::string_view value) {
  auto breaks = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  // One pass over the value with a cheap test per byte (a byte above CR
  // cannot break a line), and one copy when nothing is to be replaced.
  if (std::none_of(value.begin(), value.end(),
                   [&](char c) { return static_cast<unsigned char>(c) <= '\r' && breaks(c); })) {
    out += value;
    return;
  }
  // One space per byte, so "a\r\nb" becomes "a", two spaces, "b".
  for (char c : value) out += breaks(c) ? ' ' : c;
}

std::string HTTPDate(int64_t t) {
  using namespace std::chrono;
  sys_seconds tp{seconds{t}};
  // Rounding down keeps the time of day non-negative before 1970: -1 gives 23:59:59 on 31 December
  // 1969.
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday{day}.c_encoding()], unsigned(ymd.day()),
                     kMonths[unsigned(ymd.month()) - 1], int(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

// The view points into this thread's cache, and a later call on the thread may rewrite it: copy it
// to keep it.
std::string_view DateText() {
  struct Cache {
    std::time_t second = -1;
    std::string text;
  };
  thread_local Cache cache;
  std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    cache.text = HTTPDate(now);
    cache.second = now;
  }
  return cache.text;
}

}  // namespace httpd
