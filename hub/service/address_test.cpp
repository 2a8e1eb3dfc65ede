/*
 * Checks both directions between address text and address bytes, where an address is a string of 4
 * bytes for IPv4, 16 for IPv6, or empty for none. Two tables drive ParseAddress, one of texts with
 * the bytes they give and one of texts with their exact error, and a third drives FormatAddress.
 * The last test formats generated addresses and parses the text again, so the two functions must
 * also agree beyond the tables.
 */
#include "hub/service/address.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/base/strings.h"

namespace hub::service {
namespace {

// Bytes from a list of numbers, for readable tables.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

// The 16 bytes of eight 16-bit groups.
std::string groups(std::initializer_list<int> list) {
  std::string out;
  for (int g : list) {
    // High byte first, as in an address on the wire: 0x0a01 gives 0x0a and 0x01, so the groups
    // 0x0a01, 0x0203 hold the bytes of 10.1.2.3.
    out += static_cast<char>(g >> 8);
    out += static_cast<char>(g & 0xff);
  }
  return out;
}

TEST(StringToIP, Accepted) {
  const std::pair<std::string, std::string> kCases[] = {
      {"", ""},
      {"  \t\n", ""},
      {"\u3000\u00a0", ""},
      {" 10.51.50.0 ", bytes({10, 51, 50, 0})},
      {"0.0.0.0", bytes({0, 0, 0, 0})},
      {"255.255.255.255", bytes({255, 255, 255, 255})},
      {"\u20281.2.3.4\u2029", bytes({1, 2, 3, 4})},
      {"::", groups({0, 0, 0, 0, 0, 0, 0, 0})},
      {"::1", groups({0, 0, 0, 0, 0, 0, 0, 1})},
      {"1::", groups({1, 0, 0, 0, 0, 0, 0, 0})},
      {"2001:DB8::1:0:0:1", groups({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1})},
      {"1:2:3:4:5:6:7:8", groups({1, 2, 3, 4, 5, 6, 7, 8})},
      {"0001:00ff:FFFF::", groups({1, 0xff, 0xffff, 0, 0, 0, 0, 0})},
      {"1:2:3:4:5:6::8", groups({1, 2, 3, 4, 5, 6, 0, 8})},
      {"fe80::1%eth0", groups({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
      {"fe80::1%%", groups({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
      {"::%1", groups({0, 0, 0, 0, 0, 0, 0, 0})},
      {"::ffff:10.1.2.3", groups({0, 0, 0, 0, 0, 0xffff, 0x0a01, 0x0203})},
      {"::ffff:10.1.2.3%lo", groups({0, 0, 0, 0, 0, 0xffff, 0x0a01, 0x0203})},
      {"::1.2.3.4", groups({0, 0, 0, 0, 0, 0, 0x0102, 0x0304})},
      {"1:2:3:4:5:6:1.2.3.4", groups({1, 2, 3, 4, 5, 6, 0x0102, 0x0304})},
      {"1::6:7:1.2.3.4", groups({1, 0, 0, 0, 6, 7, 0x0102, 0x0304})},
  };
  for (const auto& [in, want] : kCases) {
    SCOPED_TRACE(base::Quote(in));
    auto got = ParseAddress(in);
    // An ASSERT ends the whole test at the first text refused, since *got would have no value to
    // compare; the error is read only when the check fails.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want);
  }
}

TEST(StringToIP, Refused) {
  // The text inside ParseAddr(...) is the input after trimming, so " 1234 " is reported as "1234".
  // An (at ...) part holds the rest of the input from where parsing stopped: 1..2.3 stops at its
  // second dot and shows .2.3. Messages are compared whole, so a change of wording, or of which
  // check comes first, fails here.
  const std::pair<std::string, std::string> kCases[] = {
      {"abc", "ParseAddr(\"abc\"): unable to parse IP"},
      {" 1234 ", "ParseAddr(\"1234\"): unable to parse IP"},
      {"%eth0", "ParseAddr(\"%eth0\"): missing IPv6 address"},
      {"10.051.50.0", "ParseAddr(\"10.051.50.0\"): IPv4 field has octet with leading zero"},
      {"1.2.3.00", "ParseAddr(\"1.2.3.00\"): IPv4 field has octet with leading zero"},
      {"1.2.3.256", "ParseAddr(\"1.2.3.256\"): IPv4 field has value >255"},
      {"1.2.3.9999999999", "ParseAddr(\"1.2.3.9999999999\"): IPv4 field has value >255"},
      {".1.2.3", "ParseAddr(\".1.2.3\"): IPv4 field must have at least one digit (at \".1.2.3\")"},
      {"1.2.3.", "ParseAddr(\"1.2.3.\"): IPv4 field must have at least one digit (at \".\")"},
      {"1..2.3", "ParseAddr(\"1..2.3\"): IPv4 field must have at least one digit (at \".2.3\")"},
      {"1.2.3.4.5", "ParseAddr(\"1.2.3.4.5\"): IPv4 address too long"},
      {"1.2.3", "ParseAddr(\"1.2.3\"): IPv4 address too short"},
      {"1.2.3.4:80", "ParseAddr(\"1.2.3.4:80\"): unexpected character (at \":80\")"},
      {"1.2.3.4/24", "ParseAddr(\"1.2.3.4/24\"): unexpected character (at \"/24\")"},
      {"1.2.3.4%eth0", "ParseAddr(\"1.2.3.4%eth0\"): unexpected character (at \"%eth0\")"},
      {"1.2.3.4 5", "ParseAddr(\"1.2.3.4 5\"): unexpected character (at \" 5\")"},
      {"1.2.3.\t4", "ParseAddr(\"1.2.3.\\t4\"): unexpected character (at \"\\t4\")"},
      {"fe80::1%", "ParseAddr(\"fe80::1%\"): zone must be a non-empty string"},
      {"12345::", "ParseAddr(\"12345::\"): each group must have 4 or less digits (at \"12345::\")"},
      {"1:00000::", "ParseAddr(\"1:00000::\"): each group must have 4 or less digits (at \"00000::\")"},
      {"[::1]", "ParseAddr(\"[::1]\"): each colon-separated field must have at least one digit (at \"[::1]\")"},
      {"[::1]:80",
       "ParseAddr(\"[::1]:80\"): each colon-separated field must have at least one digit (at \"[::1]:80\")"},
      {":1", "ParseAddr(\":1\"): each colon-separated field must have at least one digit (at \":1\")"},
      {"1:::2", "ParseAddr(\"1:::2\"): each colon-separated field must have at least one digit (at \":2\")"},
      {"1::g", "ParseAddr(\"1::g\"): each colon-separated field must have at least one digit (at \"g\")"},
      {"1:2x", "ParseAddr(\"1:2x\"): unexpected character, want colon (at \"x\")"},
      {"::1/64", "ParseAddr(\"::1/64\"): unexpected character, want colon (at \"/64\")"},
      {"1:2:", "ParseAddr(\"1:2:\"): colon must be followed by more characters (at \":\")"},
      {"1::2::3", "ParseAddr(\"1::2::3\"): multiple :: in address (at \":3\")"},
      {"1:2:3.4.5.6",
       "ParseAddr(\"1:2:3.4.5.6\"): embedded IPv4 address must replace the final 2 fields of the address "
       "(at \"3.4.5.6\")"},
      {"1:2:3:4:5:6:7:1.2.3.4",
       "ParseAddr(\"1:2:3:4:5:6:7:1.2.3.4\"): embedded IPv4 address must replace the final 2 fields of the "
       "address (at \"1.2.3.4\")"},
      {"1:2:3:4:5:6:7::1.2.3.4",
       "ParseAddr(\"1:2:3:4:5:6:7::1.2.3.4\"): too many hex fields to fit an embedded IPv4 at the end of the "
       "address (at \"1.2.3.4\")"},
      {"1:2:3:4:5:6:7:8:9", "ParseAddr(\"1:2:3:4:5:6:7:8:9\"): trailing garbage after address (at \"9\")"},
      {"1:2:3:4:5:6:7:8:9:a", "ParseAddr(\"1:2:3:4:5:6:7:8:9:a\"): trailing garbage after address (at \"9:a\")"},
      {"1:2:3:4:5:6:7:8::", "ParseAddr(\"1:2:3:4:5:6:7:8::\"): the :: must expand to at least one field of zeros"},
      {"1:2:3:4", "ParseAddr(\"1:2:3:4\"): address string too short"},
      {"1:2:3:4:5:6:7", "ParseAddr(\"1:2:3:4:5:6:7\"): address string too short"},
      {"1:2:3:4::5:6:7:8", "ParseAddr(\"1:2:3:4::5:6:7:8\"): the :: must expand to at least one field of zeros"},
      // An IPv4 part inside IPv6 fails for the IPv4 reasons.
      {"::ffff:1.2.3.04", "ParseAddr(\"::ffff:1.2.3.04\"): IPv4 field has octet with leading zero"},
      {"::ffff:1.2.3", "ParseAddr(\"::ffff:1.2.3\"): IPv4 address too short"},
      {"::1.2.3.4x", "ParseAddr(\"::1.2.3.4x\"): unexpected character (at \"x\")"},
      {"::1.2.3.4%", "ParseAddr(\"::1.2.3.4%\"): zone must be a non-empty string"},
      {"::1..3.4", "ParseAddr(\"::1..3.4\"): IPv4 field must have at least one digit (at \".3.4\")"},
  };
  for (const auto& [in, want] : kCases) {
    SCOPED_TRACE(base::Quote(in));
    auto got = ParseAddress(in);
    ASSERT_FALSE(got) << base::Quote(*got);
    EXPECT_EQ(got.error().text(), want);
  }
}

TEST(IPBytesToString, Table) {
  const std::pair<std::string, std::string> kCases[] = {
      {bytes({10, 51, 50, 0}), "10.51.50.0"},
      {bytes({0, 0, 0, 0}), "0.0.0.0"},
      {bytes({255, 1, 20, 100}), "255.1.20.100"},
      {groups({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {groups({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {groups({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {groups({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {groups({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3"},
      {groups({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
      {groups({0, 1, 0, 1, 0, 1, 0, 1}), "0:1:0:1:0:1:0:1"},
      {groups({0xABCD, 0xEF01, 0x23, 0x4567, 0x89, 0xa, 0xb00, 0xc}), "abcd:ef01:23:4567:89:a:b00:c"},
      {groups({0, 0, 0, 0, 0, 0xffff, 0x0a01, 0x0203}), "::ffff:10.1.2.3"},
      {groups({0, 0, 0, 0, 0, 0xffff, 0, 0}), "::ffff:0.0.0.0"},
      {groups({0, 0, 0, 0, 0xffff, 0, 0, 0}), "::ffff:0:0:0"},
      {groups({0, 0, 0, 0, 1, 0xffff, 0x0a01, 0x0203}), "::1:ffff:a01:203"},
      {groups({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), "::102:304"},
      {"", ""},
      {bytes({1, 2, 3}), ""},
      {bytes({1, 2, 3, 4, 5}), ""},
      {std::string(15, '\0'), ""},
      {std::string(17, '\0'), ""},
  };
  for (const auto& [in, want] : kCases) {
    // The expected text names the case because the input is binary; the five cases that want empty
    // text share an empty trace.
    SCOPED_TRACE(want);
    EXPECT_EQ(FormatAddress(in), want);
  }
}

TEST(AddressText, BytesRoundTripThroughText) {
  // A fixed seed repeats the same values on each run, so a failure can be reproduced.
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<int> byte(0, 255), coin(0, 1), mode(0, 3);
  std::vector<std::string> values;
  for (int n = 0; n < 2000; ++n) {
    std::string b4;
    for (int i = 0; i < 4; ++i) b4 += static_cast<char>(byte(rng));
    values.push_back(b4);

    std::string b16;
    // mode is 0 to 3, so the default branch takes two values of four, about half of the 16-byte
    // addresses.
    switch (mode(rng)) {
      case 0:  // any bytes
        for (int i = 0; i < 16; ++i) b16 += static_cast<char>(byte(rng));
        break;
      case 1:  // IPv4-mapped
        // The zeros are made by count, as a literal would end at its first zero byte. These
        // addresses are written with a dotted tail, which the parser must turn back into the last
        // two groups.
        b16 = std::string(10, '\0') + "\xff\xff" + b4;
        break;
      default:  // many zero groups, so runs of every length and place
        for (int g = 0; g < 8; ++g) {
          // Two coins make a group zero about three times in four; plain random bytes would hardly
          // ever give a run of zero groups.
          bool zero = coin(rng) || coin(rng);
          b16 += static_cast<char>(zero ? 0 : byte(rng));
          b16 += static_cast<char>(zero ? 0 : byte(rng));
        }
    }
    values.push_back(b16);
  }
  for (const std::string& b : values) {
    std::string text = FormatAddress(b);
    // Only this direction can be exact: text may change on its way through bytes, as
    // 2001:DB8::1:0:0:1 comes back in lower case.
    auto back = ParseAddress(text);
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    ASSERT_EQ(*back, b) << text;
  }
}

}  // namespace
}  // namespace hub::service
