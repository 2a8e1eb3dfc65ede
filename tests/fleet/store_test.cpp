// The store's records on PostgreSQL beside SQLite: the same records back,
// the same error texts, migrations applied once by hubs that start
// together, identifiers unique and increasing across hubs, and a database
// that cannot be reached named as such at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "hub/store/pg_backend.h"
#include "hub/store/sqlite_backend.h"
#include "hub/store/store.h"
#include "lib/pgutil/errors.h"
#include "lib/pgutil/testing/cluster.h"
#include "lib/sqlcore/migrate.h"
#include "lib/sqliteutil/test_dir.h"

namespace hub::store {
namespace {

using namespace std::chrono_literals;
using pgutil::testing::Cluster;

class PgStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = Cluster::Start();
    ASSERT_TRUE(c) << c.error().text();
    cluster_ = std::move(*c).release();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  // A new empty database of the cluster, and its URL.
  static std::string freshDatabase() {
    static std::atomic<int> n{0};
    std::string name = fmt::format("store{}", ++n);
    auto ok = cluster_->CreateDatabase(name);
    EXPECT_TRUE(ok) << ok.error().text();
    return cluster_->Url(name);
  }

  static std::unique_ptr<Backend> postgres() {
    auto b = PgBackend::Open(freshDatabase());
    EXPECT_TRUE(b) << b.error().text();
    return b ? std::move(*b) : nullptr;
  }
  std::unique_ptr<Backend> sqlite() {
    auto b = SqliteBackend::Open(dir_.path("db.sqlite3"), migrations);
    EXPECT_TRUE(b) << b.error().text();
    return b ? std::move(*b) : nullptr;
  }

  static Cluster* cluster_;
  sqliteutil::TestDir dir_;
};

Cluster* PgStoreTest::cluster_ = nullptr;

// What a step of the script below gave: its error text, or "ok".
std::string outcome(const base::Result<void>& r) { return r ? "ok" : r.error().text(); }

// One script of record writes and reads, run on each backend: the records
// read back and every error text are the same.
TEST_F(PgStoreTest, RecordsAndErrorsReadAsOnSQLite) {
  std::vector<std::vector<std::string>> seen;
  for (auto& backend : {sqlite(), postgres()}) {
    ASSERT_TRUE(backend);
    TX& tx = backend->Reads();
    std::vector<std::string> got;
    Network a{1, "alpha", std::string{10, 0, 1, 0}};
    Network sameName{2, "alpha", std::string{10, 0, 2, 0}};
    Network sameAddress{3, "beta", std::string{10, 0, 1, 0}};
    got.push_back(outcome(InsertNetwork(tx, a)));
    got.push_back(outcome(InsertNetwork(tx, sameName)));
    got.push_back(outcome(InsertNetwork(tx, sameAddress)));
    Peer p{1,
           7,
           42,
           "KEY7",
           "seven",
           std::string("\x7f\0\0\x01", 4),
           51820,
           true,
           std::string(),
           std::string("\0\xff", 2)};
    got.push_back(outcome(InsertPeer(tx, p)));
    Peer samePlace = p;
    samePlace.APIKey = "KEY8";
    samePlace.Name = "eight";
    got.push_back(outcome(InsertPeer(tx, samePlace)));
    Peer sameKey = p;
    sameKey.PeerIP = 8;
    sameKey.Name = "eight";
    got.push_back(outcome(InsertPeer(tx, sameKey)));
    Peer noKey = samePlace;
    noKey.PeerIP = 9;
    noKey.PubKey = std::nullopt;
    got.push_back(outcome(InsertPeer(tx, noKey)));
    auto missing = GetNetwork(tx, 99);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ErrNoRows);  // the one value, on either database
    got.push_back(missing.error().text());
    auto back = GetPeerByAPIKey(tx, "KEY7");
    ASSERT_TRUE(back) << back.error().text();
    got.push_back(fmt::format("{} {} {} {} {} {} {} {} {}", back->NetworkID, back->PeerIP, back->Version, back->Name,
                              back->PublicIP->size(), back->Port, back->Relay, back->PubKey->size(),
                              back->PubSignKey->size()));
    EXPECT_EQ(back->PublicIP, p.PublicIP);
    EXPECT_EQ(back->PubSignKey, p.PubSignKey);
    auto counts = GetCounts(tx);
    ASSERT_TRUE(counts) << counts.error().text();
    got.push_back(fmt::format("{} {} {}", counts->Networks, counts->Peers, counts->RegisteredPeers));
    Session s{"S1", "C1", false, 5, 6};
    got.push_back(outcome(InsertSession(tx, s)));
    got.push_back(outcome(InsertSignedInSession(tx, s)));
    auto signedIn = GetSession(tx, "S1");
    ASSERT_TRUE(signedIn) << signedIn.error().text();
    got.push_back(fmt::format("signed in {}", signedIn->SignedIn));
    auto out = SignOutSessionsBut(tx, "other");
    ASSERT_TRUE(out) << out.error().text();
    got.push_back(fmt::format("signed out {}", *out));
    // Last-seen times: the later one stays, and they go with their peer.
    got.push_back(outcome(PutLastSeen(tx, {1, 7, 100})));
    got.push_back(outcome(PutLastSeen(tx, {1, 7, 50})));
    got.push_back(outcome(PutLastSeen(tx, {1, 9, 50})));  // no such peer: nothing stored
    auto seenRows = ListLastSeen(tx);
    ASSERT_TRUE(seenRows) << seenRows.error().text();
    for (const auto& r : *seenRows) got.push_back(fmt::format("seen {} {} {}", r.NetworkID, r.PeerIP, r.SeenAt));
    got.push_back(outcome(DeletePeer(tx, 1, 7)));
    auto afterDelete = ListLastSeen(tx);
    ASSERT_TRUE(afterDelete) << afterDelete.error().text();
    got.push_back(fmt::format("seen after the delete: {}", afterDelete->size()));
    seen.push_back(got);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1], (std::vector<std::string>{
                         "ok",
                         "UNIQUE constraint failed: networks.Name",
                         "UNIQUE constraint failed: networks.Network",
                         "ok",
                         "UNIQUE constraint failed: peers.NetworkID, peers.PeerIP",
                         "UNIQUE constraint failed: peers.APIKey",
                         "NOT NULL constraint failed: peers.PubKey",
                         "sql: no rows in result set",
                         "1 7 42 seven 4 51820 true 0 2",
                         "1 1 0",
                         "ok",
                         "ok",
                         "signed in true",
                         "signed out 1",
                         "ok",
                         "ok",
                         "ok",
                         "seen 1 7 100",
                         "ok",
                         "seen after the delete: 0",
                     }));
}

