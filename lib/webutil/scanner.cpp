/*
 * Parses decimal text into integers of a given bit width, with errors that name the parser, the
 * input and the cause. Both parsers have digits() build an unsigned 64-bit value and then apply
 * their own limit; parseInt takes off one leading sign first, while parseUint accepts none.
 */
#include "lib/webutil/scanner.h"

#include <fmt/format.h>

#include <limits>

#include "platform/base/strings.h"

namespace webutil {

const base::Error ErrUnsupportedType = base::Error::New("unsupported type");
const base::Error ErrSyntax = base::Error::New("invalid syntax");
const base::Error ErrRange = base::Error::New("value out of range");

namespace {

base::Error numError(std::string_view fn, std::string_view input, const base::Error& cause) {
  return base::Wrap(fmt::format("{}: parsing {}: {}", fn, base::Quote(input), cause.text()), cause);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a text of one or more decimal digits, or the cause of failure.
std::expected<uint64_t, base::Error> digits(std::string_view s) {
  if (s.empty()) return std::unexpected(ErrSyntax);
  // All characters are checked before any is added up, so a long text with a stray letter is a
  // syntax error and not a range error.
  for (char c : s) {
    if (!isDigit(c)) return std::unexpected(ErrSyntax);
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests n * 10 + d against kMax without computing it, since the sum itself could wrap.
    if (n > (kMax - d) / 10) return std::unexpected(ErrRange);
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

base::Result<uint64_t> parseUint(std::string_view s, int bits) {
  auto n = digits(s);
  if (!n) return base::Fail(numError("ParseUint", s, n.error()));
  // Shifting a 64-bit value by 64 is undefined, so full width is handled apart.
  uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  if (*n > max) return base::Fail(numError("ParseUint", s, ErrRange));
  return *n;
}

base::Result<int64_t> parseInt(std::string_view s, int bits) {
  std::string_view rest = s;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  auto n = digits(rest);
  if (!n) return base::Fail(numError("ParseInt", s, n.error()));
  // bits must be from 1 to 64. For 8 bits the limit is 128: "-128" passes, "128" does not.
  uint64_t limit = uint64_t{1} << (bits - 1);  // one past the largest value
  if (negative ? *n > limit : *n >= limit) return base::Fail(numError("ParseInt", s, ErrRange));
  return negative ? static_cast<int64_t>(0 - *n) : static_cast<int64_t>(*n);
}

}  // namespace webutil
