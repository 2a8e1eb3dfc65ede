// The peer API end to end: peers made through the service on the hub's own
// database file, registering and fetching states over HTTP.
#include "tests/support/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "platform/base/encoding.h"
#include "tests/support/hub.h"
#include "tests/support/suite.h"

namespace hubtest {
namespace {

const std::string kJSON = "application/json";
// The explicit lengths matter: kEnc begins with a zero byte, so building it from the bare literal
// would give an empty string. kKeys carries these same two values in Base64, which lets tests
// compare what was sent with what was stored.
const std::string kEnc = std::string("\x00\x01\x02", 3);   // "AAEC"
const std::string kSign = std::string("\x03\x04\x05", 3);  // "AwQF"
const std::string kKeys = R"({"EncPubKey":"AAEC","PubSignKey":"AwQF"})";

// The state text with the given slots filled and null elsewhere.
std::string stateJSON(const std::map<int, std::string>& slots = {}) {
  // The state is an array of 256 slots indexed by PeerIP, so a peer's place says its address and
  // unlisted places are null. No newline is added here; callers append "\n" or the closing brace
  // of a registration answer.
  std::string out = "{\"Peers\":[";
  for (int i = 0; i < 256; ++i) {
    if (i > 0) out += ',';
    auto it = slots.find(i);
    out += it == slots.end() ? "null" : it->second;
  }
  return out + "]}";
}

// A stored peer as its state slot.
std::string peerJSON(const hub::store::Peer& p) {
  // Doubled braces are fmt's escape for literal ones. Missing byte fields become "", and Name goes
  // in without JSON escaping, so this suits only names that need none, such as those made by
  // peer().
  return fmt::format(
      R"({{"PeerIP":{},"Version":{},"Name":"{}","PublicIP":"{}","Port":{},"Relay":{},"PubKey":"{}","PubSignKey":"{}"}})",
      p.PeerIP, p.Version, p.Name, base::Base64Encode(p.PublicIP.value_or("")), p.Port, p.Relay,
      base::Base64Encode(p.PubKey.value_or("")), base::Base64Encode(p.PubSignKey.value_or("")));
}

// The helpers are static and work on the suite's hub, reaching its database through service() and
// its HTTP side through client(). Each test makes its own network, so the peers of one test do not
// show up in the states another one compares whole.
class PeerAPITest : public HubSuiteTest {
 public:
  // A network made through the service, at address (a fresh one when
  // empty).
  static hub::store::Network network(std::string address = "") {
    int n = ++counter_;
    hub::store::Network net;
    net.Name = fmt::format("net{}", n);
    net.Network = address.empty() ? std::string{10, static_cast<char>(60 + n / 256), static_cast<char>(n % 256), 0}
                                  : address;
    auto done = service().CreateNetwork(net);
    EXPECT_TRUE(done) << done.error().text();
    // Returned after the call because callers go on to use NetworkID, which is not set here but by
    // CreateNetwork.
    return net;
  }
  static hub::store::Peer peer(const hub::store::Network& net, uint8_t ip) {
    hub::store::Peer p;
    p.NetworkID = net.NetworkID;
    p.PeerIP = ip;
    p.Name = fmt::format("peer{}", ++counter_);
    p.PublicIP = "";
    auto done = service().CreateNewPeer(p);
    EXPECT_TRUE(done) << done.error().text();
    // Versions drawn in this process may equal the hub's (each process
    // counts its own identifiers within a second); 1 is none of the hub's.
    auto reset = service().backend().Reads().Exec("UPDATE peers SET Version = 1 WHERE NetworkID = ? AND PeerIP = ?",
                                                  {p.NetworkID, p.PeerIP});
    EXPECT_TRUE(reset) << reset.error().text();
    // Read back rather than returning p, whose Version is still the one from before the update to
    // 1.
    return stored(p);
  }
  static hub::store::Peer stored(const hub::store::Peer& p) {
    auto s = service().GetPeer(p.NetworkID, p.PeerIP);
    EXPECT_TRUE(s) << s.error().text();
    // A failed read is reported by the EXPECT above and yields a default Peer, so the caller's
    // comparisons fail instead of dereferencing an error. ASSERT cannot be used here, as it needs
    // a function returning void.
    return s ? *s : hub::store::Peer{};
  }

  static Response fetch(const hub::store::Peer& p) {
    // The API key travels as the Basic password; the user part is left empty.
    return client().Get("/peer/fetch-state/", {"Authorization: " + BasicAuth("", p.APIKey)});
  }
  static Response init(const hub::store::Peer& p, std::string body, std::string_view type = "application/json",
                       std::string path = "/peer/init/") {
    return client().Post(path, std::move(body), type, {"Authorization: " + BasicAuth("", p.APIKey)});
  }

