/*
 * Exercises the record functions against a real SQLite database: what gets stored, which errors
 * come back, and how lists and sequences end. Most tests write through the fixture's db_, read
 * back through the record functions, and use one to compare a single value of a raw query as text,
 * so that a mistake in reading cannot hide one in writing. Several tests keep a table of cases
 * whose lambdas make the call, and a loop runs them with the case name in the trace. The row-count
 * test opens its own database, because the normal tables do not let one statement touch two rows.
 */
#include "hub/store/rows.h"

#include <gtest/gtest.h>

#include <functional>

#include "hub/store/testing.h"

namespace hub::store {
namespace {

using namespace std::string_literals;
using store::ip4;

class GeneratedTest : public store::StoreTest {};

TEST_F(GeneratedTest, NetworkInsertCleansChecksAndStores) {
  Network n{7, " lab1 ", ip4(10, 1, 2, 0)};
  ASSERT_TRUE(InsertNetwork(*db_, n).has_value());
  // The caller's own record was trimmed, not just the stored copy.
  EXPECT_EQ(n.Name, "lab1");
  auto got = GetNetwork(*db_, 7);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->NetworkID, 7);
  EXPECT_EQ(got->Name, "lab1");
  EXPECT_EQ(got->Network, ip4(10, 1, 2, 0));

