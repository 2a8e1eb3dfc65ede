/*
 * Checks scan for integers of each width, for text and for types it refuses. The number tests are
 * tables of rows run through checkRows, which compares either the value read or the exact error.
 * Rows sit at the limits of each type and one step beyond, where a wrong width or sign would show.
 * Each failing number row also proves that the variable was left alone.
 */
#include "lib/webutil/scanner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/base/strings.h"

namespace webutil {
namespace {

// One input for a variable of type T: the value read, or the cause of the
// failure (ErrSyntax or ErrRange).
template <typename T>
struct Row {
  std::string in;
  T want{};
  // An empty error, the default, means that the row must succeed; want is compared only then.
  base::Error cause{};
};

// A value no row reads, so that a failed scan shows the variable untouched.
template <typename T>
constexpr T kSentinel = static_cast<T>(42);

// fn is the parser name expected at the front of the error text, so a row also shows whether the
// signed or the unsigned parser was chosen.
template <typename T>
void checkRows(std::string_view fn, const std::vector<Row<T>>& rows) {
  for (const Row<T>& row : rows) {
    SCOPED_TRACE(testing::Message() << typeid(T).name() << " " << base::Quote(row.in));
    T v = kSentinel<T>;
    auto r = scan(row.in, &v);
    if (!row.cause) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(v, row.want);
    } else {
      ASSERT_FALSE(r);
      // For "abc" as an unsigned type this is: ParseUint: parsing "abc": invalid syntax.
      EXPECT_EQ(r.error().text(), fmt::format("{}: parsing {}: {}", fn, base::Quote(row.in), row.cause.text()));
      EXPECT_TRUE(base::Is(r.error(), row.cause));
      EXPECT_EQ(v, kSentinel<T>);
    }
  }
}

// Texts that no integer type reads.
const std::vector<std::string> kNotIntegers = {
    "", " 5", "5 ", "0x10", "1_000", "7.0", "1e3", "abc", "+", "-", "--1", "+-1", "١", "5\n",
};

TEST(Scan, UnsignedIntegers) {
  // Leading zeros do not count towards the width, so a long text ending in 255 still fits. A sign
  // is a syntax error even in "-0", whose value would fit.
  std::vector<Row<uint8_t>> u8 = {
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"255", 255},
      {"0000000000000000000000255", 255},
      {"256", 0, ErrRange},
      {"99999999999999999999999", 0, ErrRange},
      {"+7", 0, ErrSyntax},
      {"-1", 0, ErrSyntax},
      {"-0", 0, ErrSyntax},
  };
  for (const auto& s : kNotIntegers) u8.push_back({s, 0, ErrSyntax});
  checkRows<uint8_t>("ParseUint", u8);
  checkRows<uint16_t>("ParseUint", {{"65535", 65535}, {"65536", 0, ErrRange}, {"+1", 0, ErrSyntax}});
  checkRows<uint32_t>("ParseUint", {{"4294967295", 4294967295u}, {"4294967296", 0, ErrRange}});
  checkRows<uint64_t>("ParseUint", {
                                       {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
                                       {"18446744073709551616", 0, ErrRange},
                                       {"1 ", 0, ErrSyntax},
                                   });
  // uint64_t may be another name for unsigned long, which makes unsigned long long a distinct type
  // that needs its own check.
  checkRows<unsigned long long>("ParseUint", {{"18446744073709551615", std::numeric_limits<uint64_t>::max()}});
}

TEST(Scan, SignedIntegers) {
  // The range is not symmetric: "-128" fits while "128" and "+128" do not.
  std::vector<Row<int8_t>> i8 = {
      {"0", 0},
      {"+7", 7},
      {"-007", -7},
      {"-0", 0},
      {"127", 127},
      {"-128", -128},
      {"128", 0, ErrRange},
      {"-129", 0, ErrRange},
      {"+128", 0, ErrRange},
  };
  for (const auto& s : kNotIntegers) i8.push_back({s, 0, ErrSyntax});
  checkRows<int8_t>("ParseInt", i8);
  checkRows<int16_t>("ParseInt", {{"32767", 32767}, {"-32768", -32768}, {"32768", 0, ErrRange}});
  // The lowest value is written as a subtraction because 2147483648 by itself does not fit a
  // 32-bit int.
  checkRows<int32_t>("ParseInt", {{"2147483647", 2147483647},
                                  {"-2147483648", -2147483647 - 1},
                                  {"2147483648", 0, ErrRange},
                                  {"-2147483649", 0, ErrRange}});
  // The magnitude of the lowest value is one more than the highest, so it must be accepted with
  // the minus sign and refused without it.
  checkRows<int64_t>("ParseInt", {
                                     {"9223372036854775807", std::numeric_limits<int64_t>::max()},
                                     {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
                                     {"9223372036854775808", 0, ErrRange},
                                     {"-9223372036854775809", 0, ErrRange},
                                     {"-99999999999999999999", 0, ErrRange},
                                     {"", 0, ErrSyntax},
                                 });
  checkRows<long long>("ParseInt", {{"-9223372036854775808", std::numeric_limits<int64_t>::min()}});
}

TEST(Scan, TextIsTakenUnchanged) {
  // Spaces, signs and bytes that are not valid UTF-8 pass through, and the empty text replaces the
  // old value.
  for (std::string in : {"", " a b ", "+7", "\xff\t"}) {
    SCOPED_TRACE(base::Quote(in));
    std::string v = "old";
    ASSERT_TRUE(scan(in, &v));
    EXPECT_EQ(v, in);
  }
}

TEST(Scan, UnsupportedTypes) {
  bool b = true;
  std::vector<int> list;
  std::map<std::string, int> m;
  char c = 'x';
  long double ld = 1;
  double d = 1;
  float f = 1;
  const std::string cs = "keep";
  uint8_t* no_int = nullptr;
  std::string* no_text = nullptr;
  // Three reasons lead to the same error: a type that scan does not read, a const variable, and a
  // null pointer, typed or not. The texts are plain numbers, so the refusal comes from the target
  // and not from the input.
  std::vector<base::Result<void>> results = {
      scan("1", &b),      scan("1", &list),  scan("1", &m),      scan("1", &c),   scan("1", &ld),  scan("1", &cs),
      scan("1", nullptr), scan("1", no_int), scan("1", no_text), scan("1.5", &d), scan("1.5", &f),
  };
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(results[i]);
    EXPECT_EQ(results[i].error(), ErrUnsupportedType);
    EXPECT_EQ(results[i].error().text(), "unsupported type");
  }
  // The refused variables must still hold their starting values.
  EXPECT_TRUE(b);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(cs, "keep");
  EXPECT_EQ(d, 1);
  EXPECT_EQ(f, 1);
}

}  // namespace
}  // namespace webutil
