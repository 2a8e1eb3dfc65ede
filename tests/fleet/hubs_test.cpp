// Hub processes sharing one PostgreSQL database: one password made by hubs
// that start together, writes through either hub (and beside both, as psql
// would write) read back by both, a killed hub leaving the other serving
// with nothing lost, and a database that went away answered with 503 and
// Retry-After rather than a wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <utility>

#include <sys/wait.h>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/pgutil/db.h"
#include "lib/pgutil/testing/cluster.h"
#include "platform/base/encoding.h"
#include "tests/support/client.h"
#include "tests/support/fixture.h"
#include "tests/support/hub.h"

namespace hubtest {
namespace {

using namespace std::chrono_literals;
using pgutil::testing::Cluster;

constexpr std::string_view kKeys = R"({"EncPubKey":"AAEC","PubSignKey":"AwQF"})";

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Cluster::Start();
    ASSERT_TRUE(c) << c.error().text();
    cluster_ = std::move(*c);
    ASSERT_TRUE(cluster_->CreateDatabase("hub"));
    url_ = cluster_->Url("hub");
  }

  // Two hubs on the database, started at once.
  void startBoth() {
    std::vector<base::Result<std::unique_ptr<Hub>>> started;
    for (int i = 0; i < 2; i++) started.emplace_back(base::Fail("not started"));
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; i++) {
      threads.emplace_back([&, i] { started[i] = Hub::Start({.root = "", .database_url = url_}); });
    }
    for (auto& t : threads) t.join();
    for (auto& s : started) {
      ASSERT_TRUE(s) << s.error().text();
      hubs_.push_back(std::move(*s));
    }
  }

  static Response fetch(const Hub& hub, const hub::store::Peer& p) {
    return Client(hub.port()).Get("/peer/fetch-state/", {AuthHeader(p.APIKey)});
  }
  static Response init(const Hub& hub, const hub::store::Peer& p) {
    return Client(hub.port()).Post("/peer/init/", std::string(kKeys), "application/json", {AuthHeader(p.APIKey)});
  }

  std::unique_ptr<Cluster> cluster_;
  std::string url_;
  std::vector<std::unique_ptr<Hub>> hubs_;
};

// Hubs that start together on a new database make one admin password, and
// a browser signs in on either with it.
TEST_F(FleetTest, HubsStartingTogetherShareOnePassword) {
  startBoth();
  ASSERT_EQ(hubs_.size(), 2u);
  const std::string a = hubs_[0]->password(), b = hubs_[1]->password();
  EXPECT_TRUE(a.empty() != b.empty()) << "passwords logged: \"" << a << "\" and \"" << b << "\"";
  const std::string password = a.empty() ? b : a;
  for (auto& hub : hubs_) {
    Browser admin(hub->port());
    EXPECT_EQ(admin.SignIn(password).status, 303);
  }
}

