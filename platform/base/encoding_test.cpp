/*
 * Checks the Base64 and base32 functions against fixed texts, and Base64 also by decoding what it
 * encoded. The decoding table holds good and bad input side by side, and its error texts pin down
 * the exact byte offset reported.
 */
#include "platform/base/encoding.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(Base64Encode(""), "");
  // The length is given because the data ends in a NUL byte, which a plain literal would lose.
  // Three bytes fill one quantum and the fourth leaves "==".
  EXPECT_EQ(Base64Encode(std::string("\x0a\x33\x32\x00", 4)), "CjMyAA==");
  EXPECT_EQ(Base64Encode(std::string("\xc0\x00\x02\x0a", 4)), "wAACCg==");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("abc"), "YWJj");
  // 16 bytes are five groups of three and one byte over: six quanta, 24 characters.
  EXPECT_EQ(Base64Encode(std::string(16, '\xff')).size(), 24u);
}

TEST(Base64, DecodeCases) {
  struct Case {
    std::string in;
    std::string want;  // decoded bytes, or the error text
    bool ok;
  };
  // A text that ends inside a quantum reports where that quantum began: "YWJjZA" gives 4. A bad
  // byte reports its own place, as in "YW*j" with 2. When the second "=" is replaced by something
  // else, the offset is that of the first: "YQ=x" gives 2.
  const Case kCases[] = {
      {"", "", true},
      {"CjMyAA==", std::string("\x0a\x33\x32\x00", 4), true},
      {"YWJj", "abc", true},
      {"YW\r\nJj\n", "abc", true},
      {"YWI=\r\n", "ab", true},
      {"YQ=\n=", "a", true},
      {"YWI", "illegal base64 data at input byte 0", false},
      {"YQ", "illegal base64 data at input byte 0", false},
      {"YWJjZA", "illegal base64 data at input byte 4", false},
      {"YQ=", "illegal base64 data at input byte 3", false},
      {"YQ=x", "illegal base64 data at input byte 2", false},
      {"Y===", "illegal base64 data at input byte 1", false},
      {"=", "illegal base64 data at input byte 0", false},
      {"YWI=YWJj", "illegal base64 data at input byte 4", false},
      {"YW*j", "illegal base64 data at input byte 2", false},
      {"YW Jj", "illegal base64 data at input byte 2", false},
      // After whole quanta of four symbols, what follows them.
      {"YWJjZGVmYWJj\r\nZA==", "abcdefabcd", true},
      {"YWJjZGVmYW\nJjZA==\n", "abcdefabcd", true},
      {"YWJjZGVmZ2g=", "abcdefgh", true},
      {"YWJjZGVmZ2g", "illegal base64 data at input byte 8", false},
      {"YWJjZGVmZ*g=", "illegal base64 data at input byte 9", false},
      {"YWJjZGVm=", "illegal base64 data at input byte 8", false},
      {"YWJjZGVmYWJj\x80", "illegal base64 data at input byte 12", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = Base64Decode(c.in);
    ASSERT_EQ(bool(r), c.ok) << (r ? *r : r.error().text());
    EXPECT_EQ(r ? *r : r.error().text(), c.want);
  }
}

TEST(Base64, RoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  // Steps of 7 make the lengths 0, 7, 14 and so on, which leave 0, 1 and 2 bytes over a multiple
  // of three in turn, so each form of padding is met.
  for (size_t n = 0; n < all.size(); n += 7) {
    auto s = all.substr(0, n);
    EXPECT_EQ(Base64Decode(Base64Encode(s)).value(), s);
  }
}

TEST(Base32, StandardAlphabet) {
  // Five bytes fill a group of eight symbols; the sixth needs two more symbols and six "=".
  EXPECT_EQ(Base32Encode("foobar"), "MZXW6YTBOI======");
  EXPECT_EQ(Base32Encode("fooba"), "MZXW6YTB");
  EXPECT_EQ(Base32Encode("f"), "MY======");
  // 20 bytes are four full groups, so 32 symbols without padding. All bits clear select the first
  // symbol, all bits set the last.
  EXPECT_EQ(Base32Encode(std::string(20, '\0')), std::string(32, 'A'));
  EXPECT_EQ(Base32Encode(std::string(20, '\xff')), std::string(32, '7'));
}

}  // namespace
}  // namespace base
