/*
 * Exercises the hand-written statements on the fixture's database db_. Rows go in through the
 * record functions or raw SQL, and results are checked through the functions under test or through
 * one, whose SQL reads the tables directly. The rows are chosen so that a wrong order, a missing
 * condition or a stale tally changes the expected value.
 */
#include "hub/store/queries.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "hub/store/testing.h"

namespace hub::store {
namespace {

// Adds nothing to StoreTest; its name becomes the suite's.
class WrittenTest : public store::StoreTest {};

TEST_F(WrittenTest, SessionUpdatesIgnoreMissingRows) {
  ASSERT_TRUE(InsertSession(*db_, Session{"S", "C", false, 100, 100}).has_value());
  ASSERT_TRUE(UpdateSessionLastSeenAt(*db_, "S", 12345).has_value());
  ASSERT_TRUE(SetSessionSignedIn(*db_, "S").has_value());
  auto s = GetSession(*db_, "S");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->LastSeenAt, 12345);
  // Still the inserted value, so the updates touched only their own columns.
  EXPECT_EQ(s->CreatedAt, 100);
  EXPECT_TRUE(s->SignedIn);

  EXPECT_TRUE(UpdateSessionLastSeenAt(*db_, "missing").has_value());
  EXPECT_TRUE(SetSessionSignedIn(*db_, "missing").has_value());
  // Still one row: an update of a missing session must not create it.
  EXPECT_EQ(one("SELECT count(*) FROM sessions"), "1");

  // The wall-clock form writes a current time.
  ASSERT_TRUE(UpdateSessionLastSeenAt(*db_, "S").has_value());
  // A bound, since the clock moves. It lies far above the 12345 stored earlier, so passing shows
  // that the row was written again.
  EXPECT_GT(std::stoll(one("SELECT LastSeenAt FROM sessions")), 1733011200);
}

// Inserted out of order, with network 2 in between and both ends of the uint8_t range. Having 200
// after 7 shows a numeric order: as text "200" would come first, and as a signed byte it would be
// negative.
TEST_F(WrittenTest, PeerListAllIsOneNetworkByPeerIP) {
  for (auto [net, ip] : {std::pair{1, 200}, {2, 5}, {1, 0}, {1, 255}, {1, 7}}) {
    Peer p = peer(net, static_cast<uint8_t>(ip), "n" + std::to_string(net) + "-" + std::to_string(ip));
    ASSERT_TRUE(InsertPeer(*db_, p).has_value());
  }
  auto r = ListPeersOfNetwork(*db_, 1);
  ASSERT_TRUE(r.has_value());
  std::vector<int> ips;
  for (const auto& p : *r) {
    EXPECT_EQ(p.NetworkID, 1);
    ips.push_back(p.PeerIP);
  }
  EXPECT_EQ(ips, (std::vector<int>{0, 7, 200, 255}));
  auto none = ListPeersOfNetwork(*db_, 3);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(WrittenTest, SignOutAllButOneKeepsTheSessionsAndTheirTokens) {
  ASSERT_TRUE(InsertSession(*db_, Session{"A", "CA", true, 100, 100}).has_value());
  ASSERT_TRUE(InsertSession(*db_, Session{"B", "CB", false, 100, 100}).has_value());
  ASSERT_TRUE(InsertSession(*db_, Session{"C", "CC", true, 100, 100}).has_value());
  auto n = SignOutSessionsBut(*db_, "C");
  ASSERT_TRUE(n.has_value());
  // Only A counts: B was signed out already and C is the one kept.
  EXPECT_EQ(*n, 1);
  // Each group is ID, CSRF and flag run together: "ACA0" is session A, token CA, signed out. The
  // tokens must outlast the update.
  EXPECT_EQ(one("SELECT group_concat(SessionID || CSRF || SignedIn, ' ') FROM sessions ORDER BY SessionID"),
            "ACA0 BCB0 CCC1");
}

// The peer of network 2 goes in first but must come last, and 3 must precede 200, which an order
// by text would reverse.
TEST_F(WrittenTest, PeerListEveryIsByNetworkThenPeerIP) {
  for (auto [net, ip] : {std::pair{2, 1}, {1, 200}, {1, 3}}) {
    Peer p = peer(net, static_cast<uint8_t>(ip), "n" + std::to_string(net) + "-" + std::to_string(ip));
    ASSERT_TRUE(InsertPeer(*db_, p).has_value());
  }
  auto r = ListEveryPeer(*db_);
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> names;
  for (const auto& p : *r) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"n1-3", "n1-200", "n2-1"}));
}