// A registration through one hub, an edit through the other and a write
// beside both (as with psql): each hub's next fetch gives the new state,
// byte for byte the same on both.
TEST_F(FleetTest, EveryHubAnswersEveryWrite) {
  startBoth();
  ASSERT_EQ(hubs_.size(), 2u);
  auto service = hubs_[0]->openAPI();
  Fixture f = MakeNetwork(*service, "shared", 2);
  const auto& [p1, p2] = std::pair(f.peers[0], f.peers[1]);

  // Both hubs' answers once they agree and hold mark: the writing hub's
  // at once (checked by RandomWritesReachBothHubs), the other's within
  // the feed's bound, waited for here generously.
  auto same = [&](std::string_view step, std::string_view mark) {
    SCOPED_TRACE(step);
    Response fromA, fromB;
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      fromA = fetch(*hubs_[0], p2);
      fromB = fetch(*hubs_[1], p2);
      if (fromA.status == 200 && fromA.body == fromB.body && fromA.body.find(mark) != std::string::npos) break;
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(fromA.status, 200) << fromA.body;
    EXPECT_EQ(fromB.status, 200) << fromB.body;
    EXPECT_EQ(fromA.body, fromB.body);
    EXPECT_EQ(fromA.header("ETag"), fromB.header("ETag"));
    return fromA.body;
  };
  std::string before = same("before", "");
  auto registered = init(*hubs_[0], p1);
  ASSERT_EQ(registered.status, 200) << registered.body;
  std::string afterInit = same("after a registration through the first hub", "\"PeerIP\":1,");
  EXPECT_NE(afterInit, before);
  EXPECT_NE(afterInit.find("\"PeerIP\":1,"), std::string::npos);

  Browser admin(hubs_[1]->port());
  std::string password = hubs_[0]->password().empty() ? hubs_[1]->password() : hubs_[0]->password();
  ASSERT_EQ(admin.SignIn(password).status, 303);
  auto edited = admin.Post(fmt::format("/admin/peer/edit/?NetworkID={}&PeerIP=1", f.network.NetworkID),
                           {{"Name", "renamed"}, {"PublicIP", ""}, {"Port", "456"}, {"Relay", "on"}});
  EXPECT_EQ(edited.status, 303) << edited.body;
  std::string afterEdit = same("after an edit through the second hub", "\"Name\":\"renamed\"");
  EXPECT_NE(afterEdit.find("\"Name\":\"renamed\""), std::string::npos) << afterEdit;

  auto db = pgutil::DB::Open({.conninfo = url_});
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("UPDATE peers SET Port = 999, Version = Version + 1 WHERE PeerIP = 1"));
  std::string afterOutside = same("after a write beside both", "\"Port\":999");
  EXPECT_NE(afterOutside.find("\"Port\":999"), std::string::npos) << afterOutside;

  // A duplicate name reads as on SQLite, through either hub.
  auto duplicate = admin.Post("/admin/network/create/", {{"Name", "shared"}, {"Network", "10.99.0.0"}});
  EXPECT_EQ(duplicate.status, 500);
  EXPECT_EQ(duplicate.body, "UNIQUE constraint failed: networks.Name\n");
}

// The largest Version in a state text: versions only grow, so a hub whose
// answers' largest went down would have answered an older state.
int64_t largestVersion(std::string_view body) {
  int64_t largest = 0;
  for (size_t at = body.find("\"Version\":"); at != std::string_view::npos; at = body.find("\"Version\":", at + 1)) {
    largest = std::max<int64_t>(largest, std::strtoll(body.data() + at + 10, nullptr, 10));
  }
  return largest;
}

std::string percentiles(std::vector<double> ms) {
  if (ms.empty()) return "none";
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  return fmt::format("p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms over {}", at(0.5), at(0.99), ms.back(), ms.size());
}

