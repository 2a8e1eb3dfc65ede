// What a change costs the real hub process, seen from outside: a write
// through the hub in one network leaves the other networks answered from
// memory (hub_state_answers_total), a bounded view (HUB_VIEW_BYTES) drops
// what does not fit and answers exactly all the same, and a change wakes
// the watches of its own network only.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hub/service/view.h"
#include "tests/support/client.h"
#include "tests/support/fixture.h"
#include "tests/support/hub.h"

namespace hubtest {
namespace {

using namespace std::chrono_literals;

class LocalityTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::pair<std::string, std::string>>& env = {}) {
    auto started = StartWithOps(env);
    ASSERT_TRUE(started) << started.error().text();
    hub_ = std::move(started->hub);
    opsPort_ = started->opsPort;
    service_ = hub_->openAPI();
  }
  // Networks of count peers, every peer registered through the hub.
  std::vector<Fixture> networks(int n, int count) {
    std::vector<Fixture> out;
    for (int i = 0; i < n; i++) {
      out.push_back(MakeNetwork(*service_, fmt::format("l{}", i), count));
      for (const auto& p : out.back().peers) register_(p, "k");
    }
    return out;
  }
  void register_(const hub::store::Peer& p, std::string_view key) {
    auto r = Client(hub_->port()).Post("/peer/init/", InitBody(key, "s"), "application/json", {AuthHeader(p.APIKey)});
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // The state of the network as a read of the store gives it now.
  std::string stored(int64_t networkID) {
    std::string text;
    hub::wire::StateWriter w(text);
    EXPECT_TRUE(service_->WriteNetworkState(networkID, w));
    w.Finish();
    return text;
  }
  // Fetches the state with the peer's key; it must be the store's.
  void fetchExact(const hub::store::Peer& p) {
    auto r = Client(hub_->port()).Get("/peer/fetch-state/", {AuthHeader(p.APIKey)});
    ASSERT_EQ(r.status, 200) << r.body;
    std::string want = stored(p.NetworkID);
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(r.header("ETag").value_or(""), hub::service::StateTag(want));
  }
  void fetchAll(const std::vector<Fixture>& nets) {
    for (const auto& n : nets) {
      for (const auto& p : n.peers) fetchExact(p);
    }
  }
  std::map<std::string, double> scrape() {
    auto r = Client(opsPort_).Get("/metrics");
    EXPECT_EQ(r.status, 200) << r.error;
    return MetricSamples(r.body);
  }
  // The state answers from the store so far.
  double fromStore() { return scrape()[R"(hub_state_answers_total{source="store"})"]; }
  void outsideWrite(const std::string& sql) {
    auto p = Process::Spawn({"sqlite3", "-cmd", ".timeout 5000", hub_->dbPath(), sql});
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ((*p)->wait(), 0) << sql << ": " << (*p)->err();
  }
  // A watched fetch with the state's current tag, answered on another thread.
  std::future<Response> watch(const hub::store::Peer& p) {
    auto now = Client(hub_->port()).Get("/peer/fetch-state/", {AuthHeader(p.APIKey)});
    std::string tag = now.header("ETag").value_or("");
    return std::async(std::launch::async, [port = hub_->port(), key = p.APIKey, tag] {
      return Client(port).Get("/peer/fetch-state/?wait=30", {AuthHeader(key), "If-None-Match: " + tag});
    });
  }

  std::unique_ptr<Hub> hub_;
  uint16_t opsPort_ = 0;
  std::unique_ptr<hub::service::Service> service_;
};

// After a registration through the hub in one network, every
// peer of the other networks is answered from memory; the changed network
// is read again, and every answer is the store's. A write of another
// process sends everything back to the store once.
TEST_F(LocalityTest, AWriteInOneNetworkLeavesTheOthersInMemory) {
  start();
  auto nets = networks(4, 3);
  fetchAll(nets);
  fetchAll(nets);
  struct Case {
    std::string name;
    std::function<void()> write;
    size_t changed;  // the network it writes
  };
  const Case cases[] = {
      {"a registration", [&] { register_(nets[0].peers[0], "k2"); }, 0},
      {"a registration of the same keys", [&] { register_(nets[1].peers[2], "k"); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    double before = fromStore();
    for (size_t n = 0; n < nets.size(); n++) {
      if (n == c.changed) continue;
      for (const auto& p : nets[n].peers) fetchExact(p);
    }
    EXPECT_EQ(fromStore() - before, 0) << "the other networks came from the store";
    before = fromStore();
    for (const auto& p : nets[c.changed].peers) fetchExact(p);
    EXPECT_GE(fromStore() - before, 1) << "the changed network came from memory";
  }

  outsideWrite(fmt::format("UPDATE peers SET Port = 9 WHERE NetworkID = {}", nets[3].network.NetworkID));
  double before = fromStore();
  fetchExact(nets[1].peers[0]);
  EXPECT_GE(fromStore() - before, 1) << "after another process's write";
  fetchAll(nets);
}

// A view bound to a few networks: every answer is the store's, what is held
// stays within the bound, and what had to go is counted.
TEST_F(LocalityTest, ABoundedViewDropsWhatDoesNotFitAndStaysExact) {
  constexpr int kBound = 16384;  // some six networks of three registered peers
  start({{"HUB_VIEW_BYTES", std::to_string(kBound)}});
  auto nets = networks(12, 3);
  for (int round = 0; round < 2; round++) fetchAll(nets);
  auto m = scrape();
  EXPECT_LE(m["hub_view_bytes"], kBound);
  EXPECT_GT(m["hub_view_bytes"], 0);
  EXPECT_GT(m["hub_view_evictions_total"], 0);
  register_(nets[5].peers[1], "k2");
  fetchAll(nets);
  EXPECT_LE(scrape()["hub_view_bytes"], kBound);
}

// Watches of two networks held: a registration in a third answers none of
// them, one in the first answers its watches only, with its new state, and
// a write of another process in the second answers that one's.
TEST_F(LocalityTest, AChangeWakesTheWatchesOfItsNetworkOnly) {
  start();
  auto nets = networks(3, 2);
  std::vector<std::future<Response>> first;
  first.push_back(watch(nets[0].peers[0]));
  first.push_back(watch(nets[0].peers[1]));
  auto second = watch(nets[1].peers[0]);
  for (auto& w : first) ASSERT_EQ(w.wait_for(300ms), std::future_status::timeout) << "not held";
  ASSERT_EQ(second.wait_for(0ms), std::future_status::timeout) << "not held";
  EXPECT_EQ(scrape()["hub_watches_held"], 3);

  register_(nets[2].peers[0], "other");
  for (auto& w : first) EXPECT_EQ(w.wait_for(300ms), std::future_status::timeout) << "woken by another network";
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout) << "woken by another network";

  register_(nets[0].peers[1], "mine");
  for (auto& w : first) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready) << "not woken";
    Response r = w.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, stored(nets[0].network.NetworkID));
  }
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "woken by another network";
  EXPECT_EQ(scrape()["hub_watches_held"], 1);

  outsideWrite(fmt::format("UPDATE peers SET Port = 9 WHERE NetworkID = {}", nets[1].network.NetworkID));
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << "not woken by another process's write";
  Response r = second.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, stored(nets[1].network.NetworkID));
}

}  // namespace
}  // namespace hubtest
