// Typed form values: the input is one field's text, scanned into every
// target type and checked against a plain reference reading.
//
// Integers: accepted exactly when the text is an optional sign (signed types
// only) and decimal digits whose value fits, with that value; refused with
// the syntax or range cause otherwise. Floating-point types, like bool and
// char, are unsupported. Refused scans leave the variable alone. The FormScanner keeps the first
// error, names its field, and skips every later read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "lib/webutil/form_scanner.h"
#include "lib/webutil/scanner.h"
#include "platform/base/strings.h"

namespace {

// Compares the char directly, so a byte above 0x7f, negative where char is signed, is simply no
// digit; std::isdigit would need a cast first.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isDigit); }

// Scans raw into a T, then works out the expected outcome separately in 128-bit arithmetic: syntax
// error, range error or exact value. The two must agree for any input.
template <typename T>
void checkInteger(std::string_view raw) {
  constexpr bool kSigned = std::numeric_limits<T>::is_signed;
  // A nonzero starting value, so that a refused scan that cleared the variable would show up as
  // well as one that stored a partial number.
  const T kUntouched = T(42);
  T v = kUntouched;
  auto r = webutil::scan(raw, &v);

  // For unsigned types the sign stays in digits, so "+5" fails the digit test below and has to be
  // a syntax error.
  std::string_view digits = raw;
  bool negative = false;
  if (kSigned && !digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!r) {
    FUZZ_CHECK(v == kUntouched);
    FUZZ_CHECK(r.error().text().starts_with(kSigned ? "ParseInt: parsing " : "ParseUint: parsing "));
    FUZZ_CHECK(r.error().text().ends_with(base::Quote(raw) + ": " + r.error().cause().text()));
  }
  // An empty text and a lone "-" end up here too, since allDigits is false for an empty view.
  if (!allDigits(digits)) {
    FUZZ_CHECK(!r && base::Is(r.error(), webutil::ErrSyntax));
    return;
  }
  // Leading zeros must not count towards the length limit. For "000" the search returns npos, min
  // turns it into 3, and the empty rest reads as 0.
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so anything longer cannot fit.
  // Twenty digits also stay far below 2^127, so neither the sum nor the negation overflows.
  bool fits = digits.size() <= 20;
  unsigned __int128 mag = 0;
  if (fits) {
    for (char c : digits) mag = mag * 10 + static_cast<unsigned>(c - '0');
  }
  // For int8_t, "-128" gives magnitude 128 and value -128, which fits, while "128" is out of
  // range.
  __int128 value = negative ? -static_cast<__int128>(mag) : static_cast<__int128>(mag);
  fits = fits && value >= std::numeric_limits<T>::min() && value <= std::numeric_limits<T>::max();
  if (!fits) {
    FUZZ_CHECK(!r && base::Is(r.error(), webutil::ErrRange));
    return;
  }
  FUZZ_CHECK(r.has_value());
  FUZZ_CHECK(static_cast<__int128>(v) == value);
}

// These targets are refused whatever the text is, and a null string pointer must be reported as an
// error, not written through.
void checkUnsupported(std::string_view raw) {
  bool b = true;
  char c = 'x';
  const std::string constant = "kept";
  std::string* none = nullptr;
  double d = 0.5;
  float f = 0.5;
  FUZZ_CHECK(base::Is(webutil::scan(raw, &b).error(), webutil::ErrUnsupportedType) && b);
  FUZZ_CHECK(base::Is(webutil::scan(raw, &c).error(), webutil::ErrUnsupportedType) && c == 'x');
  FUZZ_CHECK(base::Is(webutil::scan(raw, &constant).error(), webutil::ErrUnsupportedType));
  FUZZ_CHECK(base::Is(webutil::scan(raw, none).error(), webutil::ErrUnsupportedType));
  FUZZ_CHECK(base::Is(webutil::scan(raw, nullptr).error(), webutil::ErrUnsupportedType));
  FUZZ_CHECK(base::Is(webutil::scan(raw, &d).error(), webutil::ErrUnsupportedType) && d == 0.5);
  FUZZ_CHECK(base::Is(webutil::scan(raw, &f).error(), webutil::ErrUnsupportedType) && f == 0.5f);
}

// Compares a chain of form reads with the same scans done one by one. "A" is present twice and the
// first value counts; a bool read tells whether the field is present, even with an empty value.
void checkFormScanner(std::string_view raw) {
  httpd::Values form;
  form.Add("A", std::string(raw));
  form.Add("A", "second");
  form.Add("Flag", "");

  std::string text;
  bool flag = false, missing = true;
  int64_t wide = 7;
  uint8_t narrow = 7;
  int16_t middle = 7;
  auto r = webutil::NewFormScanner(form)
               .Scan("A", &text)
               .Scan("Flag", &flag)
               .Scan("Missing", &missing)
               .Scan("A", &wide)
               .Scan("A", &narrow)
               .Scan("A", &middle)
               .Error();
  FUZZ_CHECK(text == raw && flag && !missing);
  // The reference runs each scan only if the ones before it succeeded. For "300", w becomes 300, n
  // is refused and stays 7, and m stays 7 although 300 would fit an int16_t.
  int64_t w = 7;
  uint8_t n = 7;
  int16_t m = 7;
  auto rw = webutil::scan(raw, &w);
  auto rn = rw ? webutil::scan(raw, &n) : base::Result<void>();
  auto rd = rw && rn ? webutil::scan(raw, &m) : base::Result<void>();
  FUZZ_CHECK(wide == w && narrow == n && middle == m);
  // The earliest failure, or the last result when nothing failed.
  const base::Result<void>& first = !rw ? rw : !rn ? rn : rd;
  FUZZ_CHECK(r.has_value() == first.has_value());
  if (!r) {
    FUZZ_CHECK(r.error().text() == "Error in field A: " + first.error().text());
    FUZZ_CHECK(base::Is(r.error(), first.error().cause()));
  }

  // A read after the error changes nothing.
  std::string untouched = "kept";
  // Reading an integer from an absent field is an error, which must then block the read of "A"
  // even though that text could be scanned.
  auto after = webutil::NewFormScanner(form).Scan("Missing", &wide).Scan("A", &untouched).Error();
  FUZZ_CHECK(!after && untouched == "kept");
  FUZZ_CHECK(after.error().text().starts_with("Error in field Missing: "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string text = "old";
  FUZZ_CHECK(webutil::scan(raw, &text).has_value() && text == raw);
  checkInteger<int8_t>(raw);
  checkInteger<int16_t>(raw);
  checkInteger<int32_t>(raw);
  checkInteger<int64_t>(raw);
  // On 64-bit Linux int64_t is long, so long long is a separate type and needs its own run.
  checkInteger<long long>(raw);
  checkInteger<uint8_t>(raw);
  checkInteger<uint16_t>(raw);
  checkInteger<uint32_t>(raw);
  checkInteger<uint64_t>(raw);
  checkInteger<unsigned long long>(raw);
  checkUnsupported(raw);
  checkFormScanner(raw);
  return 0;
}
