// Problem documents through the real hub process: the console's and the
// peers' mistakes answered as application/problem+json to a client that
// asks for it, the same requests answered as before to one that does not,
// and the request counters telling the client's mistakes from the hub's
// own faults.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "lib/sqliteutil/test_dir.h"
#include "tests/support/client.h"
#include "tests/support/hub.h"

namespace hubtest {
namespace {

const std::string kAsk = "Accept: application/problem+json";
const std::string kKeys = R"({"EncPubKey":"AAEC","PubSignKey":"AwQF"})";

// What a mistake is answered with: today's plain answer, and the problem
// document's status, field (empty: none) and a part of its detail.
struct Mistake {
  std::string name;
  std::function<Request()> request;
  int plainStatus;
  std::string plainBody;  // whole
  int status;
  std::string field;
  std::string detail;
};

// The sum of the request counters whose labels hold part.
double requests(const std::map<std::string, double>& samples, std::string_view part) {
  double sum = 0;
  for (const auto& [series, value] : samples) {
    if (series.starts_with("hub_http_requests_total{") && series.find(part) != std::string::npos) sum += value;
  }
  return sum;
}

// What promtool says of a rules unit test of docs/alerts.yml over the
// given input series (each a series and its values, promtool's notation)
// that expects no alert at 15m; nothing when promtool is not installed.
std::optional<std::pair<int, std::string>> alertsQuietAt15m(
    const std::vector<std::pair<std::string, std::string>>& series) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
  sqliteutil::TestDir dir;
  std::string test = dir.path("alerts_test.yml"), out = dir.path("promtool.out");
  {
    std::ofstream f(test);
    f << "rule_files: ['" << HUB_SOURCE_DIR << "/docs/alerts.yml']\nevaluation_interval: 1m\ntests:\n"
      << "  - interval: 1m\n    input_series:\n";
    for (const auto& [name, values] : series) {
      f << "      - series: '" << name << "'\n        values: '" << values << "'\n";
    }
    f << "    alert_rule_test:\n      - eval_time: 15m\n        alertname: HubServerFaults\n        exp_alerts: []\n";
  }
  int status = std::system(fmt::format("promtool test rules '{}' > '{}' 2>&1", test, out).c_str());
  std::ifstream said(out);
  return std::pair{status, std::string(std::istreambuf_iterator<char>(said), {})};
}

class ProblemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = StartWithOps();
    if (!started) {
      startError_ = started.error().text();
      return;
    }
    hub_ = std::move(started->hub);
    opsPort_ = started->opsPort;
    admin_.emplace(hub_->port());
    if (admin_->SignIn(hub_->password()).status != 303) startError_ = "sign-in failed";
  }
  static void TearDownTestSuite() {
    admin_.reset();
    hub_.reset();
  }
  void SetUp() override { ASSERT_TRUE(startError_.empty()) << startError_; }

  static Browser& admin() { return *admin_; }
  static Client client() { return Client(hub_->port()); }
  static std::string scrapeText() { return Client(opsPort_).Get("/metrics").body; }
  static std::map<std::string, double> scrape() {
    auto r = Client(opsPort_).Get("/metrics");
    EXPECT_EQ(r.status, 200) << r.error;
    return MetricSamples(r.body);
  }

  // A console form post of fields with the session and its token, and the
  // extra header lines.
  static Request form(std::string target, Fields fields) {
    fields.insert(fields.begin(), {"CSRF", admin().csrf()});
    return MakeRequest("POST", std::move(target), {"Content-Type: application/x-www-form-urlencoded"},
                       FormEncode(fields));
  }

  // Sends r as the signed-in browser does, with extra header lines.
  static Response send(Request r, const std::vector<std::string>& extra) {
    r.headers.insert(r.headers.end(), extra.begin(), extra.end());
    return admin().Do(std::move(r));
  }

  static inline std::unique_ptr<Hub> hub_;
  static inline uint16_t opsPort_ = 0;
  static inline std::optional<Browser> admin_;
  static inline std::string startError_;
};

// Checks that r is a problem document with status, field and a detail
// that holds detail; its member "error" is the plain answer's text.
void expectProblem(const Response& r, int status, const std::string& field, const std::string& detail,
                   const std::string& plain) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/problem+json");
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(r.body, ec);
  ASSERT_FALSE(ec) << r.body;
  ASSERT_TRUE(doc.is_object()) << r.body;
  const auto& o = doc.as_object();
  for (const char* member : {"type", "title", "detail"}) {
    ASSERT_TRUE(o.contains(member) && o.at(member).is_string()) << member << " in " << r.body;
    EXPECT_FALSE(o.at(member).as_string().empty()) << member;
  }
  ASSERT_TRUE(o.contains("status") && o.at("status").is_int64()) << r.body;
  EXPECT_EQ(o.at("status").as_int64(), status);
  std::string said(o.at("detail").as_string());
  EXPECT_NE(said.find(detail), std::string::npos) << said;
  if (field.empty()) {
    EXPECT_FALSE(o.contains("field")) << r.body;
  } else {
    ASSERT_TRUE(o.contains("field")) << r.body;
    EXPECT_EQ(o.at("field").as_string(), field);
  }
  ASSERT_TRUE(o.contains("error") && o.at("error").is_string()) << r.body;
  EXPECT_EQ(std::string(o.at("error").as_string()) + "\n", plain);
}

