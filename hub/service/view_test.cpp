// The peers' view of the store through the service: what each write drops,
// answers that are never older than a write that has returned (the
// service's own and another connection's, with readers filling the view
// meanwhile), and the bound on what it holds.
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "hub/service/service.h"
#include "lib/sqliteutil/changes.h"
#include "lib/sqliteutil/test_dir.h"
#include "platform/base/log.h"

namespace hub::service {
namespace {

using namespace std::string_literals;

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::StdLog().SetOutput([](std::string_view) {});
  }
  void TearDown() override { base::StdLog().SetOutput({}); }

  std::unique_ptr<Service> start(uint64_t viewBytes = View::kDefaultBytes) {
    auto a = Service::New(path_, viewBytes);
    EXPECT_TRUE(a.has_value()) << a.error().text();
    return a ? std::move(*a) : nullptr;
  }
  // Networks of peers each, every peer registered; their stored peers by
  // network.
  static std::vector<std::vector<store::Peer>> make(Service& a, int networks, int peers) {
    std::vector<std::vector<store::Peer>> out;
    for (int n = 0; n < networks; n++) {
      store::Network net{0, fmt::format("n{}", n), std::string{10, 9, static_cast<char>(n), 0}};
      EXPECT_TRUE(a.CreateNetwork(net));
      out.emplace_back();
      for (int i = 1; i <= peers; i++) {
        store::Peer p{net.NetworkID,
                      static_cast<uint8_t>(i),
                      0,
                      "",
                      fmt::format("p{}-{}", n, i),
                      i % 2 ? std::string("\xc0\x00\x02\x07", 4) : std::string(),
                      static_cast<uint16_t>(1000 + i),
                      i % 2 == 1,
                      {},
                      {}};
        EXPECT_TRUE(a.CreateNewPeer(p));
        EXPECT_TRUE(a.InitPeer(p, wire::PeerInitArgs{"enc"s + std::to_string(i), "sign"s}));
        out.back().push_back(p);
      }
    }
    return out;
  }
  // The state of the network as a read of the store writes it now.
  static std::string fresh(Service& a, int64_t networkID) {
    std::string text;
    wire::StateWriter w(text);
    EXPECT_TRUE(a.WriteNetworkState(networkID, w));
    w.Finish();
    return text;
  }

  sqliteutil::TestDir dir_;
  std::string path_ = dir_.path("db.sqlite3");
};