// Random interleavings of registrations and console edits through either
// hub and writes beside both (as with psql): the writing hub answers with
// its write at once; the other, and both after a write beside them, within
// a bound the test waits for generously and prints (the promise is 100
// ms); and no hub's answer is ever older than one it gave before.
TEST_F(FleetTest, RandomWritesReachBothHubs) {
  startBoth();
  ASSERT_EQ(hubs_.size(), 2u);
  auto service = hubs_[0]->openAPI();
  Fixture f = MakeNetwork(*service, "mix", 8);
  const hub::store::Peer& observer = f.peers[0];  // never written: it fetches
  // A state lists the registered peers only: every other one registers.
  for (size_t i = 1; i < f.peers.size(); i++) ASSERT_EQ(init(*hubs_[i % 2], f.peers[i]).status, 200);
  std::string password = hubs_[0]->password().empty() ? hubs_[1]->password() : hubs_[0]->password();
  std::vector<std::unique_ptr<Browser>> admins;
  for (auto& hub : hubs_) {
    admins.push_back(std::make_unique<Browser>(hub->port()));
    ASSERT_EQ(admins.back()->SignIn(password).status, 303);
  }
  auto db = pgutil::DB::Open({.conninfo = url_});
  ASSERT_TRUE(db);
  std::array<int64_t, 2> lastLargest{0, 0};
  auto answer = [&](int h) {
    auto r = fetch(*hubs_[h], observer);
    EXPECT_EQ(r.status, 200) << r.body;
    int64_t largest = largestVersion(r.body);
    EXPECT_GE(largest, lastLargest[h]) << "hub " << h << " answered an older state";
    lastLargest[h] = std::max(largest, lastLargest[h]);
    return r.body;
  };
  const int rounds = static_cast<int>(EnvInt("HUB_FLEET_ROUNDS", 300));
  std::mt19937 rng(26);
  std::vector<double> other;
  int failures = 0;
  for (int round = 1; round <= rounds && failures < 5; round++) {
    const auto& p = f.peers[1 + rng() % (f.peers.size() - 1)];
    const int kind = static_cast<int>(rng() % 3), writer = static_cast<int>(rng() % 2);
    std::string mark;
    if (kind == 0) {  // a registration with keys of this round
      std::string key = base::Base64Encode(fmt::format("k{:06}", round));
      mark = "\"PubKey\":\"" + key + "\"";
      auto r = Client(hubs_[writer]->port())
                   .Post("/peer/init/", fmt::format(R"({{"EncPubKey":"{}","PubSignKey":"AwQF"}})", key),
                         "application/json", {AuthHeader(p.APIKey)});
      ASSERT_EQ(r.status, 200) << r.body;
    } else if (kind == 1) {  // a console edit
      std::string name = fmt::format("r{}", round);
      mark = "\"Name\":\"" + name + "\"";
      auto r = admins[writer]->Post(fmt::format("/admin/peer/edit/?NetworkID={}&PeerIP={}", p.NetworkID, p.PeerIP),
                                    {{"Name", name}, {"PublicIP", ""}, {"Port", "1"}});
      ASSERT_EQ(r.status, 303) << r.body;
    } else {  // beside both hubs
      mark = fmt::format("\"Port\":{},", 10000 + round);
      auto r = (*db)->Exec("UPDATE peers SET Port = $1, Version = Version + 1 WHERE NetworkID = $2 AND PeerIP = $3",
                           {10000 + round, p.NetworkID, p.PeerIP});
      ASSERT_TRUE(r) << r.error().text();
    }
    const auto written = std::chrono::steady_clock::now();
    if (kind != 2 && answer(writer).find(mark) == std::string::npos) {
      ADD_FAILURE() << "round " << round << ": the writing hub did not answer with its write " << mark;
      failures++;
    }
    for (int h = 0; h < 2; h++) {
      if (kind != 2 && h == writer) continue;
      bool seen = false;
      while (!seen && std::chrono::steady_clock::now() - written < 5s) {
        seen = answer(h).find(mark) != std::string::npos;
        if (!seen) std::this_thread::sleep_for(1ms);
      }
      other.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - written).count());
      if (!seen) {
        ADD_FAILURE() << "round " << round << ": hub " << h << " did not answer " << mark << " within 5 s";
        failures++;
      }
    }
  }
  std::printf("the other hub's first answer with a write (and both after one beside them): %s\n",
              percentiles(other).c_str());
}