TEST_F(ProblemTest, MistakesGetProblemsWhenAskedAndTodaysAnswersElse) {
  auto made = admin().Do(form("/admin/network/create/", {{"Name", "home"}, {"Network", "10.1.2.0"}}));
  ASSERT_EQ(made.status, 303) << made.body;
  const std::string id = made.header("Location").value_or("").substr(made.header("Location")->find('=') + 1);
  ASSERT_EQ(
      admin().Post("/admin/peer/create/", {{"NetworkID", id}, {"IP", "1"}, {"Name", "laptop"}, {"Port", "456"}}).status,
      303);
  // A network made and deleted: its links are stale.
  auto gone = admin().Do(form("/admin/network/create/", {{"Name", "gone"}, {"Network", "10.1.9.0"}}));
  ASSERT_EQ(gone.status, 303);
  const std::string goneID = gone.header("Location").value_or("").substr(gone.header("Location")->find('=') + 1);
  ASSERT_EQ(admin().Post("/admin/network/delete/?NetworkID=" + goneID, {}).status, 303);
  // The peer's key, read from the store (identifiers drawn in this process
  // might equal the hub's: everything is made through the console).
  auto laptop = hub_->openAPI()->GetPeer(std::stoll(id), 1);
  ASSERT_TRUE(laptop) << laptop.error().text();
  const std::string auth = AuthHeader(laptop->APIKey);

  auto peerPost = [&](std::string body, std::string type) {
    return [=] { return MakeRequest("POST", "/peer/init/", {auth, "Content-Type: " + type}, body); };
  };

  const std::vector<Mistake> mistakes = {
      {"duplicate network name",
       [&] { return form("/admin/network/create/", {{"Name", "home"}, {"Network", "10.1.3.0"}}); }, 500,
       "UNIQUE constraint failed: networks.Name\n", 409, "Name", "A network named home already exists."},
      {"duplicate peer address",
       [&] {
         return form("/admin/peer/create/", {{"NetworkID", id}, {"IP", "1"}, {"Name", "phone"}, {"Port", "456"}});
       },
       500, "UNIQUE constraint failed: peers.NetworkID, peers.PeerIP\n", 409, "IP",
       "A peer already uses 10.1.2.1 in network home."},
      {"network with a prefix length",
       [&] { return form("/admin/network/create/", {{"Name", "other"}, {"Network", "10.1.4.0/24"}}); }, 500,
       "ParseAddr(\"10.1.4.0/24\"): unexpected character (at \"/24\")\n", 400, "Network", "without a prefix length"},
      {"port out of range",
       [&] {
         return form("/admin/peer/create/", {{"NetworkID", id}, {"IP", "2"}, {"Name", "phone"}, {"Port", "70000"}});
       },
       500, "Error in field Port: ParseUint: parsing \"70000\": value out of range\n", 422, "Port",
       "Port must be a whole number from 1 to 65535."},
      {"stale link", [&] { return MakeRequest("GET", "/admin/network/view/?NetworkID=" + goneID); }, 500,
       "sql: no rows in result set\n", 404, "", "may have been deleted"},
      {"form of another session",
       [&] {
         return MakeRequest("POST", "/admin/network/create/", {"Content-Type: application/x-www-form-urlencoded"},
                            "CSRF=x&Name=y");
       },
       400, "CSRF mismatch\n", 400, "CSRF", "reload the page"},
      {"form content type", peerPost(kKeys, "application/x-www-form-urlencoded"), 500, "EOF\n", 415, "",
       "Content-Type: application/json"},
      {"missing field", peerPost(R"({"EncPubKey":"AAEC"})", "application/json"), 500,
       "NOT NULL constraint failed: peers.PubSignKey\n", 422, "PubSignKey", "PubSignKey is missing"},
      {"bad Base64", peerPost(R"({"EncPubKey":"AA=C","PubSignKey":"AwQF"})", "application/json"), 500,
       "illegal base64 data at input byte 2\n", 400, "EncPubKey", "EncPubKey must be standard Base64"},
      {"cut-off JSON", peerPost(R"({"EncPubKey":)", "application/json"), 500, "unexpected EOF\n", 400, "",
       "one JSON object"},
      {"unknown API key",
       [] { return MakeRequest("GET", "/peer/fetch-state/", {AuthHeader("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")}); }, 401,
       "Not authorized\n", 401, "", "API key"},
  };

  auto before = scrape();
  for (const auto& m : mistakes) {
    SCOPED_TRACE(m.name);
    auto plain = send(m.request(), {});
    EXPECT_EQ(plain.status, m.plainStatus);
    EXPECT_EQ(plain.body, m.plainBody);
    EXPECT_EQ(plain.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    expectProblem(send(m.request(), {kAsk}), m.status, m.field, m.detail, m.plainBody);
  }

  // A wrong password, from an address of its own (its throttle counts
  // failures by address).
  Browser stranger(hub_->port(), "127.0.0.9");
  ASSERT_EQ(stranger.Get("/sign-in/").status, 200);
  auto signIn = [&](std::vector<std::string> extra) {
    Request r = MakeRequest("POST", "/sign-in/", {"Content-Type: application/x-www-form-urlencoded"},
                            FormEncode({{"CSRF", stranger.csrf()}, {"Password", "wrong"}}));
    r.headers.insert(r.headers.end(), extra.begin(), extra.end());
    return stranger.Do(std::move(r));
  };
  auto plain = signIn({});
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.body, "not authorized\n");
  expectProblem(signIn({kAsk}), 401, "Password", "The password is wrong", "not authorized\n");

  // Every mistake was counted as the client's: an alert on the hub's own
  // faults stays silent, whatever today's status of the mistake is.
  auto after = scrape();
  EXPECT_EQ(requests(after, R"(fault="server")"), requests(before, R"(fault="server")"));
  EXPECT_EQ(requests(after, R"(fault="client")") - requests(before, R"(fault="client")"),
            2.0 * static_cast<double>(mistakes.size()) + 2);
  EXPECT_GE(requests(after, R"(method="POST",route="/admin/network/create/",status="500",fault="client")"), 2)
      << scrapeText();

  // The example alert on the hub's own faults, over the request counters
  // as they moved here, made again each minute for 20 minutes (as an
  // operator who keeps making these mistakes would): it stays silent. The
  // same growth counted as the hub's own fault makes it fire, so the
  // silence is the label's doing.
  std::vector<std::pair<std::string, std::string>> recorded, asServer;
  for (const auto& [series, value] : after) {
    if (!series.starts_with("hub_http_requests_total{") || series.find("fault=\"none\"") != std::string::npos) continue;
    double delta = value - (before.contains(series) ? before.at(series) : 0);
    std::string labelled = "hub_http_requests_total{job=\"hub\",instance=\"hub:9090\"," + series.substr(24);
    recorded.emplace_back(labelled, fmt::format("{}+{}x20", value, delta));
    std::string server = labelled;
    if (auto at = server.find("fault=\"client\""); at != std::string::npos) {
      server.replace(at, 14, "fault=\"server\"");
      asServer.emplace_back(server, fmt::format("{}+{}x20", value, delta));
    }
  }
  ASSERT_FALSE(asServer.empty());
  auto quiet = alertsQuietAt15m(recorded);
  if (!quiet) GTEST_SKIP() << "promtool is not installed (Debian package prometheus; tools/setup installs it)";
  EXPECT_EQ(quiet->first, 0) << quiet->second;
  auto control = alertsQuietAt15m(asServer);
  ASSERT_TRUE(control);
  EXPECT_NE(control->first, 0) << control->second;
  EXPECT_NE(control->second.find("HubServerFaults"), std::string::npos) << control->second;
}

// Only a request that prefers the problem type gets it.
TEST_F(ProblemTest, TheAcceptHeaderIsReadAsAList) {
  struct Case {
    std::vector<std::string> headers;
    bool problem;
  } cases[] = {
      {{"Accept: application/problem+json"}, true},
      {{"Accept: text/html, application/problem+json;q=0.9"}, true},
      {{"Accept: application/json", "Accept: application/problem+json"}, true},
      {{"Accept: APPLICATION/PROBLEM+JSON; charset=utf-8"}, true},
      {{}, false},
      {{"Accept: */*"}, false},
      {{"Accept: application/*"}, false},
      {{"Accept: application/problem+json;q=0"}, false},
      {{"Accept: application/problem+json;q=0.5, text/plain"}, false},
      {{"Accept: application/json"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.headers, " | ")));
    auto r = client().Do(MakeRequest("GET", "/peer/fetch-state/", c.headers));
    if (c.problem) {
      expectProblem(r, 401, "", "API key", "Not authorized\n");
    } else {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, "Not authorized\n");
    }
  }
}

}  // namespace
}  // namespace hubtest
