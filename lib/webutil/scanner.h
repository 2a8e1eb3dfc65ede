// Typed reading of one form value.
//
// scan parses a text into the variable that val points to, chosen by the
// variable's type: text is taken unchanged; signed and unsigned integers of
// 8 to 64 bits are read in base 10 (an optional sign for signed types only,
// then one or more digits, nothing else) and checked against the type's
// range. Anything else, floating-point types and bool included (no form
// of the console reads one), and a null pointer give ErrUnsupportedType. On
// any error the variable keeps its value.
//
//   uint16_t port = 0;
//   auto r = webutil::scan("abc", &port);
//   // r.error().text() == "ParseUint: parsing \"abc\": invalid syntax"
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/error.h"

namespace webutil {

// The variable's type cannot be scanned.
extern const base::Error ErrUnsupportedType;
// The causes of number parse errors: the text is not a number of the kind
// asked for, or the number does not fit the type.
extern const base::Error ErrSyntax;
extern const base::Error ErrRange;

// Number parsers behind scan. bits is the width of the target type; the
// error names the parse, quotes s and carries ErrSyntax or ErrRange.
base::Result<int64_t> parseInt(std::string_view s, int bits);
base::Result<uint64_t> parseUint(std::string_view s, int bits);

namespace internal {

// The integer types scan reads as numbers: the standard signed and unsigned
// integers, but not bool and not the character types.
template <typename T>
concept ScanInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                      !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                      !std::same_as<T, char32_t>;

}  // namespace internal

template <typename T>
base::Result<void> scan(std::string_view raw, T* val) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_const_v<T>) {
    return base::Fail(ErrUnsupportedType);
  } else if constexpr (std::same_as<U, std::string>) {
    if (val == nullptr) return base::Fail(ErrUnsupportedType);
    val->assign(raw);
    return {};
  } else if constexpr (internal::ScanInteger<U> && std::is_signed_v<U>) {
    if (val == nullptr) return base::Fail(ErrUnsupportedType);
    auto n = parseInt(raw, std::numeric_limits<U>::digits + 1);
    if (!n) return base::Fail(n.error());
    *val = static_cast<U>(*n);
    return {};
  } else if constexpr (internal::ScanInteger<U>) {
    if (val == nullptr) return base::Fail(ErrUnsupportedType);
    auto n = parseUint(raw, std::numeric_limits<U>::digits);
    if (!n) return base::Fail(n.error());
    *val = static_cast<U>(*n);
    return {};
  } else {
    return base::Fail(ErrUnsupportedType);
  }
}

// No variable at all.
inline base::Result<void> scan(std::string_view, std::nullptr_t) { return base::Fail(ErrUnsupportedType); }

}  // namespace webutil
