#include "lib/webutil/scanner.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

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
  for (char c : s) {
    if (!isDigit(c)) return std::unexpected(ErrSyntax);
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (kMax - d) / 10) return std::unexpected(ErrRange);
    n = n * 10 + d;
  }
  return n;
}

// What the syntax check of a floating-point text found out.
struct FloatShape {
  bool ok = false;
  bool negative = false;
  // Whether the magnitude is at least 1, which tells an overflow from an
  // underflow when the value does not fit.
  bool large = false;
};

bool equalFold(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }

// Checks s against: optional sign, then digits with an optional fraction
// (at least one digit in all) and an optional exponent, or one of the words
// inf, infinity and nan in any letter case.
FloatShape floatShape(std::string_view s) {
  FloatShape shape;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    shape.negative = s[i] == '-';
    ++i;
  }
  std::string_view body = s.substr(i);
  if (equalFold(body, "inf") || equalFold(body, "infinity") || equalFold(body, "nan")) {
    shape.ok = true;
    return shape;
  }
  // The decimal exponent of the first significant digit, before the
  // written exponent is added.
  int64_t lead = 0;
  bool seen_nonzero = false;
  size_t ndigits = 0;
  for (; i < s.size() && isDigit(s[i]); ++i, ++ndigits) {
    if (seen_nonzero) {
      ++lead;
    } else if (s[i] != '0') {
      seen_nonzero = true;
    }
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    for (; i < s.size() && isDigit(s[i]); ++i, ++ndigits) {
      if (!seen_nonzero) {
        --lead;
        if (s[i] != '0') seen_nonzero = true;
      }
    }
  }
  if (ndigits == 0) return shape;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg_exp = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      neg_exp = s[i] == '-';
      ++i;
    }
    if (i == s.size()) return shape;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
    }
    if (neg_exp) exp = -exp;
  }
  if (i != s.size()) return shape;
  shape.ok = true;
  shape.large = seen_nonzero && lead + exp >= 0;
  return shape;
}

template <typename F>
base::Result<F> parseFloat(std::string_view s, std::string_view fn) {
  FloatShape shape = floatShape(s);
  if (!shape.ok) return base::Fail(numError(fn, s, ErrSyntax));
  std::string_view text = s;
  if (text.front() == '+') text.remove_prefix(1);  // the conversion takes no plus sign
  F value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (shape.large) return base::Fail(numError(fn, s, ErrRange));
    return shape.negative ? -F(0) : F(0);  // too small: the nearest value is zero
  }
  if (ec != std::errc() || end != text.data() + text.size()) return base::Fail(numError(fn, s, ErrSyntax));
  return value;
}

}  // namespace

base::Result<uint64_t> parseUint(std::string_view s, int bits) {
  auto n = digits(s);
  if (!n) return base::Fail(numError("ParseUint", s, n.error()));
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
  uint64_t limit = uint64_t{1} << (bits - 1);  // one past the largest value
  if (negative ? *n > limit : *n >= limit) return base::Fail(numError("ParseInt", s, ErrRange));
  return negative ? static_cast<int64_t>(0 - *n) : static_cast<int64_t>(*n);
}

base::Result<double> parseFloat64(std::string_view s) { return parseFloat<double>(s, "ParseFloat"); }

base::Result<float> parseFloat32(std::string_view s) { return parseFloat<float>(s, "ParseFloat"); }

}  // namespace webutil