// A watch on one hub wakes for a registration through the other.
TEST_F(FleetTest, AWatchWakesForARegistrationThroughTheOtherHub) {
  startBoth();
  ASSERT_EQ(hubs_.size(), 2u);
  auto service = hubs_[0]->openAPI();
  Fixture f = MakeNetwork(*service, "watch", 2);
  const auto& watcher = f.peers[0];
  const auto& registering = f.peers[1];
  std::vector<double> woke;
  const int rounds = static_cast<int>(EnvInt("HUB_FLEET_WATCHES", 40));
  for (int round = 0; round < rounds; round++) {
    auto current = fetch(*hubs_[1], watcher);
    ASSERT_EQ(current.status, 200);
    std::string tag = current.header("ETag").value_or("");
    Response held;
    std::chrono::steady_clock::time_point answered;
    std::thread t([&] {
      held = Client(hubs_[1]->port())
                 .Get("/peer/fetch-state/?wait=30", {AuthHeader(watcher.APIKey), "If-None-Match: " + tag});
      answered = std::chrono::steady_clock::now();
    });
    // The watch is held once the hub counts it; a registration before that
    // would only be answered as a changed tag, which is fine too.
    std::this_thread::sleep_for(20ms);
    std::string key = base::Base64Encode(fmt::format("w{:06}", round));
    auto sent = std::chrono::steady_clock::now();
    auto r = Client(hubs_[0]->port())
                 .Post("/peer/init/", fmt::format(R"({{"EncPubKey":"{}","PubSignKey":"AwQF"}})", key),
                       "application/json", {AuthHeader(registering.APIKey)});
    auto registered = std::chrono::steady_clock::now();
    t.join();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(held.status, 200) << "round " << round;
    EXPECT_NE(held.body.find(key), std::string::npos) << "round " << round;
    (void)registered;
    woke.push_back(std::chrono::duration<double, std::milli>(answered - sent).count());
  }
  std::printf("a watch on the second hub answered after a registration through the first: %s\n",
              percentiles(woke).c_str());
}

// kill -9 of one hub: the other goes on serving, and every registration
// that was answered is there.
TEST_F(FleetTest, AKilledHubLeavesTheOtherServing) {
  startBoth();
  ASSERT_EQ(hubs_.size(), 2u);
  auto service = hubs_[0]->openAPI();
  Fixture f = MakeNetwork(*service, "k", 20);
  std::vector<hub::store::Peer> answered;
  for (size_t i = 0; i < f.peers.size(); i++) {
    if (i == f.peers.size() / 2) hubs_[0]->Kill();
    const Hub& hub = i < f.peers.size() / 2 ? *hubs_[0] : *hubs_[1];
    if (init(hub, f.peers[i]).status == 200) answered.push_back(f.peers[i]);
  }
  EXPECT_EQ(answered.size(), f.peers.size());
  auto state = fetch(*hubs_[1], f.peers[0]);
  ASSERT_EQ(state.status, 200);
  for (const auto& p : answered) {
    if (p.PeerIP == f.peers[0].PeerIP) continue;  // a fetch leaves out the asking peer
    EXPECT_NE(state.body.find(fmt::format("\"PeerIP\":{},", p.PeerIP)), std::string::npos) << int(p.PeerIP);
  }
}

