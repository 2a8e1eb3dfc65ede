// The peers' states end to end: answered from the hub's memory, yet the very
// bytes a fresh read of the store gives, whoever changed the store; entity
// tags and conditional fetches.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "hub/api/view.h"
#include "tests/support/client.h"
#include "tests/support/hub.h"

namespace hubtest {
namespace {

class StateTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto h = Hub::Start();
    if (h) {
      hub_ = std::move(*h);
      api_ = hub_->openAPI();
    } else {
      startError_ = h.error().text();
    }
  }
  static void TearDownTestSuite() {
    api_.reset();
    hub_.reset();
  }
  void SetUp() override {
    ASSERT_NE(hub_, nullptr) << startError_;
    admin_.emplace(hub_->port());
    ASSERT_EQ(admin_->SignIn(hub_->password()).status, 303);
  }

  static Hub& hub() { return *hub_; }
  static api::API& service() { return *api_; }
  static Client client() { return Client(hub_->port()); }
  Browser& admin() { return *admin_; }

  static std::string unique(std::string_view prefix) { return fmt::format("{}{}", prefix, ++counter_); }

  // A network made through the console; its NetworkID.
  int64_t createNetwork() {
    int n = ++counter_;
    auto r = admin().Post("/admin/network/create/",
                          {{"Name", unique("n")}, {"Network", fmt::format("10.{}.{}.0", 90 + n / 256, n % 256)}});
    EXPECT_EQ(r.status, 303) << r.body;
    std::string loc = r.header("Location").value_or("");
    constexpr std::string_view kPrefix = "/admin/network/view/?NetworkID=";
    return loc.starts_with(kPrefix) ? std::stoll(loc.substr(kPrefix.size())) : 0;
  }

  // The state of the network as a fresh read of the store writes it.
  static std::string storedState(int64_t networkID) {
    std::string text;
    m::StateWriter slots(text);
    auto done = service().Network_WriteState(networkID, slots);
    EXPECT_TRUE(done) << done.error().text();
    slots.Finish();
    return text;
  }

  static Response fetch(std::string_view key, std::vector<std::string> more = {}) {
    more.push_back("Authorization: " + BasicAuth("", key));
    return client().Get("/peer/fetch-state/", std::move(more));
  }

  // The answer to a fetch with key, as the store has it now: 401 for a key
  // no stored peer has, else its network's state with its tag.
  static void expectFresh(std::string_view key) {
    SCOPED_TRACE(fmt::format("key {}", key));
    Response r = fetch(key);
    auto peer = db::Peer_GetByAPIKey(service().database(), key);
    if (!peer) {
      EXPECT_EQ(r.status, 401) << r.body;
      return;
    }
    std::string want = storedState(peer->NetworkID);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(r.header("ETag").value_or(""), api::StateTag(want));
  }

  // Runs sql on the database file from a separate sqlite3 process.
  static void outsideWrite(const std::string& sql) {
    auto p = Process::Spawn({"sqlite3", "-cmd", ".timeout 5000", hub().dbPath(), sql});
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ((*p)->wait(), 0) << sql << ": " << (*p)->err();
  }

  static inline std::unique_ptr<Hub> hub_;
  static inline std::unique_ptr<api::API> api_;
  static inline std::string startError_;
  static inline int counter_ = 0;
  std::optional<Browser> admin_;
};

// A randomized sequence of every kind of change (registrations, console
// creations, edits and deletes, writes from a sqlite3 process, new browser
// sessions), each followed by fetches that must give what a fresh read of
// the store gives. The seed is fixed, so a failure repeats.
TEST_F(StateTest, AnswersAreTheStoresAcrossChanges) {
  std::mt19937 rng(20261220);
  auto pick = [&](size_t n) { return static_cast<size_t>(std::uniform_int_distribution<size_t>(0, n - 1)(rng)); };
  std::vector<int64_t> networks = {createNetwork(), createNetwork()};
  struct Place {
    int64_t networkID;
    int ip;
  };
  std::vector<Place> places;  // peers made and not deleted
  std::set<std::string> keys;  // every key ever made, deleted ones too
  auto keyOf = [&](const Place& p) {
    auto s = service().Peer_Get(p.networkID, static_cast<uint8_t>(p.ip));
    return s ? s->APIKey : std::string();
  };
  auto createPeer = [&] {
    int64_t net = networks[pick(networks.size())];
    std::set<int> taken;
    for (const auto& p : places) {
      if (p.networkID == net) taken.insert(p.ip);
    }
    int ip;
    do ip = static_cast<int>(pick(256)); while (taken.count(ip));
    auto r = admin().Post("/admin/peer/create/", {{"NetworkID", std::to_string(net)},
                                                  {"IP", std::to_string(ip)},
                                                  {"Name", unique("p")},
                                                  {"PublicIP", pick(2) ? "192.0.2.7" : ""},
                                                  {"Port", std::to_string(pick(65536))}});
    ASSERT_EQ(r.status, 303) << r.body;
    places.push_back({net, ip});
    keys.insert(keyOf(places.back()));
  };
  for (int i = 0; i < 4; i++) createPeer();

  constexpr int kSteps = 80;
  for (int step = 0; step < kSteps; step++) {
    SCOPED_TRACE(fmt::format("step {}", step));
    size_t index = pick(places.size());
    Place at = places[index];
    switch (pick(7)) {
      case 0:
        createPeer();
        break;
      case 1: {  // a registration, sometimes of empty keys
        std::string body = pick(4) ? fmt::format(R"({{"EncPubKey":"{}","PubSignKey":"AwQF"}})", pick(2) ? "AAEC" : "AAED")
                                   : R"({"EncPubKey":"","PubSignKey":""})";
        auto r = client().Post("/peer/init/", body, "application/json", {"Authorization: " + BasicAuth("", keyOf(at))});
        ASSERT_EQ(r.status, 200) << r.body;
        break;
      }
      case 2: {  // a console edit
        auto r = admin().Post(fmt::format("/admin/peer/edit/?NetworkID={}&PeerIP={}", at.networkID, at.ip),
                              {{"Name", unique("e")}, {"PublicIP", pick(2) ? "2001:db8::1" : ""},
                               {"Port", std::to_string(pick(65536))}, {"Relay", pick(2) ? "true" : "false"}});
        ASSERT_EQ(r.status, 303) << r.body;
        break;
      }
      case 3: {  // a console delete
        if (places.size() <= 2) break;
        auto r = admin().Post(fmt::format("/admin/peer/delete/?NetworkID={}&PeerIP={}", at.networkID, at.ip), {});
        ASSERT_EQ(r.status, 303) << r.body;
        places.erase(places.begin() + static_cast<std::ptrdiff_t>(index));
        break;
      }
      case 4:  // an operator's shell: a name, keys, or the network of a peer
        switch (pick(3)) {
          case 0:
            outsideWrite(fmt::format("UPDATE peers SET Name = '{}' WHERE NetworkID = {} AND PeerIP = {}", unique("o"),
                                     at.networkID, at.ip));
            break;
          case 1:
            outsideWrite(fmt::format("UPDATE peers SET PubKey = x'0a0b', Version = Version + 1 "
                                     "WHERE NetworkID = {} AND PeerIP = {}",
                                     at.networkID, at.ip));
            break;
          case 2:
            outsideWrite(fmt::format("UPDATE peers SET PubSignKey = randomblob(4) WHERE NetworkID = {}",
                                     at.networkID));
            break;
        }
        break;
      case 5:  // a new browser session, which changes no state
        EXPECT_EQ(Browser(hub().port()).Get("/sign-in/").status, 200);
        break;
      case 6:  // no change: the view answers
        break;
    }
    expectFresh(keyOf(at));
    // A few more keys, deleted ones among them.
    std::vector<std::string> all(keys.begin(), keys.end());
    for (int i = 0; i < 3; i++) expectFresh(all[pick(all.size())]);
  }
}

