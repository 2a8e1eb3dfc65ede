// The peers' states end to end: answered from the hub's memory, yet the very
// bytes a fresh read of the store gives, whoever changed the store; entity
// tags and conditional fetches.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "hub/service/view.h"
#include "tests/support/client.h"
#include "tests/support/fixture.h"
#include "tests/support/hub.h"
#include "tests/support/suite.h"

namespace hubtest {
namespace {

class StateTest : public SignedInHubTest {
 public:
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
    hub::wire::StateWriter slots(text);
    auto done = service().WriteNetworkState(networkID, slots);
    EXPECT_TRUE(done) << done.error().text();
    slots.Finish();
    return text;
  }

  static Response fetch(std::string_view key, std::vector<std::string> more = {},
                        std::string target = "/peer/fetch-state/") {
    more.push_back("Authorization: " + BasicAuth("", key));
    return client().Get(std::move(target), std::move(more));
  }
  // A watched fetch with tag, answered on another thread.
  static std::future<Response> watch(std::string key, std::string tag, std::string wait) {
    return std::async(std::launch::async,
                      [=] { return fetch(key, {"If-None-Match: " + tag}, "/peer/fetch-state/?wait=" + wait); });
  }
  // A peer made through the console in network net at ip; its stored record.
  hub::store::Peer createPeer(int64_t net, int ip) {
    auto r = admin().Post(
        "/admin/peer/create/",
        {{"NetworkID", std::to_string(net)}, {"IP", std::to_string(ip)}, {"Name", unique("w")}, {"Port", "1"}});
    EXPECT_EQ(r.status, 303) << r.body;
    auto p = service().GetPeer(net, static_cast<uint8_t>(ip));
    EXPECT_TRUE(p);
    return p ? *p : hub::store::Peer{};
  }

  // The answer to a fetch with key, as the store has it now: 401 for a key
  // no stored peer has, else its network's state with its tag.
  static void expectFresh(std::string_view key) {
    SCOPED_TRACE(fmt::format("key {}", key));
    Response r = fetch(key);
    auto peer = hub::store::GetPeerByAPIKey(service().database(), key);
    if (!peer) {
      EXPECT_EQ(r.status, 401) << r.body;
      return;
    }
    std::string want = storedState(peer->NetworkID);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, want);
    EXPECT_EQ(r.header("ETag").value_or(""), hub::service::StateTag(want));
  }

  // Runs sql on the database file from a separate sqlite3 process.
  static void outsideWrite(const std::string& sql) {
    auto p = Process::Spawn({"sqlite3", "-cmd", ".timeout 5000", hub().dbPath(), sql});
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ((*p)->wait(), 0) << sql << ": " << (*p)->err();
  }