  // Networks and peers draw from the same counter, so names do not repeat within the process,
  // though the numbers of either kind have gaps.
  static inline std::atomic<int> counter_ = 0;
};

TEST_F(PeerAPITest, RegisterAndFetch) {
  // The length of 4 keeps the trailing zero byte. A fixed address lets the answers below be
  // written out: these bytes are "CjMyAA==" in Base64. Its second byte, 51, lies below the 60
  // where generated addresses begin, so the two do not meet.
  hub::store::Network net = network(std::string("\x0a\x33\x32\x00", 4));  // 10.51.50.0
  hub::store::Peer a = peer(net, 1);
  // The highest address a uint8_t holds, so its slot is the last of the 256.
  hub::store::Peer b = peer(net, 255);
  b.PublicIP = std::string("\xc0\x00\x02\x0a", 4);  // 192.0.2.10
  b.Port = 51820;
  b.Relay = true;
  ASSERT_TRUE(service().UpdatePeer(b));

  Response empty;
  // Fetched before either peer has keys, so the expected state is all null, even though b already
  // has an address and a port.
  auto lines = LinesDuring(hub(), [&] { empty = fetch(b); });
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Type").value_or(""), kJSON);
  EXPECT_EQ(empty.body, stateJSON() + "\n");
  // The empty state adds up as 10 bytes of opening, 256 times "null" (1024), 255 commas, 2 closing
  // bytes and the newline: 1292.
  EXPECT_EQ(empty.body.size(), 1292u);
  auto logged = AccessLogOf(lines, empty);
  ASSERT_EQ(logged.size(), 1u);
  // Together with the check before it, this says the request logged its access line and nothing
  // else.
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(logged[0].method, "GET");
  EXPECT_EQ(logged[0].path, "/peer/fetch-state/");
  EXPECT_EQ(logged[0].status, 200);
  EXPECT_EQ(logged[0].size, 1292);

  int64_t before = a.Version;
  auto r = init(a, kKeys);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type").value_or(""), kJSON);
  a = stored(a);
  EXPECT_NE(a.Version, before);
  EXPECT_EQ(a.PubKey, kEnc);
  EXPECT_EQ(a.PubSignKey, kSign);
  // The Version is the hub's to choose, so it is taken from the stored record. The test gives this
  // peer no port, so 456 is a default that the answer must show.
  std::string slotA = fmt::format(
      R"({{"PeerIP":1,"Version":{},"Name":"{}","PublicIP":"","Port":456,"Relay":false,"PubKey":"AAEC","PubSignKey":"AwQF"}})",
      a.Version, a.Name);
  // The answer to a registration already includes the registering peer, in slot 1 after a null
  // slot 0.
  EXPECT_EQ(r.body, R"({"PeerIP":1,"Network":"CjMyAA==","NetworkState":)" + stateJSON({{1, slotA}}) + "}\n");

  // The other peer sees the registered one; it is not listed itself.
  auto seen = fetch(b);
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.body, stateJSON({{1, slotA}}) + "\n");

  // Its registration with an empty signing key lists it with "".
  auto rb = init(b, R"({"EncPubKey":"AAEC","PubSignKey":""})");
  EXPECT_EQ(rb.status, 200) << rb.body;
  // Read again because both UpdatePeer and the registration may have changed the record since b
  // was made. The address, port and relay flag set earlier must survive the registration;
  // "wAACCg==" is 192.0.2.10.
  b = stored(b);
  std::string slotB = fmt::format(
      R"({{"PeerIP":255,"Version":{},"Name":"{}","PublicIP":"wAACCg==","Port":51820,"Relay":true,"PubKey":"AAEC","PubSignKey":""}})",
      b.Version, b.Name);
  EXPECT_EQ(rb.body,
            R"({"PeerIP":255,"Network":"CjMyAA==","NetworkState":)" + stateJSON({{1, slotA}, {255, slotB}}) + "}\n");

  // A registration again gives a later Version; any change shows in the next state.
  int64_t first = a.Version;
  ASSERT_EQ(init(a, kKeys).status, 200);
  a = stored(a);
  // The keys are the same as before, yet the Version must still grow: registering counts as a
  // change in itself.
  EXPECT_GT(a.Version, first);
  // Written straight to the database from the test's process, past the hub, and without setting
  // Version. A hub that went by Version or by its own writes alone would answer with the old name.
  ASSERT_TRUE(service().backend().Reads().Exec("UPDATE peers SET Name = Name || 'x' WHERE NetworkID = ? AND PeerIP = 1",
                                               {net.NetworkID}));
  a = stored(a);
  EXPECT_EQ(fetch(b).body, stateJSON({{1, peerJSON(a)}, {255, slotB}}) + "\n");

