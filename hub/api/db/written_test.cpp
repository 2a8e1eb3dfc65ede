/*
 * Runs the statements on a migrated SQLite store and reads the effect back through the record
 * functions or plain SQL. Every test gets a fixture of its own, so its counts and IDs start fresh.
 * Peers are inserted without rows for their networks.
 */
#include "hub/api/db/written.h"

#include <gtest/gtest.h>

#include "hub/api/db/testing.h"

namespace db {
namespace {

class WrittenTest : public dbtest::StoreTest {};

// CreatedAt still being 100 shows that the update touches LastSeenAt alone.
TEST_F(WrittenTest, SessionUpdatesIgnoreMissingRows) {
  ASSERT_TRUE(Session_Insert(*db_, Session{"S", "C", false, 100, 100}).has_value());
  ASSERT_TRUE(Session_UpdateLastSeenAt(*db_, "S", 12345).has_value());
  ASSERT_TRUE(Session_SetSignedIn(*db_, "S").has_value());
  auto s = Session_Get(*db_, "S");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->LastSeenAt, 12345);
  EXPECT_EQ(s->CreatedAt, 100);
  EXPECT_TRUE(s->SignedIn);

  EXPECT_TRUE(Session_UpdateLastSeenAt(*db_, "missing").has_value());
  EXPECT_TRUE(Session_SetSignedIn(*db_, "missing").has_value());
  // Still one row: updating a missing session must not create it.
  EXPECT_EQ(one("SELECT count(*) FROM sessions"), "1");

  // The wall-clock form writes a current time.
  ASSERT_TRUE(Session_UpdateLastSeenAt(*db_, "S").has_value());
  // A real clock allows only a lower bound; the 12345 written earlier would fail it, so the second
  // update must have taken effect.
  EXPECT_GT(std::stoll(one("SELECT LastSeenAt FROM sessions")), 1733011200);
}

TEST_F(WrittenTest, PeerListAllIsOneNetworkByPeerIP) {
  // Inserted out of order, with both ends of the byte range and one peer of another network that
  // must not show up.
  for (auto [net, ip] : {std::pair{1, 200}, {2, 5}, {1, 0}, {1, 255}, {1, 7}}) {
    Peer p = peer(net, static_cast<uint8_t>(ip), "n" + std::to_string(net) + "-" + std::to_string(ip));
    ASSERT_TRUE(Peer_Insert(*db_, p).has_value());
  }
  auto r = Peer_ListAll(*db_, 1);
  ASSERT_TRUE(r.has_value());
  std::vector<int> ips;
  for (const auto& p : *r) {
    EXPECT_EQ(p.NetworkID, 1);
    ips.push_back(p.PeerIP);
  }
  EXPECT_EQ(ips, (std::vector<int>{0, 7, 200, 255}));
  auto none = Peer_ListAll(*db_, 3);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(WrittenTest, SignOutAllButOneKeepsTheSessionsAndTheirTokens) {
  ASSERT_TRUE(Session_Insert(*db_, Session{"A", "CA", true, 100, 100}).has_value());
  ASSERT_TRUE(Session_Insert(*db_, Session{"B", "CB", false, 100, 100}).has_value());
  ASSERT_TRUE(Session_Insert(*db_, Session{"C", "CC", true, 100, 100}).has_value());
  auto n = Session_SignOutAllBut(*db_, "C");
  ASSERT_TRUE(n.has_value());
  // Only A changes: B was already signed out and C is the one kept.
  EXPECT_EQ(*n, 1);
  // Each group joins SessionID, CSRF and SignedIn, so "ACA0" is session A with token CA, now
  // signed out.
  EXPECT_EQ(one("SELECT group_concat(SessionID || CSRF || SignedIn, ' ') FROM sessions ORDER BY SessionID"),
            "ACA0 BCB0 CCC1");
}

TEST_F(WrittenTest, PeerListEveryIsByNetworkThenPeerIP) {
  // Ordering by PeerIP alone would put n2-1 first, and ordering by name would put n1-200 before
  // n1-3.
  for (auto [net, ip] : {std::pair{2, 1}, {1, 200}, {1, 3}}) {
    Peer p = peer(net, static_cast<uint8_t>(ip), "n" + std::to_string(net) + "-" + std::to_string(ip));
    ASSERT_TRUE(Peer_Insert(*db_, p).has_value());
  }
  auto r = Peer_ListEvery(*db_);
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> names;
  for (const auto& p : *r) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"n1-3", "n1-200", "n2-1"}));
}

TEST_F(WrittenTest, PeerGetByAPIKey) {
  Peer p = peer(1, 2, "web");
  p.APIKey = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  ASSERT_TRUE(Peer_Insert(*db_, p).has_value());
  auto got = Peer_GetByAPIKey(*db_, p.APIKey);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Name, "web");
  EXPECT_EQ(got->PeerIP, 2);
  // Near misses: no key, the right letters in lower case, and the key one character short. The
  // match must be exact.
  for (std::string_view key : {"", "abcdefghijklmnopqrstuvwxyz234567", "ABCDEFGHIJKLMNOPQRSTUVWXYZ23456"}) {
    SCOPED_TRACE(key);
    auto r = Peer_GetByAPIKey(*db_, key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrNoRows);
  }
}

}  // namespace
}  // namespace db