// Hubs that start at once on a new database: every one opens it, and the
// migrations are recorded once each.
TEST_F(PgStoreTest, HubsStartingTogetherMigrateOnce) {
  std::string url = freshDatabase();
  constexpr int kHubs = 4;
  std::vector<std::string> results(kHubs);
  std::vector<std::thread> threads;
  for (int i = 0; i < kHubs; i++) {
    threads.emplace_back([&, i] {
      auto b = PgBackend::Open(url);
      results[i] = b ? "ok" : b.error().text();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "ok");
  auto b = PgBackend::Open(url);
  ASSERT_TRUE(b) << b.error().text();
  int64_t applied = 0, distinct = 0;
  auto ok = (*b)->Reads().QueryRow("SELECT count(*), count(DISTINCT filename) FROM migrations").Scan(applied, distinct);
  ASSERT_TRUE(ok) << ok.error().text();
  auto files = sqlcore::ListMigrations(pg_migrations);
  ASSERT_TRUE(files);
  EXPECT_EQ(applied, static_cast<int64_t>(files->entries.size()));
  EXPECT_EQ(distinct, applied);
}

// Two hubs drawing identifiers at once: all different, each hub's in
// increasing order, and one drawn after another was given is larger,
// whichever hub drew them.
TEST_F(PgStoreTest, IdentifiersAreUniqueAndIncreasingAcrossHubs) {
  std::string url = freshDatabase();
  auto a = PgBackend::Open(url);
  auto b = PgBackend::Open(url);
  ASSERT_TRUE(a && b);
  std::vector<int64_t> alternating;
  for (int i = 0; i < 200; i++) {
    auto id = (i % 2 ? *a : *b)->NextID();
    ASSERT_TRUE(id) << id.error().text();
    alternating.push_back(*id);
  }
  EXPECT_TRUE(std::is_sorted(alternating.begin(), alternating.end()));
  EXPECT_EQ(std::adjacent_find(alternating.begin(), alternating.end()), alternating.end());
  // In the identifiers' shape: the database's seconds in the high bits.
  EXPECT_NEAR(static_cast<double>(alternating.front() >> 26), static_cast<double>(std::time(nullptr)), 120);

  constexpr int kThreads = 8, kEach = 250;
  std::vector<std::vector<int64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      Backend& hub = t % 2 ? **a : **b;
      for (int i = 0; i < kEach; i++) {
        auto id = hub.NextID();
        if (!id) {
          ADD_FAILURE() << id.error().text();
          return;
        }
        drawn[t].push_back(*id);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (const auto& d : drawn) {
    EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
    all.insert(d.begin(), d.end());
    ASSERT_FALSE(d.empty());
    EXPECT_GT(d.front(), alternating.back());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

// The text of a statement's marks, as PostgreSQL reads them.
TEST(NumberMarksTest, MarksOutsideQuotesAreNumbered) {
  struct Case {
    std::string_view sql, want;
  } cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"UPDATE t SET a=?,b=? WHERE c=?", "UPDATE t SET a=$1,b=$2 WHERE c=$3"},
      {"SELECT '?' , ? , \"odd?\"", "SELECT '?' , $1 , \"odd?\""},
      {"SELECT 'it''s?', ?", "SELECT 'it''s?', $1"},
  };
  for (const auto& c : cases) EXPECT_EQ(NumberMarks(c.sql), c.want) << c.sql;
}

// A database that cannot be reached is said to be so, at once (the hub
// answers 503 for it), not after a hang.
TEST(PgStoreUnreachableTest, OpeningAClosedPortIsUnavailable) {
  auto port = pgutil::testing::FreePort();
  ASSERT_TRUE(port) << port.error().text();
  auto b = PgBackend::Open(fmt::format("postgresql://postgres@127.0.0.1:{}/hub?connect_timeout=2", *port));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "database unavailable");
  EXPECT_TRUE(base::Is(b.error(), pgutil::ErrUnavailable));
}

}  // namespace
}  // namespace hub::store