// The counts and the largest Version that the triggers keep follow every
// kind of write, a registration, an upsert of a session and a delete of
// many rows among them, and the largest Version never goes back.
TEST_F(WrittenTest, TalliesFollowEveryWrite) {
  // Counts the tables' rows directly, as the truth that the tallies are compared with.
  auto counted = [&] {
    return one(
        "SELECT (SELECT count(*) FROM sessions) || ' ' || (SELECT count(*) FROM networks) || ' ' || "
        "(SELECT count(*) FROM peers) || ' ' || (SELECT count(*) FROM peers WHERE length(PubKey) > 0)");
  };
  auto tallied = [&] {
    auto c = GetCounts(*db_);
    EXPECT_TRUE(c.has_value());
    return c ? fmt::format("{} {} {} {}", c->Sessions, c->Networks, c->Peers, c->RegisteredPeers) : "";
  };
  // On an error -1 matches no step, since the expected values are all 0 or more.
  auto largest = [&] {
    auto v = GetLargestID(*db_);
    EXPECT_TRUE(v.has_value());
    return v.value_or(-1);
  };
  EXPECT_EQ(tallied(), "0 0 0 0");
  EXPECT_EQ(largest(), 0);
  // largest is the value expected after the step, given all the steps before it.
  struct Step {
    std::string sql;
    int64_t largest;
  };
  // The steps build on one another. The largest is first a NetworkID (9), then a Version (30, 40).
  // Lowering a Version to 10 or deleting its peer leaves 40, but network 100 counts only while it
  // is stored, so its deletion brings 100 back to 40. Meanwhile the registered peers go 1, 2, 1 as
  // PubKey is filled on one peer and emptied on the other.
  const Step steps[] = {
      {"INSERT INTO networks VALUES(5, 'a', x'0a000000'), (9, 'b', x'0a000100')", 9},
      {"INSERT INTO peers VALUES(5, 1, 20, 'k1', 'p1', x'', 1, 0, x'', x''), (5, 2, 30, 'k2', 'p2', x'', 1, 0, x'01', "
       "x'')",
       30},
      {"UPDATE peers SET PubKey = x'02', Version = 40 WHERE PeerIP = 1", 40},
      {"UPDATE peers SET PubKey = x'', Version = 10 WHERE PeerIP = 2", 40},
      {"UPDATE peers SET Name = Name || 'q'", 40},
      {"INSERT INTO sessions VALUES('S', 'C', 0, 1, 1), ('T', 'C', 0, 1, 1)", 40},
      {"INSERT INTO sessions VALUES('S', 'C', 1, 1, 1) ON CONFLICT(SessionID) DO UPDATE SET SignedIn = 1", 40},
      {"DELETE FROM sessions", 40},
      {"DELETE FROM peers WHERE PeerIP = 1", 40},
      {"INSERT INTO networks VALUES(100, 'c', x'0a000200')", 100},
      {"DELETE FROM networks WHERE NetworkID = 100", 40},
      {"DELETE FROM peers", 40},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.sql);
    // Stops the test on failure, as the later steps need this one's rows.
    ASSERT_TRUE(db_->Exec(s.sql).has_value());
    EXPECT_EQ(tallied(), counted());
    EXPECT_EQ(largest(), s.largest);
  }
  // Through the record functions too.
  ASSERT_TRUE(InsertSignedInSession(*db_, Session{"U", "C", true, 1, 1}).has_value());
  // The same ID again takes the update path of the upsert, so the session tally must stay 1.
  ASSERT_TRUE(InsertSignedInSession(*db_, Session{"U", "C", true, 1, 1}).has_value());
  Peer p = peer(5, 3, "p3");
  // A PubKey that is not empty makes the peer count as registered.
  p.PubKey = std::string("k");
  ASSERT_TRUE(InsertPeer(*db_, p).has_value());
  EXPECT_EQ(tallied(), counted());
  // Session U, networks 5 and 9 left from the steps, and the one new peer, which is registered.
  // The fixed text also catches an error that both counts would share.
  EXPECT_EQ(tallied(), "1 2 1 1");
}

TEST_F(WrittenTest, PeerGetByAPIKey) {
  Peer p = peer(1, 2, "web");
  p.APIKey = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  ASSERT_TRUE(InsertPeer(*db_, p).has_value());
  auto got = GetPeerByAPIKey(*db_, p.APIKey);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Name, "web");
  EXPECT_EQ(got->PeerIP, 2);
  // The lookup must be exact: a key in lower case, or the first 31 of its 32 characters, finds
  // nothing.
  for (std::string_view key : {"", "abcdefghijklmnopqrstuvwxyz234567", "ABCDEFGHIJKLMNOPQRSTUVWXYZ23456"}) {
    SCOPED_TRACE(key);
    auto r = GetPeerByAPIKey(*db_, key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrNoRows);
  }
}

}  // namespace
}  // namespace hub::store
