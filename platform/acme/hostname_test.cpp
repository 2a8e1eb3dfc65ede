/*
 * Runs NormalizeHost over a table of names and over names at the length limit. An empty expected
 * value stands for rejection, which works because a successful result is never empty.
 */
#include "platform/acme/hostname.h"

#include <gtest/gtest.h>

#include <string>

namespace acme {
namespace {

TEST(NormalizeHost, Table) {
  struct Case {
    std::string in;
    std::string want;  // empty: invalid
  };
  // The explicit length 9 in the last row keeps the NUL and what follows it; a plain literal would
  // stop at "hub".
  const Case cases[] = {
      {"hub.test", "hub.test"},
      {"Hub.Test", "hub.test"},
      {"HUB.TEST", "hub.test"},
      {"hub.test.", "hub.test"},
      {"bücher.example", "xn--bcher-kva.example"},
      {"BÜCHER.example", "xn--bcher-kva.example"},
      {"Bu\u0308cher.example", "xn--bcher-kva.example"},  // decomposed ü
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"XN--BCHER-KVA.example", "xn--bcher-kva.example"},
      {"\uff28\uff35\uff22\uff0e\uff54\uff45\uff53\uff54", "hub.test"},  // full-width, ideographic dot
      {"straße.de", "xn--strae-oqa.de"},                                 // non-transitional
      {"a-b.c0", "a-b.c0"},
      {"localhost", "localhost"},
      {std::string(63, 'a') + ".test", std::string(63, 'a') + ".test"},
      {"", ""},
      {".", ""},
      {"hub.test..", ""},
      {"a..b", ""},
      {".hub.test", ""},
      {"ex ample.com", ""},
      {"a_b.example", ""},
      {"hub.test:443", ""},
      {"[::1]", ""},
      {"-bad.test", ""},
      {"xn--zz.test", ""},
      {std::string(64, 'a') + ".test", ""},
      {"\xff.test", ""},
      {std::string("hub\0.test", 9), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizeHost(c.in);
    if (c.want.empty()) {
      // The message is evaluated only when the expectation fails, and then got does hold a value
      // to print.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(NormalizeHost, LongNames) {
  std::string label(63, 'a');
  // Three labels of 63, three dots and 61 more characters make 189 + 3 + 61 = 253.
  std::string name = label + "." + label + "." + label + "." + std::string(61, 'b');  // 253 characters
  ASSERT_EQ(name.size(), 253u);
  EXPECT_TRUE(NormalizeHost(name).has_value());
  EXPECT_TRUE(NormalizeHost(name + ".").has_value());
  // The extra letter makes the last label 62 long, which is allowed, so only the total of 254 can
  // cause the rejection.
  EXPECT_FALSE(NormalizeHost(name + "b").has_value());
}

}  // namespace
}  // namespace acme
