/*
 * Checks the bcrypt functions against known hashes, against fresh hashes and against input they
 * must refuse. Refusals are compared with the exact Error constants, so a wrong password, an
 * unusable password, a damaged hash and a bad cost stay distinguishable to callers. Most hashing
 * is done at cost 4 or 5, since each step of cost doubles the work.
 */
#include "platform/base/bcrypt.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

using namespace std::string_literals;

// The hash of "U*U" at cost 5; the malformed values further down are cut from it or vary it.
constexpr std::string_view kUU = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";

TEST(Bcrypt, PublishedVectorsMatchAndNearMissesDoNot) {
  struct Case {
    std::string password;
    std::string hash;
  };
  const Case kCases[] = {
      {"U*U", std::string(kUU)},
      {"U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"},
      {"U*U*U", "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a"},
      {"", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy"},
      // The same hash under the other version prefixes.
      {"U*U", "$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
      {"U*U", "$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.hash);
    EXPECT_TRUE(BcryptCompare(c.hash, c.password).has_value());
    // One more byte stays far below the 72-byte limit, so the result is a mismatch and not a
    // refusal.
    auto wrong = BcryptCompare(c.hash, c.password + "x");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), ErrBcryptMismatch);
  }
}

TEST(Bcrypt, HashHasTheStoredFormAndFreshSalt) {
  auto a = BcryptHash("correct horse", kBcryptDefaultCost);
  auto b = BcryptHash("correct horse", kBcryptDefaultCost);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(a->size(), 60u);
  EXPECT_TRUE(a->starts_with("$2a$10$")) << *a;
  EXPECT_TRUE(BcryptValidHash(*a));
  EXPECT_NE(*a, *b);  // 16 random salt bytes each
  EXPECT_TRUE(BcryptCompare(*a, "correct horse").has_value());
  EXPECT_TRUE(BcryptCompare(*b, "correct horse").has_value());
  // Differs from the password in the case of its last letter alone.
  EXPECT_EQ(BcryptCompare(*a, "correct horsE").error(), ErrBcryptMismatch);
}

TEST(Bcrypt, PasswordsBcryptWouldCutAreRefused) {
  // 72 bytes is the longest password accepted; 73 is refused below.
  const std::string b72(72, 'x');
  auto h72 = BcryptHash(b72, kBcryptMinCost);
  ASSERT_TRUE(h72.has_value()) << h72.error().text();
  EXPECT_TRUE(BcryptCompare(*h72, b72).has_value());

  // Each password is refused, by hashing and by comparing against the hash
  // of the prefix that a cutting implementation would have used instead.
  struct Case {
    std::string password;
    std::string prefix;
    Error want;
  };
  // The s suffix keeps the bytes after the NUL: "ab\0cd"s has 5 bytes, whereas a plain literal
  // would become the string "ab".
  const Case kCases[] = {
      {std::string(73, 'x'), b72, ErrBcryptPasswordTooLong},
      {std::string(100, 'x'), b72, ErrBcryptPasswordTooLong},
      {"ab\0cd"s, "ab", ErrBcryptPasswordHasNUL},
      {"\0"s, "", ErrBcryptPasswordHasNUL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.password.size());
    auto h = BcryptHash(c.password, kBcryptMinCost);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error(), c.want);
    auto prefixHash = BcryptHash(c.prefix, kBcryptMinCost);
    ASSERT_TRUE(prefixHash.has_value());
    // If the password were cut, this would succeed: "ab\0cd" would be read as "ab", whose hash
    // this is.
    auto r = BcryptCompare(*prefixHash, c.password);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_EQ(ErrBcryptPasswordTooLong.text(), "bcrypt: password length exceeds 72 bytes");
}

TEST(Bcrypt, StoredValuesThatAreNoHashAreRecognised) {
  // One defect per entry: length 59 and 61, an unknown version letter, costs 3 and 32 just outside
  // 4 to 31, a one-digit cost that moves the '$' after it off index 6, a '!' outside the alphabet,
  // and another scheme's prefix.
  const std::string kBad[] = {
      "",
      "nothash",
      std::string(kUU.substr(0, 59)),
      std::string(kUU) + ".",
      "$2x$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
      "$2a$03$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
      "$2a$32$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
      "$2a$5$CCCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
      "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOe!",
      "$1$05$CCCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
  };
  for (const auto& hash : kBad) {
    SCOPED_TRACE(hash);
    EXPECT_FALSE(BcryptValidHash(hash));
    // A damaged stored value must give ErrBcryptInvalidHash rather than a mismatch, so that it is
    // not taken for a mistyped password.
    auto r = BcryptCompare(hash, "U*U");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrBcryptInvalidHash);
  }
}

TEST(Bcrypt, CostOutsideTheRangeIsRefused) {
  // 3 and 32 are the nearest values on either side of the range.
  for (int cost : {-1, 0, 3, 32}) {
    SCOPED_TRACE(cost);
    auto h = BcryptHash("pw", cost);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error(), ErrBcryptInvalidCost);
  }
  auto h = BcryptHash("pw", kBcryptMinCost);
  ASSERT_TRUE(h.has_value());
  // The cost is written with two digits, so 4 becomes "04" and the hash keeps its 60 bytes.
  EXPECT_TRUE(h->starts_with("$2a$04$"));
}

}  // namespace
}  // namespace base
