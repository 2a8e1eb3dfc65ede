/*
 * Drives a whole App in memory, without a socket: requests are built by hand, passed to the App's
 * handler and read back from a buffered response. The fixture makes networks and peers through the
 * service, and the tests then call the peer API with those peers' keys. One test checks that
 * answers made in turn on one thread do not mix networks. The other runs a table of requests over
 * HTTP and HTTPS and compares status and security headers.
 */
#include "hub/app/app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "hub/app/main.h"
#include "lib/sqliteutil/test_dir.h"
#include "platform/base/encoding.h"
#include "platform/base/log.h"
#include "platform/http/response.h"

namespace hub::app {
namespace {

// The peer API of an App on a database in a fresh directory, called on the
// test's own thread, as one worker thread of the server would.
class PeerAnswersTest : public ::testing::Test {
 protected:
  // The log is silenced just around NewApp and set back before the assertion, so a failed start
  // leaves no silent log behind. A failed ASSERT here also keeps the test body from running with a
  // null app_.
  void SetUp() override {
    base::StdLog().SetOutput([](std::string_view) {});  // the first start's password line
    auto app = NewApp(Config{dir_.dir().string(), "127.0.0.1:0", true});
    base::StdLog().SetOutput({});
    ASSERT_TRUE(app) << app.error().text();
    app_ = std::move(*app);
  }

  // The returned record carries the APIKey that the tests sign in with; it is not set here, so it
  // comes from CreateNewPeer. The counter gives each peer its own name: peer1, peer2 and so on.
  // EXPECT is used because ASSERT does not compile in a function that returns a value.
  store::Peer peer(store::Network& net, uint8_t ip) {
    store::Peer p;
    p.NetworkID = net.NetworkID;
    p.PeerIP = ip;
    p.Name = "peer" + std::to_string(++made_);
    p.PublicIP = "";
    auto done = app_->service->CreateNewPeer(p);
    EXPECT_TRUE(done) << done.error().text();
    return p;
  }
  store::Network network(char second) {
    store::Network net;
    // to_string sees the char as a number, so network(1) is named "net1", and its address is the
    // four bytes 10, 1, 0, 0. The brace form keeps the zero bytes, which a C string would end at.
    net.Name = "net" + std::to_string(second);
    net.Network = std::string{10, second, 0, 0};
    auto done = app_->service->CreateNetwork(net);
    EXPECT_TRUE(done) << done.error().text();
    return net;
  }

  // The path goes unchanged into target, path and raw_path, so it should hold no query or escapes.
  // No cookie is set, so a console request arrives without a session.
  static httpd::Request request(std::string method, std::string path, std::string body = "") {
    httpd::Request r;
    r.method = std::move(method);
    r.target = path;
    r.path = r.raw_path = path;
    r.proto = "HTTP/1.1";
    r.host = "hub";
    r.remote_addr = "127.0.0.1:1000";
    r.body = std::move(body);
    return r;
  }
  httpd::BufferedResponse call(httpd::Request r) {
    httpd::BufferedResponse w;
    app_->handler()(w, r);
    w.Finish();
    return w;
  }
  httpd::BufferedResponse call(const store::Peer& p, std::string method, std::string path, std::string body = "") {
    auto r = request(std::move(method), std::move(path), std::move(body));
    // Basic authentication with the user name "peer" and the API key as the password.
    r.header.Add("Authorization", "Basic " + base::Base64Encode("peer:" + p.APIKey));
    return call(std::move(r));
  }