  // A refused record is already cleaned, and nothing is written.
  Network bad{8, " Lab2\t", ip4(10, 1, 3, 0)};
  // Trimming turns \" Lab2\\t\" into \"Lab2\", which is still refused, so the record shows the
  // cleaning without the insert.
  auto r = InsertNetwork(*db_, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrInvalidNetName);
  EXPECT_EQ(bad.Name, "Lab2");
  Peer p = peer(7, 1, "x");
  // Port 0 is replaced with 456 during cleaning, before the name is refused, so both changes are
  // visible in the refused record.
  p.Port = 0;
  p.Name = " Bad ";
  EXPECT_EQ(InsertPeer(*db_, p).error(), ErrInvalidPeerName);
  EXPECT_EQ(p.Port, 456);
  EXPECT_EQ(p.Name, "Bad");
  // Only the first network was written; neither refused record left a row.
  EXPECT_EQ(one("SELECT count(*) FROM networks"), "1");
  EXPECT_EQ(one("SELECT count(*) FROM peers"), "0");
}

TEST_F(GeneratedTest, ConstraintsReportSQLiteMessages) {
  Network n1{1, "one", ip4(10, 0, 1, 0)};
  ASSERT_TRUE(InsertNetwork(*db_, n1).has_value());
  // This peer has an empty name and takes place 1 of network 1; the cases below clash with it or
  // with the network above.
  Peer first = peer(1, 1, "");
  ASSERT_TRUE(InsertPeer(*db_, first).has_value());

  struct Case {
    const char* name;
    std::function<base::Result<void>()> write;
    std::string error;
  };
  // Each expected text names the columns of the constraint that failed. Name and APIKey stand
  // alone there, so a peer's name and API key are unique across networks, while its place is
  // unique as the pair of NetworkID and PeerIP.
  const Case kCases[] = {
      {"network name",
       [&] {
         // The number and the address are new, so only the name can clash.
         Network n{2, "one", ip4(10, 0, 2, 0)};
         return InsertNetwork(*db_, n);
       },
       "UNIQUE constraint failed: networks.Name"},
      {"network address",
       [&] {
         Network n{2, "two", ip4(10, 0, 1, 0)};
         return InsertNetwork(*db_, n);
       },
       "UNIQUE constraint failed: networks.Network"},
      {"network id",
       [&] {
         Network n{1, "two", ip4(10, 0, 2, 0)};
         return InsertNetwork(*db_, n);
       },
       "UNIQUE constraint failed: networks.NetworkID"},
      {"second empty peer name",
       [&] {
         // An empty string is an ordinary value to a unique index, unlike NULL, so a second
         // unnamed peer is refused.
         Peer p = peer(1, 2, "");
         // A key of its own leaves the name as the only clash.
         p.APIKey = "other";
         return InsertPeer(*db_, p);
       },
       "UNIQUE constraint failed: peers.Name"},
      {"api key",
       [&] {
         Peer p = peer(1, 2, "b");
         p.APIKey = first.APIKey;
         return InsertPeer(*db_, p);
       },
       "UNIQUE constraint failed: peers.APIKey"},
      {"same place",
       [&] {
         Peer p = peer(1, 1, "c");
         return InsertPeer(*db_, p);
       },
       "UNIQUE constraint failed: peers.NetworkID, peers.PeerIP"},
      {"absent key",
       [&] {
         Peer p = peer(1, 3, "d");
         // The record checks let an absent byte array through, and it is the column's NOT NULL
         // that refuses it.
         p.PubKey.reset();
         return InsertPeer(*db_, p);
       },
       "NOT NULL constraint failed: peers.PubKey"},
      {"absent public IP",
       [&] {
         Peer p = peer(1, 3, "d");
         p.PublicIP.reset();
         return InsertPeer(*db_, p);
       },
       "NOT NULL constraint failed: peers.PublicIP"},
      {"absent password", [&] { return InsertConfig(*db_, Config{1, std::nullopt}); },
       "NOT NULL constraint failed: config.Password"},
      {"absent sign key on full update",
       [&] {
         // The copy names an existing row, so the update matches it and fails on the constraint.
         // The error is returned before the row count is considered.
         Peer p = first;
         p.PubSignKey.reset();
         return UpdatePeerFull(*db_, p);
       },
       "NOT NULL constraint failed: peers.PubSignKey"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = c.write();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The failed writes left the tables as they were: one network and one peer.
  EXPECT_EQ(one("SELECT count(*) FROM networks"), "1");
  EXPECT_EQ(one("SELECT count(*) FROM peers"), "1");
}

TEST_F(GeneratedTest, EmptyBytesAreZeroLengthBlobs) {
  Peer p = peer(1, 9, "p");
  p.PublicIP = "";
  ASSERT_TRUE(InsertPeer(*db_, p).has_value());
  // typeof would give \"null\" for an absent value. Here each column adds \"blob\" and its length
  // 0, which makes \"blob0\" twice.
  EXPECT_EQ(one("SELECT typeof(PublicIP) || length(PublicIP) || typeof(PubKey) || length(PubKey) FROM peers"),
            "blob0blob0");
  auto got = GetPeer(*db_, 1, 9);
  ASSERT_TRUE(got.has_value());
  // Comparing with an empty string fails for nullopt, so this also proves that the value is
  // present.
  EXPECT_EQ(got->PublicIP, ""s);
  EXPECT_EQ(got->PubKey, ""s);
  EXPECT_EQ(got->PubSignKey, ""s);

  // The s suffix keeps both bytes; a plain literal would end at the leading zero byte and give an
  // empty string.
  p.PubKey = "\0k"s;
  p.PubSignKey = "";
  ASSERT_TRUE(UpdatePeerFull(*db_, p).has_value());
  got = GetPeer(*db_, 1, 9);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->PubKey, "\0k"s);
  EXPECT_EQ(one("SELECT typeof(PubSignKey) || length(PubSignKey) FROM peers"), "blob0");
}

// Takes a config, a session and a peer through a write and a read, so that a column bound or
// scanned out of order shows up as a wrong field.
TEST_F(GeneratedTest, RecordsRoundTrip) {
  ASSERT_TRUE(InsertConfig(*db_, Config{1, "hash"s}).has_value());
  ASSERT_TRUE(UpdateConfig(*db_, Config{1, "hash2"s}).has_value());
  auto c = GetConfig(*db_, 1);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Password, "hash2"s);

  // The two times differ by 100 seconds, so swapping their columns would be noticed.
  const Session s{"SID", "TOKEN", true, 1733011200, 1733011300};
  ASSERT_TRUE(InsertSession(*db_, s).has_value());
  auto gs = GetSession(*db_, "SID");
  ASSERT_TRUE(gs.has_value());
  EXPECT_EQ(gs->SessionID, "SID");
  EXPECT_EQ(gs->CSRF, "TOKEN");
  EXPECT_TRUE(gs->SignedIn);
  EXPECT_EQ(gs->CreatedAt, 1733011200);
  EXPECT_EQ(gs->LastSeenAt, 1733011300);

  // 255 is the largest PeerIP a uint8_t holds and 65535 the largest Port a uint16_t holds; both
  // must come back without wrapping.
  Peer p = peer(5, 255, "a.b-c");
  // Sixteen bytes is the longest form a public address takes.
  p.PublicIP = std::string(16, '\x01');
  p.Relay = true;
  p.Port = 65535;
  ASSERT_TRUE(InsertPeer(*db_, p).has_value());
  auto gp = GetPeer(*db_, 5, 255);
  ASSERT_TRUE(gp.has_value());
  EXPECT_EQ(gp->PeerIP, 255);
  EXPECT_EQ(gp->Port, 65535);
  EXPECT_TRUE(gp->Relay);
  EXPECT_EQ(gp->PublicIP, p.PublicIP);
  EXPECT_EQ(gp->APIKey, p.APIKey);
}

TEST_F(GeneratedTest, PeerUpdateLeavesKeysAlone) {
  Peer p = peer(1, 2, "before");
  ASSERT_TRUE(InsertPeer(*db_, p).has_value());
  // The keys are first stored through the full update, so that there is something for the plain
  // update to leave alone.
  Peer reg = p;
  reg.PubKey = "enc"s;
  reg.PubSignKey = "sign"s;
  ASSERT_TRUE(UpdatePeerFull(*db_, reg).has_value());

  Peer edit = p;  // as a console form would carry it: no keys, other API key
  edit.Version = 2;
  edit.Name = "after";
  edit.PublicIP = "";
  // Becomes 456 during cleaning, which is the port expected below.
  edit.Port = 0;
  edit.Relay = true;
  edit.APIKey = "ignored";
  // Absent keys would break NOT NULL if the plain update bound them, so its success already shows
  // that it does not.
  edit.PubKey.reset();
  edit.PubSignKey.reset();
  ASSERT_TRUE(UpdatePeer(*db_, edit).has_value());
  auto got = GetPeer(*db_, 1, 2);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Version, 2);
  EXPECT_EQ(got->Name, "after");
  EXPECT_EQ(got->PublicIP, ""s);
  EXPECT_EQ(got->Port, 456);
  EXPECT_TRUE(got->Relay);
  // The API key from the insert is still there, not \"ignored\".
  EXPECT_EQ(got->APIKey, p.APIKey);
  EXPECT_EQ(got->PubKey, "enc"s);
  EXPECT_EQ(got->PubSignKey, "sign"s);
}