  static inline int counter_ = 0;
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
    auto s = service().GetPeer(p.networkID, static_cast<uint8_t>(p.ip));
    return s ? s->APIKey : std::string();
  };
  auto createPeer = [&] {
    int64_t net = networks[pick(networks.size())];
    std::set<int> taken;
    for (const auto& p : places) {
      if (p.networkID == net) taken.insert(p.ip);
    }
    int ip;
    do ip = static_cast<int>(pick(256));
    while (taken.count(ip));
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
        std::string body = pick(4)
                               ? fmt::format(R"({{"EncPubKey":"{}","PubSignKey":"AwQF"}})", pick(2) ? "AAEC" : "AAED")
                               : R"({"EncPubKey":"","PubSignKey":""})";
        auto r = client().Post("/peer/init/", body, "application/json", {"Authorization: " + BasicAuth("", keyOf(at))});
        ASSERT_EQ(r.status, 200) << r.body;
        break;
      }
      case 2: {  // a console edit
        auto r = admin().Post(fmt::format("/admin/peer/edit/?NetworkID={}&PeerIP={}", at.networkID, at.ip),
                              {{"Name", unique("e")},
                               {"PublicIP", pick(2) ? "2001:db8::1" : ""},
                               {"Port", std::to_string(pick(65536))},
                               {"Relay", pick(2) ? "true" : "false"}});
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
            outsideWrite(
                fmt::format("UPDATE peers SET PubKey = x'0a0b', Version = Version + 1 "
                            "WHERE NetworkID = {} AND PeerIP = {}",
                            at.networkID, at.ip));
            break;
          case 2:
            outsideWrite(fmt::format("UPDATE peers SET PubSignKey = randomblob(4) WHERE NetworkID = {}", at.networkID));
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
  auto peer = service().GetPeer(net, 3);
  ASSERT_TRUE(peer);
  Response full = fetch(peer->APIKey);
  ASSERT_EQ(full.status, 200);
  std::string tag = full.header("ETag").value_or("");
  EXPECT_EQ(tag, hub::service::StateTag(full.body));
  EXPECT_EQ(tag.size(), 34u);

  struct Case {
    std::string field;
    int status;
  };
  const Case kCases[] = {
      {tag, 304}, {"\"other\", " + tag, 304}, {"W/" + tag, 304},
      {"*", 304}, {"\"other\"", 200},         {tag.substr(0, 10) + "\"", 200},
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
  auto peer = service().GetPeer(net, 9);
  ASSERT_TRUE(peer);
  Response here = fetch(peer->APIKey);
  auto other = Hub::Start(Hub::Options{.root = hub().root()});
  ASSERT_TRUE(other) << other.error().text();
  Response there =
      Client((*other)->port()).Get("/peer/fetch-state/", {"Authorization: " + BasicAuth("", peer->APIKey)});
  EXPECT_EQ(there.body, here.body);
  EXPECT_EQ(there.header("ETag"), here.header("ETag"));
}

// A held watch is answered with the new state by a registration, a console
// edit and a write from another process, each within a few seconds.
TEST_F(StateTest, WatchesWakeOnEveryKindOfChange) {
  int64_t net = createNetwork();
  hub::store::Peer peer = createPeer(net, 5);
  int round = 0;
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const Case kCases[] = {
      {"registration",
       [&] {
         auto r = client().Post("/peer/init/",
                                fmt::format(R"({{"EncPubKey":"{}","PubSignKey":""}})", round % 2 ? "AAEC" : "AAED"),
                                "application/json", {"Authorization: " + BasicAuth("", peer.APIKey)});
         EXPECT_EQ(r.status, 200) << r.body;
       }},
      {"console edit",
       [&] {
         auto r = admin().Post(fmt::format("/admin/peer/edit/?NetworkID={}&PeerIP=5", net),
                               {{"Name", unique("w")}, {"PublicIP", ""}, {"Port", "2"}, {"Relay", "false"}});
         EXPECT_EQ(r.status, 303) << r.body;
       }},
      {"sqlite3 process",
       [&] { outsideWrite(fmt::format("UPDATE peers SET PubSignKey = randomblob(8) WHERE NetworkID = {}", net)); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    round++;
    std::string tag = fetch(peer.APIKey).header("ETag").value_or("");
    auto answer = watch(peer.APIKey, tag, "30");
    ASSERT_EQ(answer.wait_for(300ms), std::future_status::timeout) << "not held";
    c.change();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "not woken";
    Response r = answer.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, storedState(net));
    EXPECT_EQ(r.header("ETag").value_or(""), hub::service::StateTag(r.body));
    EXPECT_NE(r.header("ETag").value_or(""), tag);
  }
}

// A watch ends with 304 and the tag when its wait is over; a wait that is
// no number, or a tag that is not the state's, is answered at once; a
// watch whose client goes away is dropped, and the hub serves on.
TEST_F(StateTest, WatchesEndAnswerAtOnceOrAreDropped) {
  int64_t net = createNetwork();
  hub::store::Peer peer = createPeer(net, 6);
  Response now = fetch(peer.APIKey);
  std::string tag = now.header("ETag").value_or("");

  Response over;
  auto lines = LinesDuring(hub(), [&] { over = watch(peer.APIKey, tag, "1").get(); });
  EXPECT_EQ(over.status, 304);
  EXPECT_EQ(over.header("ETag").value_or(""), tag);
  EXPECT_EQ(over.body, "");
  auto logged = AccessLogOf(lines, over);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].status, 304);
  EXPECT_EQ(logged[0].size, 0);

  struct Case {
    std::string tag, wait;
    int status;
  };
  const Case kCases[] = {{tag, "abc", 304}, {tag, "0", 304}, {tag, "-5", 304}, {"\"other\"", "30", 200}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tag + " " + c.wait);
    auto answer = watch(peer.APIKey, c.tag, c.wait);
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << "held";
    EXPECT_EQ(answer.get().status, c.status);
  }

  // Clients that send a watch and close their connections: nothing is
  // answered or logged for them, and the hub serves on.
  std::vector<uint16_t> ports;
  for (int i = 0; i < 20; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(hub().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ports.push_back(ntohs(a.sin_port));
    std::string q = fmt::format(
        "GET /peer/fetch-state/?wait=30 HTTP/1.1\r\nHost: x\r\nAuthorization: {}\r\nIf-None-Match: {}\r\n\r\n",
        BasicAuth("", peer.APIKey), tag);
    ASSERT_EQ(::send(fd, q.data(), q.size(), MSG_NOSIGNAL), static_cast<ssize_t>(q.size()));
    std::this_thread::sleep_for(10ms);
    ::close(fd);
  }
  auto after = LinesDuring(hub(), [&] {
    std::this_thread::sleep_for(200ms);
    auto r = client().Post("/peer/init/", R"({"EncPubKey":"AAEC","PubSignKey":""})", "application/json",
                           {"Authorization: " + BasicAuth("", peer.APIKey)});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(fetch(peer.APIKey).status, 200);
  });
  for (const auto& line : after) {
    for (uint16_t port : ports) EXPECT_FALSE(line.starts_with(fmt::format("127.0.0.1:{} ", port))) << line;
  }
}

// A held watch does not keep the hub from exiting.
TEST(StateStopTest, AWatchDoesNotKeepTheHubFromExiting) {
  auto hub = Hub::Start();
  ASSERT_TRUE(hub) << hub.error().text();
  const hub::store::Peer p = MakeNetwork(*(*hub)->openAPI(), "stop", 1).peers.at(0);
  std::string auth = "Authorization: " + BasicAuth("", p.APIKey);
  Client c((*hub)->port());
  std::string tag = c.Get("/peer/fetch-state/", {auth}).header("ETag").value_or("");
  auto answer = std::async(std::launch::async,
                           [&] { return c.Get("/peer/fetch-state/?wait=300", {auth, "If-None-Match: " + tag}); });
  ASSERT_EQ(answer.wait_for(300ms), std::future_status::timeout) << "not held";
  ::kill((*hub)->process().pid(), SIGTERM);
  int status = (*hub)->process().wait(20s);
  EXPECT_TRUE((*hub)->process().exited());
  EXPECT_EQ(status, 0);
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  // Answered 304 as the stop began, so that nothing was left to cut off.
  EXPECT_EQ(answer.get().status, 304);
  auto lines = (*hub)->lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Stopped after ") && l.ends_with(": 0 connections cut off; database checkpointed");
  })) << (*hub)->process().err();
}

}  // namespace
}  // namespace hubtest