// The database gone: the peer API and the console answer 503 with
// Retry-After and say why, at once.
TEST_F(FleetTest, AnUnreachableDatabaseIsAnswered503) {
  auto started = Hub::Start({.root = "", .database_url = url_});
  ASSERT_TRUE(started) << started.error().text();
  Hub& hub = **started;
  auto service = hub.openAPI();
  Fixture f = MakeNetwork(*service, "gone", 1);
  service.reset();
  ASSERT_EQ(init(hub, f.peers[0]).status, 200);
  Browser admin(hub.port());
  ASSERT_EQ(admin.SignIn(hub.password()).status, 303);

  cluster_->KillPrimary();
  struct Case {
    std::string name;
    std::function<Response()> send;
  } cases[] = {
      {"fetch-state", [&] { return fetch(hub, f.peers[0]); }},
      {"init", [&] { return init(hub, f.peers[0]); }},
      {"console page", [&] { return admin.Get("/admin/password/edit/"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    Response r = c.send();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::printf("%s answered %d in %lld ms with the database gone\n", c.name.c_str(), r.status,
                static_cast<long long>(took.count()));
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.header("Retry-After").value_or(""), "1");
    EXPECT_EQ(r.body, "database unavailable\n");
  }
}

// A primary with a synchronous standby under two hubs: in each round
// registrations through both are answered, the primary is killed (a
// registration in the gap is answered at once, 503), the standby promoted;
// both hubs serve again by themselves, and every registration answered
// before the kill is there. The time until both serve again is printed.
TEST(FleetFailoverTest, PromotionsLoseNoAnsweredRegistration) {
  auto c = Cluster::Start({.standby = true});
  ASSERT_TRUE(c) << c.error().text();
  auto& cluster = **c;
  ASSERT_TRUE(cluster.CreateDatabase("hub"));
  const std::string url = cluster.Url("hub", "target_session_attrs=read-write&connect_timeout=2");
  std::vector<std::unique_ptr<Hub>> hubs;
  for (int i = 0; i < 2; i++) {
    auto h = Hub::Start({.root = "", .database_url = url});
    ASSERT_TRUE(h) << h.error().text();
    hubs.push_back(std::move(*h));
  }
  Fixture f;
  {
    auto service = hubs[0]->openAPI();
    f = MakeNetwork(*service, "failover", 5);
  }
  const hub::store::Peer& observer = f.peers[0];
  auto fetch = [&](const Hub& hub) {
    return Client(hub.port()).Get("/peer/fetch-state/", {AuthHeader(observer.APIKey)});
  };
  auto registerKey = [&](const Hub& hub, const hub::store::Peer& p, const std::string& key) {
    return Client(hub.port())
        .Post("/peer/init/", fmt::format(R"({{"EncPubKey":"{}","PubSignKey":"AwQF"}})", key), "application/json",
              {AuthHeader(p.APIKey)});
  };
  const int rounds = static_cast<int>(EnvInt("HUB_FLEET_FAILOVERS", 20));
  std::vector<double> serving, gap;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::vector<std::string> answered;
    for (size_t i = 1; i < f.peers.size(); i++) {
      std::string key = base::Base64Encode(fmt::format("f{:03}-{}", round, i));
      auto r = registerKey(*hubs[i % 2], f.peers[i], key);
      ASSERT_EQ(r.status, 200) << r.body;
      answered.push_back(key);
    }
    cluster.KillPrimary();
    auto t0 = std::chrono::steady_clock::now();
    auto inGap = registerKey(*hubs[round % 2], f.peers[1], base::Base64Encode(fmt::format("gap{:03}", round)));
    gap.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_EQ(inGap.status, 503) << inGap.body;
    EXPECT_EQ(inGap.header("Retry-After").value_or(""), "1");
    ASSERT_TRUE(cluster.Promote());
    const auto promoted = std::chrono::steady_clock::now();
    std::string state;
    for (auto& hub : hubs) {
      Response r;
      while (std::chrono::steady_clock::now() - promoted < 30s) {
        r = fetch(*hub);
        if (r.status == 200) break;
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_EQ(r.status, 200) << "no answer within 30 s of the promotion: " << r.body;
      state = r.body;
    }
    serving.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - promoted).count());
    // Peer 1's last registration may be the one sent in the gap: it was
    // not answered, so either key may be stored.
    for (size_t i = 1; i < answered.size(); i++) {
      EXPECT_NE(state.find(answered[i]), std::string::npos) << "lost: " << answered[i];
    }
    ASSERT_TRUE(cluster.AddStandby());
  }
  std::printf("a registration in the gap answered in: %s\n", percentiles(gap).c_str());
  std::printf("both hubs serving again after a promotion: %s\n", percentiles(serving).c_str());
}