TEST_F(GeneratedTest, MissingRowsGiveTheNoRowsError) {
  struct Case {
    const char* name;
    std::function<base::Error()> call;
  };
  // Brings results of different types down to one error type. A success becomes an empty error,
  // which does not equal ErrNoRows and so fails the case.
  auto err = [](const auto& r) { return r ? base::Error() : r.error(); };
  const Case kCases[] = {
      {"GetConfig", [&] { return err(GetConfig(*db_, 1)); }},
      {"UpdateConfig", [&] { return err(UpdateConfig(*db_, Config{1, "h"s})); }},
      {"GetSession", [&] { return err(GetSession(*db_, "nope")); }},
      {"DeleteSession", [&] { return err(DeleteSession(*db_, "nope")); }},
      {"GetNetwork", [&] { return err(GetNetwork(*db_, 1)); }},
      {"DeleteNetwork", [&] { return err(DeleteNetwork(*db_, 1)); }},
      {"GetPeer", [&] { return err(GetPeer(*db_, 1, 1)); }},
      {"UpdatePeer",
       [&] {
         // The record passes the checks, so it is the count of zero touched rows that gives the
         // error.
         Peer p = peer(1, 1, "a");
         return err(UpdatePeer(*db_, p));
       }},
      {"UpdatePeerFull",
       [&] {
         Peer p = peer(1, 1, "a");
         return err(UpdatePeerFull(*db_, p));
       }},
      {"DeletePeer", [&] { return err(DeletePeer(*db_, 1, 1)); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), ErrNoRows);
  }
  // An update of a missing peer does not insert it.
  EXPECT_EQ(one("SELECT count(*) FROM peers"), "0");
  EXPECT_EQ(ErrNoRows, sqliteutil::ErrNoRows);
}

TEST_F(GeneratedTest, DeletesRemoveOneRow) {
  Network n{1, "n", ip4(192, 168, 1, 0)};
  ASSERT_TRUE(InsertNetwork(*db_, n).has_value());
  Peer p = peer(1, 1, "a");
  ASSERT_TRUE(InsertPeer(*db_, p).has_value());
  ASSERT_TRUE(InsertSession(*db_, Session{"S", "C", false, 1, 1}).has_value());
  EXPECT_TRUE(DeleteNetwork(*db_, 1).has_value());  // its peers stay
  EXPECT_TRUE(DeletePeer(*db_, 1, 1).has_value());
  EXPECT_TRUE(DeleteSession(*db_, "S").has_value());
  // Counts cannot be negative, so a sum of 0 means that all three tables are empty.
  EXPECT_EQ(one("SELECT (SELECT count(*) FROM networks) + (SELECT count(*) FROM peers) + "
                "(SELECT count(*) FROM sessions)"),
            "0");
}