  auto head = client().Head("/peer/fetch-state/", {"Authorization: " + BasicAuth("", b.APIKey)});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type").value_or(""), kJSON);
  EXPECT_EQ(head.body, "");

  // The pattern covers the paths below it.
  auto extra = init(a, kKeys, "application/json", "/peer/init/extra");
  EXPECT_EQ(extra.status, 200);
  // Only the start is compared, since this registration gave the peer a new Version.
  EXPECT_TRUE(extra.body.starts_with(R"({"PeerIP":1,"Network":"CjMyAA==","NetworkState":{"Peers":[null,{"PeerIP":1,)"))
      << extra.body;
}

TEST_F(PeerAPITest, APIKeyGate) {
  hub::store::Network net = network();
  hub::store::Peer p = peer(net, 7);
  // The case proves something only when the key contains upper-case letters; otherwise the lowered
  // key would be the right one.
  std::string lower = p.APIKey;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string unpadded = base::Base64Encode("u:" + p.APIKey);
  // The case needs padding to take away, which depends on the length: a 32-character key makes 34
  // bytes with "u:", one over a multiple of three, so the text ends in "==". Erasing from the
  // first "=" drops it all. As any user name is accepted, the missing padding is the only thing
  // wrong with the header.
  ASSERT_TRUE(unpadded.ends_with("="));
  unpadded.erase(unpadded.find('='));

  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
  };
  // Several rows turn on where the credentials are split, which is the first colon: "peer:x" as
  // user makes the password "x:" plus the key, and "key and more" leaves ":x" on its end. Both are
  // refused because the whole rest must equal the key.
  const std::vector<Case> cases = {
      {"no header", {}, 401},
      {"empty header", {"Authorization;"}, 401},
      {"Bearer", {"Authorization: Bearer " + p.APIKey}, 401},
      {"not Base64", {"Authorization: Basic !!!!"}, 401},
      {"unpadded Base64", {"Authorization: Basic " + unpadded}, 401},
      {"no colon", {"Authorization: Basic " + base::Base64Encode(p.APIKey)}, 401},
      {"wrong key", {"Authorization: " + BasicAuth("", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")}, 401},
      {"key in other letter case", {"Authorization: " + BasicAuth("", lower)}, 401},
      {"key and more", {"Authorization: " + BasicAuth("", p.APIKey + ":x")}, 401},
      {"key as the user", {"Authorization: " + BasicAuth(p.APIKey, "")}, 401},
      {"two blanks", {"Authorization: Basic  " + base::Base64Encode(":" + p.APIKey)}, 401},
      {"no blank", {"Authorization: Basic" + base::Base64Encode(":" + p.APIKey)}, 401},
      {"empty user", {"Authorization: " + BasicAuth("", p.APIKey)}, 200},
      {"any user", {"Authorization: " + BasicAuth("peer", p.APIKey)}, 200},
      {"a colon in the user ends it", {"Authorization: " + BasicAuth("peer:x", p.APIKey)}, 401},
      {"lower-case scheme", {"Authorization: basic " + base::Base64Encode(":" + p.APIKey)}, 200},
      {"upper-case scheme", {"Authorization: BASIC " + base::Base64Encode(":" + p.APIKey)}, 200},
      {"the first header counts", {"Authorization: " + BasicAuth("", p.APIKey), "Authorization: Bearer x"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same gate must stand before both routes. An accepted POST registers the peer again,
    // which does not disturb later cases, as they look only at the status, headers and sizes.
    for (std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method);
      Response r;
      auto lines = LinesDuring(hub(), [&] {
        r = method == "GET" ? client().Get("/peer/fetch-state/", c.headers)
                            : client().Post("/peer/init/", kKeys, "application/json", c.headers);
      });
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_FALSE(r.header("WWW-Authenticate"));
      ASSERT_EQ(lines.size(), 1u);  // the access-log line alone
      auto entry = ParseAccessLine(lines[0]);
      ASSERT_TRUE(entry) << lines[0];
      EXPECT_EQ(entry->status, c.status);
      // The key must not reach the log, whether the request was accepted or refused.
      EXPECT_FALSE(lines[0].find(p.APIKey) != std::string::npos);
      if (c.status == 401) {
        EXPECT_EQ(r.body, "Not authorized\n");
        EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff");
        // "Not authorized" is 14 bytes, and the newline makes 15.
        EXPECT_EQ(entry->size, 15);
      } else {
        EXPECT_EQ(r.header("Content-Type").value_or(""), kJSON);
        EXPECT_EQ(entry->size, static_cast<int64_t>(r.body.size()));
      }
    }
  }
}

TEST_F(PeerAPITest, RegistrationBodies) {
  hub::store::Network net = network();
  struct Case {
    std::string name;
    std::string contentType;
    std::string body;
    int status;
    std::string answer;  // the whole answer, or its start for errors that end in an offset
    bool stored = false;
  };
  const std::string notNullKey = "NOT NULL constraint failed: peers.PubKey\n";
  const std::string notNullSign = "NOT NULL constraint failed: peers.PubSignKey\n";
  // Null and absent keys fail alike, at the database's NOT NULL constraint, and with both absent
  // PubKey is the one named. A form content type reads as an empty body, while other types are
  // parsed as JSON. Parsing stops after the first object, so trailing text does no harm. The 70000
  // characters exceed the limit of 65536 bytes.
  const std::vector<Case> cases = {
      {"empty object", "application/json", "{}", 500, notNullKey},
      {"null key", "application/json", R"({"EncPubKey":null,"PubSignKey":"AwQF"})", 500, notNullKey},
      {"no signing key", "application/json", R"({"EncPubKey":"AAEC"})", 500, notNullSign},
      {"URL-encoded", "application/x-www-form-urlencoded", kKeys, 500, "EOF\n"},
      {"empty body", "application/json", "", 500, "EOF\n"},
      {"cut off", "application/json", R"({"EncPubKey":"AAEC")", 500, "unexpected EOF\n"},
      {"unpadded Base64", "application/json", R"({"EncPubKey":"AAE","PubSignKey":""})", 500,
       "illegal base64 data at input byte "},
      {"over 64 KiB", "application/json", R"({"EncPubKey":")" + std::string(70000, 'A') + R"(","PubSignKey":""})", 413,
       "http: request body too large\n"},
      {"JSON", "application/json", kKeys, 200, "", true},
      {"text/plain", "text/plain", kKeys, 200, "", true},
      {"no content type", "", kKeys, 200, "", true},
      {"keys in other letter case", "", R"({"encpubkey":"AAEC","PUBSIGNKEY":"AwQF"})", 200, "", true},
      {"text after the object", "", kKeys + " trailing", 200, "", true},
  };
  uint8_t ip = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case, at addresses 1 to 13, so that every case starts from Version 1 and
    // empty keys whatever the previous ones stored.
    hub::store::Peer p = peer(net, ++ip);
    auto r = init(p, c.body, c.contentType);
    EXPECT_EQ(r.status, c.status);
    hub::store::Peer after = stored(p);
    if (!c.stored) {
      EXPECT_TRUE(r.body.starts_with(c.answer)) << r.body;
      // A trailing blank in the expected answer marks it as a start only; the others end in a
      // newline and must match whole.
      if (!c.answer.ends_with(' ')) {
        EXPECT_EQ(r.body, c.answer);
      }
      EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff");
      // A refused registration must leave the record as it was. The keys are optional values, so
      // comparing with "" also requires them to be present: an unregistered peer has empty keys,
      // not null ones.
      EXPECT_EQ(after.Version, p.Version);
      EXPECT_EQ(after.PubKey, "");
      EXPECT_EQ(after.PubSignKey, "");
      continue;
    }
    EXPECT_EQ(r.header("Content-Type").value_or(""), kJSON);
    EXPECT_NE(after.Version, p.Version);
    EXPECT_EQ(after.PubKey, kEnc);
    EXPECT_EQ(after.PubSignKey, kSign);
    // Searched for rather than compared whole, because peers registered by earlier cases are in
    // the same network's state.
    EXPECT_NE(r.body.find(peerJSON(after)), std::string::npos) << r.body;
  }
}

// Empty keys are stored, and leave the peer out of every state.
TEST_F(PeerAPITest, EmptyKeysDropThePeer) {
  hub::store::Network net = network();
  hub::store::Peer a = peer(net, 1);
  hub::store::Peer b = peer(net, 2);
  ASSERT_EQ(init(a, kKeys).status, 200);
  a = stored(a);
  ASSERT_EQ(fetch(b).body, stateJSON({{1, peerJSON(a)}}) + "\n");

  // Empty strings pass the NOT NULL constraint that refuses null keys. In RegisterAndFetch an
  // empty signing key alone still left the peer listed; here the encryption key is empty too.
  auto r = init(a, R"({"EncPubKey":"","PubSignKey":""})");
  EXPECT_EQ(r.status, 200);
  hub::store::Peer after = stored(a);
  EXPECT_EQ(after.PubKey, "");
  EXPECT_EQ(after.PubSignKey, "");
  // Dropping out is a change like any other, so the Version moves.
  EXPECT_NE(after.Version, a.Version);
  std::string prefix = fmt::format(R"({{"PeerIP":1,"Network":"{}","NetworkState":)", base::Base64Encode(*net.Network));
  EXPECT_EQ(r.body, prefix + stateJSON() + "}\n");
  EXPECT_EQ(fetch(b).body, stateJSON() + "\n");
}

// A peer whose network record is gone can still fetch the state of its
// network number, but cannot register.
TEST_F(PeerAPITest, NetworkRecordMissing) {
  hub::store::Network net = network();
  hub::store::Peer a = peer(net, 1);
  hub::store::Peer b = peer(net, 2);
  ASSERT_EQ(init(a, kKeys).status, 200);
  a = stored(a);
  // Removes only the network's row, directly in the database; its peers stay and their keys still
  // authenticate.
  ASSERT_TRUE(service().backend().Reads().Exec("DELETE FROM networks WHERE NetworkID = ?", {net.NetworkID}));

  auto r = init(b, kKeys);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "sql: no rows in result set\n");
  hub::store::Peer after = stored(b);
  // The failure must leave nothing half done: neither the new Version nor the keys may remain in
  // b's record.
  EXPECT_EQ(after.Version, b.Version);
  EXPECT_EQ(after.PubKey, "");

  auto state = fetch(b);
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.body, stateJSON({{1, peerJSON(a)}}) + "\n");
}

// The routes' OpenAPI description is there for anyone, credentials or not
// (its schemas are checked against real answers by tests/api).
TEST_F(PeerAPITest, DescriptionIsServedToAnyone) {
  // One round without credentials and one with a key that no peer has, which the other peer routes
  // answer with 401.
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{}, {"Authorization: " + BasicAuth("", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")}}) {
    auto r = client().Get("/peer/openapi.json", headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type").value_or(""), kJSON);
    EXPECT_TRUE(r.body.starts_with("{\n  \"openapi\": \"3.1.0\",")) << r.body.substr(0, 100);
    for (const std::string path : {"/peer/init/", "/peer/fetch-state/", "/peer/openapi.json"}) {
      // The search includes the line break and the four-space indent, so a path counts only as a
      // key of the description at that depth, not when mentioned in some text.
      EXPECT_NE(r.body.find("\n    \"" + path + "\": {"), std::string::npos) << path;
    }
    auto head = client().Head("/peer/openapi.json", headers);
    EXPECT_EQ(head.status, 200);
    // HEAD must announce the length that GET really sends.
    EXPECT_EQ(head.header("Content-Length").value_or(""), std::to_string(r.body.size()));
  }
  EXPECT_EQ(client().Post("/peer/openapi.json", "{}", kJSON).status, 405);
}

// Sign-ins hash on the worker pool; peers keep being answered meanwhile.
TEST_F(PeerAPITest, FetchesWhileSignInsRun) {
  hub::store::Network net = network();
  hub::store::Peer p = peer(net, 1);
  constexpr int kSignIns = 10;
  std::vector<Browser> browsers;
  // All browsers exist before the first thread starts, so the vector does not reallocate while
  // threads use its elements.
  for (int i = 0; i < kSignIns; ++i) {
    browsers.emplace_back(hub().port());
    ASSERT_EQ(browsers.back().Get("/sign-in/").status, 200);
  }
  // Counts the ten sign-in threads and this one, so the posts and the first fetch are released
  // together.
  std::latch start(kSignIns + 1);
  std::atomic<int> running = kSignIns;
  std::vector<int> statuses(kSignIns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSignIns; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own element, so no lock is needed; the vector is read after
      // the joins.
      statuses[i] = browsers[i].Post("/sign-in/", {{"Password", hub().password()}}).status;
      --running;
    });
  }
  start.arrive_and_wait();
  int fetches = 0;
  // The body runs before the condition is tested, so at least one fetch is made even if the
  // sign-ins finish first. The cap of 10000 ends the loop if they do not.
  do {
    auto r = fetch(p);
    // EXPECT rather than ASSERT: returning from here would destroy threads that are not joined,
    // which ends the whole process.
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, stateJSON() + "\n");
    ++fetches;
  } while (running > 0 && fetches < 10000);
  for (auto& t : threads) t.join();
  // A sign-in that succeeds answers 303, so the load was real and none of the ten was turned away.
  EXPECT_EQ(statuses, std::vector<int>(kSignIns, 303));
  EXPECT_GE(fetches, 1);
}

}  // namespace
}  // namespace hubtest