// After each kind of write, the network it changed and the peer it
// changed are read from the store, everything else comes from the view,
// and every answer is the store's.
TEST_F(ViewTest, AWriteDropsOnlyWhatItChanges) {
  auto a = start();
  ASSERT_NE(a, nullptr);
  auto peers = make(*a, 3, 2);
  const auto& counts = a->GetStateCounters();
  // Reads every state and every peer; gives how many came from the store.
  auto readAll = [&] {
    uint64_t before = counts.fromStore.load();
    for (const auto& net : peers) {
      auto s = a->GetNetworkState(net[0].NetworkID);
      EXPECT_TRUE(s);
      if (s) {
        EXPECT_EQ((*s)->body, fresh(*a, net[0].NetworkID));
      }
      for (const auto& p : net) {
        auto got = a->GetPeerByAPIKey(p.APIKey);
        auto want = a->GetPeer(p.NetworkID, p.PeerIP);
        EXPECT_TRUE(got && want);
        if (got && want) {
          EXPECT_EQ(std::tie(got->NetworkID, got->PeerIP, got->Version, got->APIKey, got->Name, got->PublicIP,
                             got->Port, got->Relay, got->PubKey, got->PubSignKey),
                    std::tie(want->NetworkID, want->PeerIP, want->Version, want->APIKey, want->Name, want->PublicIP,
                             want->Port, want->Relay, want->PubKey, want->PubSignKey));
        }
      }
    }
    return counts.fromStore.load() - before;
  };
  readAll();
  EXPECT_EQ(readAll(), 0u) << "all from the view";

  struct Case {
    std::string name;
    std::function<void()> write;
    uint64_t fromStore;  // the state, and the peer when it is still there
  };
  const Case cases[] = {
      {"a registration", [&] { ASSERT_TRUE(a->InitPeer(peers[0][0], wire::PeerInitArgs{"new"s, "s"s})); }, 2},
      {"an edit", [&] { ASSERT_TRUE(a->UpdatePeer(peers[1][1])); }, 2},
      {"a new API key",
       [&] {
         std::string old = peers[2][0].APIKey;
         auto rotated = a->RotatePeerKey(peers[2][0].NetworkID, peers[2][0].PeerIP);
         ASSERT_TRUE(rotated);
         peers[2][0] = *rotated;
         auto gone = a->GetPeerByAPIKey(old);
         ASSERT_FALSE(gone) << "the old key finds no peer";
         EXPECT_EQ(gone.error(), store::ErrNoRows);
       },
       2},
      {"a deletion",
       [&] {
         ASSERT_TRUE(a->DeletePeer(peers[0][1].NetworkID, peers[0][1].PeerIP));
         auto gone = a->GetPeerByAPIKey(peers[0][1].APIKey);
         ASSERT_FALSE(gone);
         EXPECT_EQ(gone.error(), store::ErrNoRows);
         peers[0].pop_back();
       },
       1},
      {"a new peer",
       [&] {
         store::Peer p{peers[1][0].NetworkID, 9, 0, "", "p-new", std::string(), 1, false, {}, {}};
         ASSERT_TRUE(a->CreateNewPeer(p));
         peers[1].push_back(p);
       },
       2},
      {"a new network",
       [&] {
         store::Network n{0, "other", std::string{10, 9, 99, 0}};
         ASSERT_TRUE(a->CreateNetwork(n));
       },
       0},
      {"a session and the password",
       [&] {
         ASSERT_TRUE(a->GetSession(""));
         ASSERT_TRUE(a->UpdateConfig(a->GetConfig()));
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    EXPECT_EQ(readAll(), c.fromStore);
    EXPECT_EQ(readAll(), 0u) << "kept again";
  }

  // Another connection's commit: everything from the store.
  auto other = sqliteutil::DB::Open(path_);
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Exec("UPDATE peers SET Port = 7"));
  EXPECT_EQ(readAll(), 3u + 6u);
}

// The Version in a state text or a peer: the largest one it holds.
int64_t largestVersion(std::string_view text) {
  int64_t best = -1;
  constexpr std::string_view kField = "\"Version\":";
  for (size_t at = text.find(kField); at != std::string_view::npos; at = text.find(kField, at + 1)) {
    int64_t v = 0;
    const char* start = text.data() + at + kField.size();
    std::from_chars(start, text.data() + text.size(), v);
    best = std::max(best, v);
  }
  return best;
}

// Writers of one peer each (the service's own, and another connection on
// the file), and readers that fill the view meanwhile: a read that starts
// after a write has returned sees it, in the state and in the peer.
TEST_F(ViewTest, NoAnswerIsOlderThanAWriteThatReturned) {
  auto a = start();
  ASSERT_NE(a, nullptr);
  auto peers = make(*a, 2, 1);
  const store::Peer mine = peers[0][0], theirs = peers[1][0];
  auto other = sqliteutil::DB::Open(path_ + "?_journal=WAL");
  ASSERT_TRUE(other);

  // The Version of the last write of each that has returned.
  std::atomic<int64_t> mineDone = mine.Version, theirsDone = theirs.Version;
  std::atomic<bool> stop = false;
  std::atomic<int> stale = 0, reads = 0, failures = 0;
  std::thread own([&] {
    store::Peer p = mine;
    for (int k = 0; k < 300; k++) {
      if (!a->InitPeer(p, wire::PeerInitArgs{"k"s + std::to_string(k), "s"s})) failures++;
      mineDone = p.Version;
    }
  });
  std::thread foreign([&] {
    for (int k = 0; k < 300; k++) {
      int64_t v = 0;
      auto done = sqliteutil::WithTx(
          **other,
          [&](sqliteutil::TX& tx) -> base::Result<void> {
            if (auto ok = tx.Exec("UPDATE peers SET Version = Version + 1 WHERE NetworkID = ?", {theirs.NetworkID});
                !ok) {
              return base::Fail(ok.error());
            }
            return tx.QueryRow("SELECT Version FROM peers WHERE NetworkID = ?", {theirs.NetworkID}).Scan(v);
          },
          sqliteutil::TxKind::kImmediate);
      if (!done) failures++;
      else theirsDone = v;
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&, t] {
      while (!stop) {
        for (const store::Peer* p : {&mine, &theirs}) {
          const int64_t floor = (p == &mine ? mineDone : theirsDone).load();
          if (t % 2 == 0) {
            auto s = a->GetNetworkState(p->NetworkID);
            if (!s) failures++;
            else if (largestVersion((*s)->body) < floor) stale++;
          } else {
            auto got = a->GetPeerByAPIKey(p->APIKey);
            if (!got) failures++;
            else if (got->Version < floor) stale++;
          }
          reads++;
        }
      }
    });
  }
  own.join();
  foreign.join();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(stale.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_GT(a->GetStateCounters().fromView.load(), 0u) << "the readers filled the view";
}

// The rules of keeping, one step at a time on a view of its own: what a
// read saw is refused when a write of its entry began before the keeping
// and ended after the ticket or is still under way, or when another
// connection committed since the ticket; it is kept otherwise, and a write
// drops what it names and nothing else.
TEST_F(ViewTest, WhatAReadSawIsKeptOnlyWhileExact) {
  auto db = sqliteutil::DB::Open(path_ + "?_journal=WAL");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t(x)"));
  auto changes = sqliteutil::Changes::Open(**db);
  ASSERT_TRUE(changes);
  View view(**changes);
  auto state = std::make_shared<const State>(State{"{}\n", StateTag("{}\n")});
  auto ticket = [&] {
    auto t = view.Check();
    EXPECT_TRUE(t);
    return t.value_or(View::Ticket{});
  };
  auto held = [&](int64_t n) { return view.Check() && view.Network(n) != nullptr; };
  store::Peer peer{1, 7, 1, "key", "p", std::string(), 1, false, std::string("k"), std::string("s")};

  auto t = ticket();
  {
    auto w = view.Writing({1}, {Place{1, 7}});
  }
  view.KeepNetwork(1, state, t);
  view.KeepPeer(peer, t);
  view.KeepNetwork(2, state, t);
  EXPECT_FALSE(held(1)) << "a write that ended after the ticket";
  EXPECT_FALSE(view.Peer("key")) << "a write of its place that ended after the ticket";
  EXPECT_TRUE(held(2)) << "another network";

  {
    auto w = view.Writing({1}, {Place{1, 7}});
    view.KeepNetwork(1, state, ticket());
    view.KeepPeer(peer, ticket());
    EXPECT_FALSE(held(1)) << "a write under way";
    EXPECT_FALSE(view.Peer("key"));
  }
  t = ticket();
  view.KeepNetwork(1, state, t);
  view.KeepPeer(peer, t);
  EXPECT_TRUE(held(1)) << "a ticket after the write ended";
  EXPECT_TRUE(view.Peer("key"));

  {
    auto w = view.Writing({3}, {Place{3, 7}});
  }
  EXPECT_TRUE(held(1) && held(2) && view.Peer("key")) << "a write of others drops nothing here";
  {
    auto w = view.Writing({1}, {});
  }
  EXPECT_FALSE(held(1)) << "a write of the network drops its state";
  EXPECT_TRUE(view.Peer("key")) << "and not its peers";
  {
    auto w = view.Writing({}, {Place{1, 7}});
  }
  EXPECT_FALSE(view.Peer("key")) << "a write of the place drops its peer";

  t = ticket();
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES(1)"));
  view.KeepNetwork(4, state, t);
  EXPECT_FALSE(held(4)) << "another connection committed since the ticket";
  EXPECT_FALSE(held(2)) << "and everything went";
  t = ticket();
  ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES(1)"));
  ASSERT_TRUE(view.Check()) << "another request saw that commit first";
  view.KeepNetwork(4, state, t);
  EXPECT_FALSE(held(4)) << "a commit since the ticket that a later request saw first";
  t = ticket();
  ASSERT_TRUE((*changes)->Exec("INSERT INTO t VALUES(2)"));
  view.KeepNetwork(4, state, t);
  EXPECT_TRUE(held(4)) << "a commit on the change watch's connection is no change";
}

// A small bound: what the view holds stays under it, what was dropped for
// room is counted, a set of networks in steady use stays, and every answer
// is still the store's.
TEST_F(ViewTest, HoldsAtMostItsBoundAndKeepsWhatIsUsed) {
  constexpr uint64_t kBound = 24 * 1024;  // about ten states of one peer with their peers
  auto a = start(kBound);
  ASSERT_NE(a, nullptr);
  auto peers = make(*a, 30, 1);
  const auto& counts = a->GetStateCounters();
  auto fetch = [&](const store::Peer& p) {
    auto got = a->GetPeerByAPIKey(p.APIKey);
    EXPECT_TRUE(got);
    auto s = a->GetNetworkState(p.NetworkID);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->body, fresh(*a, p.NetworkID));
  };
  for (const auto& net : peers) fetch(net[0]);
  EXPECT_LE(a->GetViewStats().bytes, kBound);
  EXPECT_GT(a->GetViewStats().evictions, 0u);
  EXPECT_GT(a->GetViewStats().states, 0u);

  // Three hot networks, asked for between every cold one.
  uint64_t hotFromView = 0, hotReads = 0;
  for (int round = 0; round < 60; round++) {
    for (int h = 0; h < 3; h++) {
      uint64_t before = counts.fromView.load();
      fetch(peers[h][0]);
      if (round > 0) {
        hotFromView += counts.fromView.load() - before;
        hotReads += 2;
      }
    }
    fetch(peers[3 + round % 27][0]);
    EXPECT_LE(a->GetViewStats().bytes, kBound);
  }
  EXPECT_GE(hotFromView * 10, hotReads * 9) << hotFromView << " of " << hotReads;

  // A smaller bound drops what no longer fits at once.
  a->SetViewLimit(kBound / 4);
  EXPECT_LE(a->GetViewStats().bytes, kBound / 4);
  for (const auto& net : peers) fetch(net[0]);
}

}  // namespace
}  // namespace hub::service