TEST(RowCount, MoreThanOneRowIsImpossible) {
  // A store whose tables lack their keys, so that one statement can touch
  // two rows.
  sqliteutil::TestDir dir;
  // Open gives a result that holds a pointer, hence the double dereference below.
  auto opened = sqliteutil::DB::Open(dir.path("db.sqlite3"));
  ASSERT_TRUE(opened.has_value());
  auto& db = **opened;
  // The tables have just the columns that the statements name, with no UNIQUE or NOT NULL, and
  // each starts with two rows that the same key matches.
  ASSERT_TRUE(db.Exec("CREATE TABLE config(ConfigID, Password);"
                      "CREATE TABLE sessions(SessionID);"
                      "CREATE TABLE networks(NetworkID);"
                      "CREATE TABLE peers(NetworkID, PeerIP, Version, Name, PublicIP, Port, Relay);"
                      "INSERT INTO config VALUES(1, 'a'), (1, 'b');"
                      "INSERT INTO sessions VALUES('s'), ('s');"
                      "INSERT INTO networks VALUES(1), (1);"
                      "INSERT INTO peers VALUES(1, 1, 1, 'n', '', 1, 0), (1, 1, 1, 'n', '', 1, 0);")
                  .has_value());
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* panic;
  };
  const Case kCases[] = {
      {"UpdateConfig", [&] { (void)UpdateConfig(db, Config{1, "h"s}); }, "multiple rows updated"},
      {"UpdatePeer",
       [&] {
         // The remaining fields keep their defaults. PublicIP is therefore absent and bound as
         // NULL, which this table accepts, so the update gets as far as the row count.
         Peer p;
         p.NetworkID = 1;
         p.PeerIP = 1;
         (void)UpdatePeer(db, p);
       },
       "multiple rows updated"},
      {"DeleteSession", [&] { (void)DeleteSession(db, "s"); }, "multiple rows deleted"},
      {"DeleteNetwork", [&] { (void)DeleteNetwork(db, 1); }, "multiple rows deleted"},
      {"DeletePeer", [&] { (void)DeletePeer(db, 1, 1); }, "multiple rows deleted"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // Reached only when the call returns normally, which would mean that two touched rows went
      // unnoticed.
      ADD_FAILURE() << "no panic";
    } catch (const base::PanicError& e) {
      EXPECT_STREQ(e.what(), c.panic);
    }
  }
}

// Lists the columns in scanning order and ends with a space, so that a WHERE or ORDER BY can be
// appended directly.
constexpr std::string_view kPeerColumns =
    "SELECT NetworkID,PeerIP,Version,APIKey,Name,PublicIP,Port,Relay,PubKey,PubSignKey FROM peers ";

TEST_F(GeneratedTest, ListsStopAtTheFirstBadRow) {
  // Inserted out of order, so that the ascending result below comes from ORDER BY and not from the
  // order of insertion.
  for (uint8_t ip : {3, 1, 2}) {
    Peer p = peer(1, ip, "p" + std::to_string(ip));
    ASSERT_TRUE(InsertPeer(*db_, p).has_value());
  }
  auto all = ListPeers(*db_, std::string(kPeerColumns) + "WHERE NetworkID=? ORDER BY PeerIP", {1});
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].PeerIP, 1);
  EXPECT_EQ((*all)[2].PeerIP, 3);

  struct Case {
    const char* name;
    std::string query;
    std::string error;
  };
  // The cases fail at three stages. In the first, PeerIP 2 is read as 300, above the 255 that a
  // uint8_t holds, so scanning fails. In the second, abs of the smallest 64-bit integer has no
  // positive counterpart, so SQLite fails while stepping to row 2. In the third, the query never
  // starts.
  const Case kCases[] = {
      {"second row unreadable",
       "SELECT NetworkID, CASE PeerIP WHEN 2 THEN 300 ELSE PeerIP END AS PeerIP, Version, APIKey, Name, PublicIP, "
       "Port, Relay, PubKey, PubSignKey FROM peers ORDER BY PeerIP",
       "sql: Scan error on column index 1, name \"PeerIP\": converting 300 to uint8: value out of range"},
      {"cursor fails on the second row",
       "SELECT NetworkID, PeerIP, CASE PeerIP WHEN 2 THEN abs(-9223372036854775807 - 1) ELSE 1 END, APIKey, Name, "
       "PublicIP, Port, Relay, PubKey, PubSignKey FROM peers ORDER BY NetworkID, PeerIP",  // key order: no sorting
                                                                                           // first
       "integer overflow"},
      {"query fails", "SELECT * FROM nope", "no such table: nope"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = ListPeers(*db_, c.query);
    // Row 1 is readable in the first two cases, yet the caller gets no partial list, only the
    // error.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
  }
  // A cursor left open would keep its connection from being idle, and the two numbers would
  // differ.
  EXPECT_EQ(db_->stats().open, db_->stats().idle);  // every cursor closed
}