// The operations listener of a hub on the shared store: /metrics shows
// the pool and the feed, /healthz the database's answer.
TEST_F(FleetTest, HealthAndMetricsShowTheDatabase) {
  auto port = pgutil::testing::FreePort();
  ASSERT_TRUE(port) << port.error().text();
  ::setenv("HUB_OPS_LISTEN", fmt::format("127.0.0.1:{}", *port).c_str(), 1);
  auto started = Hub::Start({.root = "", .database_url = url_});
  ::unsetenv("HUB_OPS_LISTEN");
  ASSERT_TRUE(started) << started.error().text();
  Client ops(*port);
  EXPECT_EQ(ops.Get("/healthz").body, "ok\n");
  Response metrics;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    metrics = ops.Get("/metrics");
    if (metrics.body.find("\nhub_db_listening 1\n") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  for (std::string_view line :
       {"\nhub_db_listening 1\n", "\nhub_db_pool_connections{state=\"open\"} ", "\nhub_db_connects_total ",
        "\nhub_db_notifications_total ", "\nhub_db_listener_reconnects_total 0\n"}) {
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << "\n" << metrics.body;
  }
  cluster_->KillPrimary();
  auto health = ops.Get("/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "database unavailable\n");
}

// What hubctl printed (standard output and error) and its exit status,
// run with the fleet's variable.
std::pair<int, std::string> hubctl(const std::string& url, const std::string& root, const std::string& args) {
  const char* build = std::getenv("HUB_BUILD_DIR");
  std::string cmd = fmt::format("HUB_DATABASE_URL='{}' {}/cmd/hubctl/hubctl -root-dir '{}' {} 2>&1", url,
                                build ? build : ".", root, args);
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// hubctl on the shared store: the same variable as the hub; the commands
// on the SQLite file itself say what to use instead.
TEST_F(FleetTest, HubctlWorksOnTheSharedStore) {
  auto started = Hub::Start({.root = "", .database_url = url_});
  ASSERT_TRUE(started) << started.error().text();
  Hub& hub = **started;
  auto service = hub.openAPI();
  Fixture f = MakeNetwork(*service, "ctl", 2);
  auto [listed, networks] = hubctl(url_, hub.root(), "networks");
  EXPECT_EQ(listed, 0) << networks;
  EXPECT_NE(networks.find("ctl"), std::string::npos) << networks;
  auto [rotated, rotation] = hubctl(url_, hub.root(), "rotate-key ctl 1");
  EXPECT_EQ(rotated, 0) << rotation;
  auto after = service->GetPeer(f.network.NetworkID, 1);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_NE(after->APIKey, f.peers[0].APIKey);
  auto [backedUp, backup] = hubctl(url_, hub.root(), "backup " + hub.root() + "/copy");
  EXPECT_EQ(backedUp, 1);
  EXPECT_EQ(backup, "hubctl: backup: the store is PostgreSQL (HUB_DATABASE_URL): use pg_dump\n");
}

// hubctl export from one shared store and import into an empty one: the
// networks and peers move with their keys, and a hub on the new database
// answers the peers as before.
TEST_F(FleetTest, HubctlMovesAStoreToAnotherDatabase) {
  auto started = Hub::Start({.root = "", .database_url = url_});
  ASSERT_TRUE(started) << started.error().text();
  Hub& hub = **started;
  Fixture f;
  {
    auto service = hub.openAPI();
    f = MakeNetwork(*service, "moved", 3);
  }
  ASSERT_EQ(init(hub, f.peers[1]).status, 200);
  std::string before = fetch(hub, f.peers[0]).body;
  const std::string file = hub.root() + "/export.json";
  auto [exported, exportOut] = hubctl(url_, hub.root(), "export > '" + file + "'");
  ASSERT_EQ(exported, 0) << exportOut;
  ASSERT_TRUE(cluster_->CreateDatabase("moved"));
  const std::string other = cluster_->Url("moved");
  auto [imported, importOut] = hubctl(other, hub.root(), "import '" + file + "'");
  ASSERT_EQ(imported, 0) << importOut;
  EXPECT_NE(importOut.find("Imported 1 networks and 3 peers"), std::string::npos) << importOut;
  auto moved = Hub::Start({.root = "", .database_url = other});
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(fetch(**moved, f.peers[0]).body, before);
  // Identifiers made on the new database count on from the imported ones.
  auto service = (*moved)->openAPI();
  hub::store::Network next{0, "after", std::string{10, 99, 0, 0}};
  ASSERT_TRUE(service->CreateNetwork(next));
  EXPECT_GT(next.NetworkID, f.network.NetworkID);
}

}  // namespace
}  // namespace hubtest