// An ETag on every state, and If-None-Match answered 304 with the tag and
// no body whether the tag comes alone, in a list, weak, or as "*".
TEST_F(StateTest, ConditionalFetch) {
  int64_t net = createNetwork();
  auto r = admin().Post("/admin/peer/create/",
                        {{"NetworkID", std::to_string(net)}, {"IP", "3"}, {"Name", unique("c")}, {"Port", "1"}});
  ASSERT_EQ(r.status, 303) << r.body;
  auto peer = service().Peer_Get(net, 3);
  ASSERT_TRUE(peer);
  Response full = fetch(peer->APIKey);
  ASSERT_EQ(full.status, 200);
  std::string tag = full.header("ETag").value_or("");
  EXPECT_EQ(tag, api::StateTag(full.body));
  EXPECT_EQ(tag.size(), 34u);

  struct Case {
    std::string field;
    int status;
  };
  const Case kCases[] = {
      {tag, 304},
      {"\"other\", " + tag, 304},
      {"W/" + tag, 304},
      {"*", 304},
      {"\"other\"", 200},
      {tag.substr(0, 10) + "\"", 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.field);
    Response got;
    auto lines = LinesDuring(hub(), [&] { got = fetch(peer->APIKey, {"If-None-Match: " + c.field}); });
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.header("ETag").value_or(""), tag);
    auto logged = AccessLogOf(lines, got);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].status, c.status);
    if (c.status == 304) {
      EXPECT_EQ(got.body, "");
      EXPECT_FALSE(got.header("Content-Length").has_value());
      EXPECT_EQ(logged[0].size, 0);
    } else {
      EXPECT_EQ(got.body, full.body);
    }
  }

  // HEAD carries the tag too; a change gives a new tag, and the old one a
  // full answer.
  Response head = client().Head("/peer/fetch-state/", {"Authorization: " + BasicAuth("", peer->APIKey)});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("ETag").value_or(""), tag);
  ASSERT_EQ(client()
                .Post("/peer/init/", R"({"EncPubKey":"AAEC","PubSignKey":""})", "application/json",
                      {"Authorization: " + BasicAuth("", peer->APIKey)})
                .status,
            200);
  Response changed = fetch(peer->APIKey, {"If-None-Match: " + tag});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.header("ETag").value_or(""), tag);
  EXPECT_EQ(changed.body, storedState(net));
}

// The same state has the same tag on another hub, over the same database
// after a restart.
TEST_F(StateTest, TagsAreTheSameOnEveryHub) {
  int64_t net = createNetwork();
  ASSERT_EQ(admin()
                .Post("/admin/peer/create/",
                      {{"NetworkID", std::to_string(net)}, {"IP", "9"}, {"Name", unique("t")}, {"Port", "1"}})
                .status,
            303);
  auto peer = service().Peer_Get(net, 9);
  ASSERT_TRUE(peer);
  Response here = fetch(peer->APIKey);
  auto other = Hub::Start(Hub::Options{.root = hub().root()});
  ASSERT_TRUE(other) << other.error().text();
  Response there =
      Client((*other)->port()).Get("/peer/fetch-state/", {"Authorization: " + BasicAuth("", peer->APIKey)});
  EXPECT_EQ(there.body, here.body);
  EXPECT_EQ(there.header("ETag"), here.header("ETag"));
}

}  // namespace
}  // namespace hubtest