TEST_F(GeneratedTest, IterateYieldsUntilTheConsumerStops) {
  for (uint8_t ip = 1; ip <= 4; ip++) {
    Peer p = peer(1, ip, "p" + std::to_string(ip));
    ASSERT_TRUE(InsertPeer(*db_, p).has_value());
  }
  std::vector<int> seen;
  {
    // A named sequence in its own block: the break below leaves its cursor open, and the end of
    // the block destroys it before the connections are counted.
    auto seq = IteratePeers(*db_, std::string(kPeerColumns) + "ORDER BY PeerIP");
    for (auto& [p, err] : seq) {
      ASSERT_FALSE(err);
      // The loop variables refer to the sequence's single item, which the next step overwrites, so
      // the value is copied out.
      seen.push_back(p.PeerIP);
      if (p.PeerIP == 2) break;
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  }
  EXPECT_EQ(db_->stats().open, db_->stats().idle);

  // A failing cursor ends with one item carrying its error.
  seen.clear();
  std::vector<std::string> errors;
  // The third row raises the overflow, so peer 4 is never reached. The temporary sequence lives
  // until the loop ends.
  for (auto& [p, err] : IteratePeers(*db_,
                                     "SELECT NetworkID, PeerIP, CASE PeerIP WHEN 3 THEN abs(-9223372036854775807 - 1) "
                                     "ELSE 1 END, APIKey, Name, PublicIP, Port, Relay, PubKey, PubSignKey "
                                     "FROM peers ORDER BY NetworkID, PeerIP")) {
    seen.push_back(p.PeerIP);
    errors.push_back(err.text());
  }
  // The 0 is the PeerIP of the default record that comes with the error; it is not a stored peer.
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(errors, (std::vector<std::string>{"", "", "integer overflow"}));

  // So does a query that fails at once.
  int items = 0;
  for (auto& [n, err] : IterateNetworks(*db_, "SELECT nope")) {
    EXPECT_EQ(err.text(), "no such column: nope");
    // The record beside the error is a default one, so a loop has to look at the error before it
    // uses the record.
    EXPECT_EQ(n.NetworkID, 0);
    items++;
  }
  // Without this count the test would also pass if the loop body never ran.
  EXPECT_EQ(items, 1);
}

TEST_F(GeneratedTest, NetworkListKeepsTheQueryOrder) {
  // The names sort in the reverse order of the numbers, so a list in number or insertion order
  // would fail.
  for (auto [id, name] : {std::pair{1, "b"}, {2, "ab"}, {3, "a"}, {4, "0net"}}) {
    // The number is also the second address byte, which keeps the addresses unique.
    Network n{id, name, ip4(10, id, 0, 0)};
    ASSERT_TRUE(InsertNetwork(*db_, n).has_value());
  }
  auto r = ListNetworks(*db_, "SELECT NetworkID,Name,Network FROM networks ORDER BY Name ASC");
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> names;
  for (const auto& n : *r) names.push_back(n.Name);
  // A digit sorts before letters and \"a\" before the longer \"ab\".
  EXPECT_EQ(names, (std::vector<std::string>{"0net", "a", "ab", "b"}));
  // No match gives an empty list and no error, unlike a Get, which gives ErrNoRows.
  auto none = ListNetworks(*db_, "SELECT NetworkID,Name,Network FROM networks WHERE NetworkID=?", {99});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace hub::store
