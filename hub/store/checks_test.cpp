/*
 * Feeds tables of records through the sanitize step and then the validate step, and compares the
 * outcome with the error each row expects. A row with an empty error must pass. Rows that break
 * two rules at once pin down which check comes first. A last test fixes the wording of the errors.
 */
#include "hub/store/checks.h"

#include <gtest/gtest.h>

#include "hub/store/testing.h"
#include "platform/base/strings.h"

namespace hub::store {
namespace {

using namespace std::string_literals;
using store::ip4;

TEST(Network, SanitizeThenValidate) {
  struct Case {
    std::string name;
    Bytes network;
    base::Error want;  // none: passes
  };
  // The table is local to the test, so the error constants, defined in another source file, are
  // initialised before they are copied here. The 172 rows sit on both sides of each limit: second
  // bytes 15 and 32 fail, 16 and 31 pass.
  const Case kCases[] = {
      {" lab1 ", ip4(10, 1, 2, 0), {}},
      {"\u00a0lab1\u3000", ip4(10, 1, 2, 0), {}},
      {"abcdefghij012345", ip4(10, 1, 2, 0), {}},  // 16 bytes
      {"", ip4(10, 1, 2, 0), ErrInvalidNetName},
      {"   ", ip4(10, 1, 2, 0), ErrInvalidNetName},
      {"abcdefghij0123456", ip4(10, 1, 2, 0), ErrInvalidNetName},  // 17 bytes
      {"Lab1", ip4(10, 1, 2, 0), ErrInvalidNetName},
      {"lab-1", ip4(10, 1, 2, 0), ErrInvalidNetName},
      {"lab 1", ip4(10, 1, 2, 0), ErrInvalidNetName},
      {"läb", ip4(10, 1, 2, 0), ErrInvalidNetName},
      {"lab\xff", ip4(10, 1, 2, 0), ErrInvalidNetName},
      {"Lab1", "x"s, ErrInvalidNetName},  // the name is checked first
      {"lab1", ip4(10, 1, 2, 1), ErrInvalidIP},
      {"lab1", ip4(0, 1, 2, 0), ErrInvalidIP},
      {"lab1", "\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\x01\x02\x00"s, ErrInvalidIP},  // ::ffff:10.1.2.0
      {"lab1", ""s, ErrInvalidIP},
      {"lab1", std::nullopt, ErrInvalidIP},
      {"lab1", ip4(8, 8, 8, 0), ErrNonPrivateIP},
      {"lab1", ip4(172, 32, 0, 0), ErrNonPrivateIP},
      {"lab1", ip4(172, 15, 0, 0), ErrNonPrivateIP},
      {"lab1", ip4(192, 169, 0, 0), ErrNonPrivateIP},
      {"lab1", ip4(11, 0, 0, 0), ErrNonPrivateIP},
      {"lab1", ip4(172, 16, 5, 0), {}},
      {"lab1", ip4(172, 31, 5, 0), {}},
      {"lab1", ip4(192, 168, 7, 0), {}},
      {"lab1", ip4(10, 0, 0, 0), {}},
  };
  for (const auto& c : kCases) {
    // An absent address is spelled out so that a failing row can be told from one with an empty
    // address.
    SCOPED_TRACE(base::Quote(c.name) + " " + base::Quote(c.network.value_or("(absent)")));
    Network n{1, c.name, c.network};
    SanitizeNetwork(n);
    // Both sides rely on TrimSpace, so this shows only that it was applied. The rows with blanks
    // around lab1 prove the trimming itself, as any byte left over would fail validation.
    EXPECT_EQ(n.Name, base::TrimSpace(c.name));
    EXPECT_EQ(n.Network, c.network);  // the address is never rewritten
    auto r = ValidateNetwork(n);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      // ASSERT leaves the test here, because error() must not be read from a result that holds a
      // value.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.want);
    }
  }
}

TEST(Peer, SanitizeThenValidate) {
  struct Case {
    std::string name;
    Bytes publicIP;
    uint16_t port;
    base::Error want;
    // The port after sanitizing: 0 turns into 456, while 7 stays 7.
    uint16_t wantPort;
  };
  // Sixteen zero bytes pass because only the length of a peer's address is checked; lengths 3 and
  // 5 fail on either side of 4.
  const Case kCases[] = {
      {"a.b-c9", ip4(1, 2, 3, 4), 7, {}, 7},
      {"", ""s, 0, {}, 456},
      {" web1 ", std::string(16, '\0'), 0, {}, 456},
      {"web1", std::nullopt, 1, {}, 1},  // absent passes here; NOT NULL refuses it later
      {"web1", "\x01\x02\x03"s, 1, ErrInvalidIP, 1},
      {"web1", std::string(5, '\x01'), 1, ErrInvalidIP, 1},
      {"Web1", ip4(1, 2, 3, 4), 1, ErrInvalidPeerName, 1},
      {"web_1", ip4(1, 2, 3, 4), 1, ErrInvalidPeerName, 1},
      {"web 1", ip4(1, 2, 3, 4), 1, ErrInvalidPeerName, 1},
      {"wéb", ip4(1, 2, 3, 4), 1, ErrInvalidPeerName, 1},
      {"Web1", "\x01"s, 1, ErrInvalidIP, 1},  // the address is checked first
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(base::Quote(c.name));
    Peer p;
    p.Name = c.name;
    p.PublicIP = c.publicIP;
    p.Port = c.port;
    SanitizePeer(p);
    EXPECT_EQ(p.Name, base::TrimSpace(c.name));
    EXPECT_EQ(p.Port, c.wantPort);
    EXPECT_EQ(p.PublicIP, c.publicIP);
    auto r = ValidatePeer(p);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.want);
    }
  }
  // Without Sanitize, port 0 is refused.
  Peer p;
  // The missing address and empty name of a default peer both pass, leaving the port as the rule
  // that fails.
  EXPECT_EQ(ValidatePeer(p).error(), ErrInvalidPort);
}

// The tables compare error values, not their wording, so a changed text would show up only here.
TEST(Errors, Texts) {
  EXPECT_EQ(ErrInvalidIP.text(), "invalid IP");
  EXPECT_EQ(ErrNonPrivateIP.text(), "non-private IP");
  EXPECT_EQ(ErrInvalidPort.text(), "invalid port");
  EXPECT_EQ(ErrInvalidNetName.text(), "invalid network name");
  EXPECT_EQ(ErrInvalidPeerName.text(), "invalid peer name");
  EXPECT_EQ(ErrNoRows.text(), "sql: no rows in result set");
}

}  // namespace
}  // namespace hub::store