  sqliteutil::TestDir dir_;
  std::unique_ptr<App> app_;
  int made_ = 0;
};

TEST_F(PeerAnswersTest, NoAnswerShowsAnythingOfAnotherRequest) {
  // The state answers of one thread share the message they are made in:
  // each must show its own network's peers and nothing else, whatever came
  // before on that thread.
  store::Network a = network(1), b = network(2);
  // Peers 3 and 4 share network a and peer 9 is alone in b, so a PeerIP in an answer tells which
  // network it came from.
  store::Peer a3 = peer(a, 3), a4 = peer(a, 4), b9 = peer(b, 9);
  const std::string keys = R"({"EncPubKey":"AAEC","PubSignKey":"AwQF"})";
  auto registered = call(b9, "POST", "/peer/init/", keys);
  ASSERT_EQ(registered.status(), 200) << registered.body();
  EXPECT_NE(registered.body().find(R"({"PeerIP":9,)"), std::string::npos);
  EXPECT_EQ(registered.body().find(R"({"PeerIP":3,)"), std::string::npos);

  // Peers 3 and 4 exist but have not registered, so the state of a lists nobody. An entry here
  // would be left over from the registration of peer 9 just before.
  auto emptyA = call(a4, "GET", "/peer/fetch-state/");
  ASSERT_EQ(emptyA.status(), 200);
  EXPECT_EQ(emptyA.body().find("\"PeerIP\""), std::string::npos) << emptyA.body();

  ASSERT_EQ(call(a3, "POST", "/peer/init/", keys).status(), 200);
  // The fetches alternate a, b, a, so that each follows an answer for the other network or a
  // registration. The last asks as peer 3 and must match peer 4's answer byte for byte: the text
  // depends on the network, not on who asks.
  auto stateA = call(a4, "GET", "/peer/fetch-state/");
  auto stateB = call(b9, "GET", "/peer/fetch-state/");
  auto againA = call(a3, "GET", "/peer/fetch-state/");
  EXPECT_NE(stateA.body().find(R"({"PeerIP":3,)"), std::string::npos);
  EXPECT_EQ(stateA.body().find(R"({"PeerIP":9,)"), std::string::npos) << stateA.body();
  EXPECT_NE(stateB.body().find(R"({"PeerIP":9,)"), std::string::npos);
  EXPECT_EQ(stateB.body().find(R"({"PeerIP":3,)"), std::string::npos) << stateB.body();
  EXPECT_EQ(againA.body(), stateA.body());

  // A registration's answer after them carries its own network and state.
  auto initB = call(b9, "POST", "/peer/init/", keys);
  // The prefix pins the whole start of the answer, so a leftover ahead of the state would fail
  // here as well.
  EXPECT_TRUE(initB.body().starts_with(R"({"PeerIP":9,"Network":"CgIAAA==","NetworkState":{"Peers":[null,)"))
      << initB.body();
  EXPECT_EQ(initB.body().find(R"({"PeerIP":3,)"), std::string::npos) << initB.body();
}

using ConsoleHeadersTest = PeerAnswersTest;

// Every answer of the console, whatever its status, tells the browser to
// keep no copy, frame nothing and load only the hub's own files; answers
// over HTTPS, console or not, pin the browser to HTTPS.
TEST_F(ConsoleHeadersTest, ConsoleAnswersCarryThemAndHttpsAnswersPinHttps) {
  store::Network net = network(1);
  store::Peer p = peer(net, 3);
  // The form type is set so that the body is read as a form and the request fails on its CSRF
  // value, with 400.
  auto post = request("POST", "/sign-in/", "Password=x&CSRF=wrong");
  post.header.Set("Content-Type", "application/x-www-form-urlencoded");
  auto withKey = request("GET", "/peer/fetch-state/");
  withKey.header.Add("Authorization", "Basic " + base::Base64Encode("peer:" + p.APIKey));
  struct Case {
    std::string_view name;
    httpd::Request r;
    int status;
    // Whether the answer must carry the kConsole headers; if not, they must be absent, save the
    // one exception in the loop.
    bool console;
  };
  // The status shows which gate answered: 303 for an admin page without a sign-in, 401 for a
  // missing key. An unknown page gets a console redirect, while a wrong method gets a 405 without
  // the console headers.
  const Case kCases[] = {
      {"sign-in page", request("GET", "/sign-in/"), 200, true},
      {"root redirect", request("GET", "/"), 303, true},
      {"signed-in page, signed out", request("GET", "/admin/network/list/"), 303, true},
      {"CSRF mismatch", post, 400, true},
      {"head of a page", request("HEAD", "/sign-in/"), 200, true},
      {"fetch-state", withKey, 200, false},
      {"peer API without a key", request("GET", "/peer/fetch-state/"), 401, false},
      {"stylesheet", request("GET", "/static/custom.css"), 200, false},
      {"unknown page", request("GET", "/nowhere"), 303, true},
      {"method not allowed", request("PUT", "/sign-in/"), 405, false},
  };
  const std::pair<std::string_view, std::string_view> kConsole[] = {
      {"Cache-Control", "no-store"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'self'; script-src 'self'; connect-src 'self'; img-src 'self'; "
       "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "same-origin"},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, tls ? " over HTTPS" : ""));
      // The table is const and each row runs twice, so tls is set on a copy; ten rows make twenty
      // requests.
      auto r = c.r;
      r.tls = tls;
      auto w = call(std::move(r));
      EXPECT_EQ(w.status(), c.status);
      const auto& h = w.sent_header();
      for (const auto& [name, value] : kConsole) {
        if (c.console) {
          // Comparing the full list of values also catches a header sent twice, which reading a
          // single value could miss.
          EXPECT_EQ(h.Values(name), std::vector<std::string_view>{value}) << name;
        } else if (name != "X-Content-Type-Options") {
          // X-Content-Type-Options is left unchecked on other answers, so they may carry it or
          // not.
          EXPECT_FALSE(h.Has(name)) << name;
        }
      }
      if (tls) {
        EXPECT_EQ(h.Get("Strict-Transport-Security"), "max-age=31536000");
      } else {
        // Over plain HTTP the header must be absent on every row, console or not.
        EXPECT_FALSE(h.Has("Strict-Transport-Security"));
      }
    }
  }
}

}  // namespace
}  // namespace hub::app
