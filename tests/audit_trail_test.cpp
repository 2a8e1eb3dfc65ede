// The audit trail of a real hub process: each console action and each
// registration that changes a peer's keys leaves its line in audit.log,
// and no secret is in the file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "tests/support/client.h"
#include "tests/support/hub.h"

namespace hubtest {
namespace {

namespace json = boost::json;

// Parses the file one line at a time. A line that is not JSON fails the test and is left out, and
// JSON that is not an object is left out silently. A file that cannot be opened gives an empty
// result. The check of the line count in the test catches the last two.
std::vector<json::object> auditLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<json::object> out;
  for (std::string line; std::getline(in, line);) {
    json::error_code ec;
    auto v = json::parse(line, ec);
    EXPECT_FALSE(ec) << line;
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

// Gives the value as JSON text, so strings keep their quotes and numbers and booleans have none:
// "five" with quotes, but 5 and true without. A missing key gives (none), which is not JSON and so
// differs from any value present, null included.
std::string field(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v ? json::serialize(*v) : "(none)";
}

// Walks one hub through its console actions and key registrations, then compares the whole log
// with a list in the same order. Adding or moving a request here means changing the list too.
TEST(AuditTrailTest, EachActionLeavesItsLine) {
  auto started = Hub::Start();
  ASSERT_TRUE(started) << started.error().text();
  Hub& hub = **started;
  std::string path = hub.root() + "/audit.log";
  Browser admin(hub.port());
  Client peers(hub.port());
  const std::string password = hub.password();
  const std::string newPassword = "a new password";

  // A refused sign-in is answered with 500 and still leaves a line, with Success false.
  EXPECT_EQ(admin.SignIn("wrong").status, 500);
  ASSERT_EQ(admin.SignIn(password).status, 303);
  EXPECT_EQ(admin
                .Post("/admin/password/edit/",
                      {{"CurrentPassword", password}, {"NewPassword", "short"}, {"NewPassword2", "short"}})
                .status,
            500);
  EXPECT_EQ(admin
                .Post("/admin/password/edit/",
                      {{"CurrentPassword", password}, {"NewPassword", newPassword}, {"NewPassword2", newPassword}})
                .status,
            303);
  auto created = admin.Post("/admin/network/create/", {{"Name", "audited"}, {"Network", "10.7.7.0"}});
  ASSERT_EQ(created.status, 303);
  // Takes all that follows the first equals sign, so a Location ending in ?NetworkID=7 gives 7.
  // This works only while the ID is the last thing in the address.
  auto networkID = created.header("Location")->substr(created.header("Location")->find('=') + 1);
  ASSERT_EQ(
      admin
          .Post("/admin/peer/create/",
                {{"NetworkID", networkID}, {"IP", "5"}, {"Name", "five"}, {"PublicIP", "1.2.3.4"}, {"Port", "500"}})
          .status,
      303);
  ASSERT_EQ(admin
                .Post(fmt::format("/admin/peer/edit/?NetworkID={}&PeerIP=5", networkID),
                      {{"Name", "fifth"}, {"PublicIP", ""}, {"Port", "501"}, {"Relay", "1"}})
                .status,
            303);

  auto service = hub.openAPI();
  // The API key is read from the service while the peer still exists. It authorizes the
  // registrations below and is one of the secrets searched for at the end.
  auto peer = service->GetPeer(std::stoll(networkID), 5);
  ASSERT_TRUE(peer);
  std::string auth = "Authorization: " + BasicAuth("", peer->APIKey);
  auto registerKeys = [&](std::string_view keys) {
    return peers.Post("/peer/init/", std::string(keys), "application/json", {auth}).status;
  };
  EXPECT_EQ(registerKeys(R"({"EncPubKey":"AAEC","PubSignKey":"AwQF"})"), 200);  // the first
  EXPECT_EQ(registerKeys(R"({"EncPubKey":"AAEC","PubSignKey":"AwQF"})"), 200);  // the same keys: no line
  EXPECT_EQ(registerKeys(R"({"EncPubKey":"AAED","PubSignKey":"AwQF"})"), 200);  // a new key
  EXPECT_EQ(peers.Get("/peer/fetch-state/", {auth}).status, 200);               // no change

  ASSERT_EQ(admin.Post(fmt::format("/admin/peer/delete/?NetworkID={}&PeerIP=5", networkID), {}).status, 303);
  ASSERT_EQ(admin.Post(fmt::format("/admin/network/delete/?NetworkID={}", networkID), {}).status, 303);
  // Taken before the sign-out, so that the search below looks for the session this test really
  // used.
  std::string session = admin.cookie();
  ASSERT_EQ(admin.Post("/admin/sign-out/", {}).status, 303);

  auto lines = auditLines(path);
  // Only the fields listed are compared, so a line may carry others without failing.
  struct Want {
    std::string action;
    std::vector<std::pair<std::string, std::string>> fields;
  } want[] = {
      {"sign-in", {{"Success", "false"}}},
      {"sign-in", {{"Success", "true"}}},
      {"password-change", {{"Success", "false"}, {"Error", R"("password is too short")"}}},
      {"password-change", {{"Success", "true"}}},
      {"network-create", {{"NetworkID", networkID}, {"Name", R"("audited")"}, {"Network", R"("10.7.7.0")"}}},
      {"peer-create",
       {{"NetworkID", networkID},
        {"PeerIP", "5"},
        {"Name", R"("five")"},
        {"PublicIP", R"("1.2.3.4")"},
        {"Port", "500"},
        {"Relay", "false"}}},
      {"peer-edit",
       {{"NetworkID", networkID},
        {"PeerIP", "5"},
        {"Name", R"("fifth")"},
        {"PublicIP", R"("")"},
        {"Port", "501"},
        {"Relay", "true"}}},
      {"peer-register", {{"NetworkID", networkID}, {"PeerIP", "5"}, {"First", "true"}}},
      {"peer-register", {{"NetworkID", networkID}, {"PeerIP", "5"}, {"First", "false"}}},
      {"peer-delete", {{"NetworkID", networkID}, {"PeerIP", "5"}, {"Name", R"("fifth")"}}},
      {"network-delete", {{"NetworkID", networkID}, {"Name", R"("audited")"}}},
      {"sign-out", {}},
  };
  // Must stop the test on a mismatch, because the loop below indexes want by the number of lines.
  // It also proves that repeating the same keys and fetching the state left no line.
  ASSERT_EQ(lines.size(), std::size(want));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(fmt::format("line {}: {}", i, json::serialize(lines[i])));
    EXPECT_EQ(field(lines[i], "Action"), json::serialize(json::value(want[i].action)));
    // The opening quote belongs to the JSON text that field() returns. The client's port differs
    // between runs, so only the start is compared.
    EXPECT_TRUE(field(lines[i], "Client").starts_with("\"127.0.0.1:"));
    EXPECT_TRUE(field(lines[i], "Time").ends_with("Z\""));
    for (const auto& [key, value] : want[i].fields) EXPECT_EQ(field(lines[i], key), value) << key;
  }

  std::ifstream in(path);
  std::string text(std::istreambuf_iterator<char>(in), {});
  // Searches the raw file, so a secret is found in any field or key, expected or not. An empty
  // string is found in every text, so a secret that came back empty fails the test too.
  for (const std::string& secret : {password, newPassword, peer->APIKey, session}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "a secret in the audit log";
  }
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read and write the log. The mask removes the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

}  // namespace
}  // namespace hubtest
