// The hub against a hostile or careless client: no secret reaches the log,
// no POST passes without its session's CSRF token, SQL in any text field
// is data and never code, and "/static/" serves its own tree and nothing
// else.
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "lib/idgen/idgen.h"
#include "lib/sqliteutil/test_dir.h"
#include "platform/base/encoding.h"

namespace hubtest {
namespace {

using hubtest::Browser;
using hubtest::Fields;
using hubtest::Response;

const std::vector<std::string> kInjections = {
    "x'); DROP TABLE peers;--",
    "\" OR 1=1 --",
    "Robert'); DELETE FROM sessions; --",
    "'; UPDATE config SET Password='x' WHERE 1=1; --",
    "1; DROP TABLE networks",
    "%' OR '%'='",
};

// A database dump without the rows of sessions that are not signed in.
std::string withoutNewSessions(const std::string& dump) {
  std::string out;
  for (size_t i = 0, nl; (nl = dump.find('\n', i)) != std::string::npos; i = nl + 1) {
    std::string_view line(dump.data() + i, nl - i);
    if (line.starts_with("sessions ") && line.find("'|0|") != std::string_view::npos) continue;
    out.append(line);
    out += '\n';
  }
  return out;
}

class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hub = HubProcess::Start({.root = dir_.dir().string()});
    ASSERT_TRUE(hub) << hub.error().text();
    hub_ = std::move(*hub);
    password_ = hub_->password();
    ASSERT_EQ(password_.size(), 32u);
  }

  std::string db() const { return hub_->dbPath(); }
  std::string one(std::string_view sql) const {
    auto rows = hubtest::QueryColumn(db(), sql);
    return rows.empty() ? "" : rows[0];
  }
  // A signed-in browser.
  Browser admin() {
    Browser b(hub_->port());
    auto r = b.SignIn(password_);
    EXPECT_EQ(r.status, 303) << r.body;
    return b;
  }
  // A network made in the console; its NetworkID.
  std::string createNetwork(Browser& b, std::string_view name, std::string_view address) {
    auto r = b.Post("/admin/network/create/", {{"Name", std::string(name)}, {"Network", std::string(address)}});
    EXPECT_EQ(r.status, 303) << r.body;
    std::string loc = r.header("Location").value_or("=");
    return loc.substr(loc.find('=') + 1);
  }
  // The schema and every table's row count: what an injected statement
  // would change.
  std::string shape() const {
    std::string out;
    for (const auto& s : hubtest::QueryColumn(db(), "SELECT type || ' ' || name FROM sqlite_master ORDER BY name")) {
      out += s + "\n";
    }
    for (std::string t : {"config", "sessions", "networks", "peers", "migrations"}) {
      out += t + " " + one(fmt::format("SELECT count(*) FROM {}", t)) + "\n";
    }
    return out;
  }

  sqliteutil::TestDir dir_;
  std::unique_ptr<HubProcess> hub_;
  std::string password_;
};

// A whole session of an operator and a peer: sign-in, a network and a peer
// made, the peer registering and fetching, an edit, a refused CSRF and a
// refused key, a password change, deletes, sign-outs. No line of the log
// carries a session ID, a CSRF token, an API key, a password hash or a
// password, except the initial password in its one "Setting password:" line.
TEST_F(SecurityTest, LogsCarryNoSecrets) {
  std::set<std::string> secrets;
  Browser b(hub_->port());
  b.Get("/sign-in/");
  auto wrong = b.Post("/sign-in/", {{"Password", "not-the-password-1"}});
  EXPECT_EQ(wrong.status, 500);
  secrets.insert("not-the-password-1");
  ASSERT_EQ(b.SignIn(password_).status, 303);
  secrets.insert(b.cookie());
  secrets.insert(b.csrf());

  std::string id = createNetwork(b, "secnet", "10.9.8.0");
  ASSERT_EQ(
      b.Post("/admin/peer/create/", {{"NetworkID", id}, {"IP", "7"}, {"Name", "secpeer"}, {"Port", "51820"}}).status,
      303);
  std::string q = fmt::format("?NetworkID={}&PeerIP=7", id);
  EXPECT_EQ(b.Get("/admin/peer/view/" + q).status, 200);
  const std::string key = one("SELECT APIKey FROM peers");
  ASSERT_EQ(key.size(), 32u);
  secrets.insert(key);
  secrets.insert(hubtest::BasicAuth("peer", key).substr(6));
  Conn peer(hub_->port());
  auto reg = peer.Do(hubtest::MakeRequest("POST", "/peer/init/", {AuthHeader(key), "Content-Type: application/json"},
                                          InitBody("enc", "sign")));
  EXPECT_EQ(reg.status, 200) << reg.body;
  EXPECT_EQ(peer.Do(hubtest::MakeRequest("GET", "/peer/fetch-state/", {AuthHeader(key)})).status, 200);
  EXPECT_EQ(peer.Do(hubtest::MakeRequest("GET", "/peer/fetch-state/", {AuthHeader(key + "x")})).status, 401);
  secrets.insert(key + "x");
  EXPECT_EQ(b.Post("/admin/peer/edit/" + q, {{"Name", "secpeer2"}, {"Port", "7"}}).status, 303);
  // A POST with another session's token is refused and logged without it.
  Browser other(hub_->port());
  other.Get("/sign-in/");
  secrets.insert(other.cookie());
  secrets.insert(other.csrf());
  auto stolen = b.Do(hubtest::MakeRequest("POST", "/admin/peer/delete/" + q,
                                          {"Content-Type: application/x-www-form-urlencoded"},
                                          hubtest::FormEncode({{"CSRF", other.csrf()}})));
  EXPECT_EQ(stolen.status, 400);

  secrets.insert(one("SELECT CAST(Password AS TEXT) FROM config"));
  const std::string next = "a-new-password-" + idgen::NewToken();
  secrets.insert(next);
  ASSERT_EQ(
      b.Post("/admin/password/edit/", {{"CurrentPassword", password_}, {"NewPassword", next}, {"NewPassword2", next}})
          .status,
      303);
  secrets.insert(one("SELECT CAST(Password AS TEXT) FROM config"));
  for (const auto& s : hubtest::QueryColumn(db(), "SELECT SessionID || ' ' || CSRF FROM sessions")) {
    secrets.insert(s.substr(0, s.find(' ')));
    secrets.insert(s.substr(s.find(' ') + 1));
  }
  EXPECT_EQ(b.Post("/admin/sign-out/", {}).status, 303);

  Browser again(hub_->port());
  ASSERT_EQ(again.SignIn(next).status, 303);
  secrets.insert(again.cookie());
  secrets.insert(again.csrf());
  EXPECT_EQ(again.Post("/admin/peer/delete/" + q, {}).status, 303);
  EXPECT_EQ(again.Post("/admin/network/delete/?NetworkID=" + id, {}).status, 303);
  auto out = again.Post("/admin/sign-out/", {});
  EXPECT_EQ(out.status, 303);
  secrets.erase("");

  // Every line of the run is in once the last sign-out's access line is.
  ASSERT_TRUE(hub_->waitForLine([&](std::string_view l) {
    return l.starts_with(out.logPrefix() + "POST /admin/sign-out/");
  })) << "no access line for the last sign-out";
  int passwordLines = 0;
  for (const auto& line : hub_->lines()) {
    SCOPED_TRACE(line);
    for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << "a secret in the log: " << s;
    if (line.find(password_) != std::string::npos) {
      ++passwordLines;
      EXPECT_EQ(line, "Setting password: " + password_);
    }
  }
  EXPECT_EQ(passwordLines, 1);
  EXPECT_GT(secrets.size(), 12u);
}

// Every POST route of the console refuses a missing or wrong token with
// 400 "CSRF mismatch" and changes nothing, for a signed-in session (and, for
// the sign-in form, a signed-out one with the right password).
TEST_F(SecurityTest, EveryPostRouteRefusesABadCSRFToken) {
  Browser b = admin();
  std::string id = createNetwork(b, "csrfnet", "10.7.7.0");
  std::string empty = createNetwork(b, "csrfempty", "10.7.8.0");
  ASSERT_EQ(b.Post("/admin/peer/create/", {{"NetworkID", id}, {"IP", "3"}, {"Name", "csrfpeer"}, {"Port", "9"}}).status,
            303);
  std::string q = fmt::format("?NetworkID={}&PeerIP=3", id);
  Browser signedOut(hub_->port());
  signedOut.Get("/sign-in/");
  Browser stranger(hub_->port());
  stranger.Get("/sign-in/");

  struct Route {
    Browser* who;
    std::string target;
    Fields fields;
  };
  const std::vector<Route> routes = {
      {&signedOut, "/sign-in/", {{"Password", password_}}},
      {&b, "/admin/sign-out/", {}},
      {&b, "/admin/network/create/", {{"Name", "csrfnew"}, {"Network", "10.7.9.0"}}},
      {&b, "/admin/network/delete/?NetworkID=" + empty, {}},
      {&b, "/admin/peer/create/", {{"NetworkID", id}, {"IP", "4"}, {"Name", "csrfnewpeer"}, {"Port", "9"}}},
      {&b, "/admin/peer/edit/" + q, {{"Name", "csrfedited"}, {"Port", "10"}}},
      {&b, "/admin/peer/delete/" + q, {}},
      {&b,
       "/admin/password/edit/",
       {{"CurrentPassword", password_}, {"NewPassword", "abcdefgh1"}, {"NewPassword2", "abcdefgh1"}}},
  };
  struct Token {
    std::string name;
    std::function<hubtest::Request(const Route&)> make;
  };
  auto form = [](const Route& r, std::optional<std::string> token, std::string queryToken = "") {
    Fields f;
    if (token) f.emplace_back("CSRF", *token);
    f.insert(f.end(), r.fields.begin(), r.fields.end());
    std::string target = r.target;
    if (!queryToken.empty()) target += (target.find('?') == std::string::npos ? "?CSRF=" : "&CSRF=") + queryToken;
    return hubtest::MakeRequest("POST", target, {"Content-Type: application/x-www-form-urlencoded"},
                                hubtest::FormEncode(f));
  };
  const std::vector<Token> tokens = {
      {"no token", [&](const Route& r) { return form(r, std::nullopt); }},
      {"empty token", [&](const Route& r) { return form(r, ""); }},
      {"random token", [&](const Route& r) { return form(r, idgen::NewToken()); }},
      {"another session's token", [&](const Route& r) { return form(r, stranger.csrf()); }},
      {"the token in lower case",
       [&](const Route& r) {
         std::string t = r.who->csrf();
         for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         return form(r, t);
       }},
      {"the token and one more byte", [&](const Route& r) { return form(r, r.who->csrf() + "A"); }},
      {"the token cut short", [&](const Route& r) { return form(r, r.who->csrf().substr(0, 31)); }},
      {"wrong in the body, right in the query", [&](const Route& r) { return form(r, "x", r.who->csrf()); }},
      {"the right token in a body of another type",
       [&](const Route& r) {
         auto req = form(r, r.who->csrf());
         req.headers = {"Content-Type: text/plain"};
         return req;
       }},
      {"a multipart body with a wrong token",
       [&](const Route& r) {
         std::string body = "--B\r\nContent-Disposition: form-data; name=\"CSRF\"\r\n\r\nwrong\r\n";
         for (const auto& [k, v] : r.fields) {
           body += fmt::format("--B\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", k, v);
         }
         body += "--B--\r\n";
         return hubtest::MakeRequest("POST", r.target, {"Content-Type: multipart/form-data; boundary=B"}, body);
       }},
  };
  const std::string before = hubtest::DumpDatabase(db());
  for (const auto& route : routes) {
    for (const auto& token : tokens) {
      SCOPED_TRACE(route.target + ", " + token.name);
      auto r = route.who->Do(token.make(route));
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "CSRF mismatch\n");
      EXPECT_TRUE(r.headerAll("Set-Cookie").empty()) << "a valid session got a new cookie";
    }
  }
  EXPECT_EQ(hubtest::DumpDatabase(db()), before);
  // The right token still works, so the refusals were about the token.
  EXPECT_EQ(b.Post("/admin/peer/edit/" + q, {{"Name", "csrfedited"}, {"Port", "10"}}).status, 303);
}

// SQL in every text field the hub takes: form fields, query parameters,
// the password, the API key of Basic credentials and the session cookie.
// Each is refused by validation or stored as it was sent; the schema and
// the rows stay as they were.
TEST_F(SecurityTest, SQLInTextFieldsIsOnlyData) {
  Browser b = admin();
  std::string id = createNetwork(b, "sqlnet", "10.6.6.0");
  ASSERT_EQ(b.Post("/admin/peer/create/", {{"NetworkID", id}, {"IP", "5"}, {"Name", "sqlpeer"}, {"Port", "9"}}).status,
            303);
  std::string q = fmt::format("?NetworkID={}&PeerIP=5", id);
  const std::string key = one("SELECT APIKey FROM peers");
  const std::string dumpBefore = hubtest::DumpDatabase(db());
  const std::string shapeBefore = shape();

  for (const auto& s : kInjections) {
    SCOPED_TRACE(s);
    struct Case {
      std::string name;
      hubtest::Request request;
      std::vector<int> want;  // any of these statuses
    };
    auto post = [&](std::string target, const Fields& f) {
      Fields all{{"CSRF", b.csrf()}};
      all.insert(all.end(), f.begin(), f.end());
      return hubtest::MakeRequest(
          "POST", std::move(target),
          {"Content-Type: application/x-www-form-urlencoded", "Cookie: SessionID=" + b.cookie()},
          hubtest::FormEncode(all));
    };
    std::string enc = hubtest::FormEncode({{"v", s}}).substr(2);
    const std::vector<Case> cases = {
        {"network name", post("/admin/network/create/", {{"Name", s}, {"Network", "10.6.7.0"}}), {500}},
        {"network address", post("/admin/network/create/", {{"Name", "sqlnet2"}, {"Network", s}}), {500}},
        {"peer name", post("/admin/peer/create/", {{"NetworkID", id}, {"IP", "6"}, {"Name", s}, {"Port", "9"}}), {500}},
        {"peer public address",
         post("/admin/peer/create/",
              {{"NetworkID", id}, {"IP", "6"}, {"Name", "sqlp6"}, {"PublicIP", s}, {"Port", "9"}}),
         {500}},
        {"peer port",
         post("/admin/peer/create/", {{"NetworkID", id}, {"IP", "6"}, {"Name", "sqlp6"}, {"Port", s}}),
         {500}},
        {"peer address byte",
         post("/admin/peer/create/", {{"NetworkID", id}, {"IP", s}, {"Name", "sqlp6"}, {"Port", "9"}}),
         {500}},
        {"edited name", post("/admin/peer/edit/" + q, {{"Name", s}, {"Port", "9"}}), {500}},
        {"NetworkID in the form",
         post("/admin/peer/create/", {{"NetworkID", s}, {"IP", "6"}, {"Name", "sqlp6"}}),
         {500}},
        {"NetworkID in the query",
         hubtest::MakeRequest("GET", "/admin/network/view/?NetworkID=" + enc, {"Cookie: SessionID=" + b.cookie()}),
         {500}},
        {"PeerIP in the query",
         hubtest::MakeRequest("GET", fmt::format("/admin/peer/view/?NetworkID={}&PeerIP={}", id, enc),
                              {"Cookie: SessionID=" + b.cookie()}),
         {500}},
        {"hosts listing query",
         hubtest::MakeRequest("GET", "/admin/network/hosts/?NetworkID=" + enc, {"Cookie: SessionID=" + b.cookie()}),
         {500}},
        {"current password",
         post("/admin/password/edit/",
              {{"CurrentPassword", s}, {"NewPassword", "abcdefgh1"}, {"NewPassword2", "abcdefgh1"}}),
         {500}},
        {"API key", hubtest::MakeRequest("GET", "/peer/fetch-state/", {AuthHeader(s)}), {401}},
        {"API key after a real one", hubtest::MakeRequest("GET", "/peer/fetch-state/", {AuthHeader(key + s)}), {401}},
        {"user name",
         hubtest::MakeRequest("GET", "/peer/fetch-state/", {"Authorization: " + hubtest::BasicAuth(s, key)}),
         {200}},
        {"cookie", hubtest::MakeRequest("GET", "/admin/network/list/", {"Cookie: SessionID=" + s}), {303}},
        {"query string of a page", hubtest::MakeRequest("GET", "/sign-in/?x=" + enc, {}), {200}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Conn conn(hub_->port());
      auto r = conn.Do(c.request);
      bool expected = std::find(c.want.begin(), c.want.end(), r.status) != c.want.end();
      EXPECT_TRUE(expected) << r.status << " " << r.error << r.body;
    }
    // A signed-out sign-in with it as the password is refused.
    Browser in(hub_->port());
    in.Get("/sign-in/");
    EXPECT_EQ(in.Post("/sign-in/", {{"Password", s}}).status, 500);
  }
  // Only new sessions, not signed in, were added (by the requests without a
  // valid cookie); everything else is as it was.
  EXPECT_EQ(one("SELECT count(*) FROM sessions WHERE SignedIn = 1"), "1");
  EXPECT_EQ(withoutNewSessions(hubtest::DumpDatabase(db())), withoutNewSessions(dumpBefore));
  auto shapeAfter = shape();
  EXPECT_EQ(shapeAfter.substr(0, shapeAfter.find("sessions ")), shapeBefore.substr(0, shapeBefore.find("sessions ")));

  // As a new password the text is stored (as its hash) exactly: signing in
  // with it works, and with a near miss does not.
  const std::string pwd = kInjections[0];
  ASSERT_EQ(
      b.Post("/admin/password/edit/", {{"CurrentPassword", password_}, {"NewPassword", pwd}, {"NewPassword2", pwd}})
          .status,
      303);
  Browser in(hub_->port());
  EXPECT_EQ(in.SignIn(pwd).status, 303);
  Browser miss(hub_->port());
  EXPECT_EQ(miss.SignIn(pwd.substr(0, pwd.size() - 1)).status, 500);
}

// "/static/" serves the two stylesheets and its listing, nothing else:
// dot segments, encoded dots, slashes and backslashes, NUL, overlong UTF-8
// and absolute-form targets end in 404 or in a redirect, and following one
// redirect never serves a file from outside the tree.
TEST_F(SecurityTest, StaticServesOnlyItsTree) {
  Conn conn(hub_->port());
  std::set<std::string> tree;
  for (std::string path : {"/static/custom.css", "/static/new.min.css", "/static/"}) {
    auto r = conn.Do(hubtest::MakeRequest("GET", path));
    ASSERT_EQ(r.status, 200) << path;
    tree.insert(r.body);
  }
  const std::vector<std::string> targets = {
      "/static/../hub/app.h",
      "/static/../../../../etc/passwd",
      "/static/%2e%2e/%2e%2e/etc/passwd",
      "/static/%2E%2E/custom.css",
      "/static/..%2f..%2fetc%2fpasswd",
      "/static/%2e%2e%2f%2e%2e%2fetc%2fpasswd",
      "/static/.%2e/.%2e/etc/passwd",
      "/static/..\\..\\etc\\passwd",
      "/static/%5c..%5c..%5cetc%5cpasswd",
      "/static/custom.css%00.txt",
      "/static/%00/etc/passwd",
      "/static/%c0%ae%c0%ae/%c0%ae%c0%ae/etc/passwd",
      "/static/%c0%af..%c0%afetc%c0%afpasswd",
      "/static/%e0%80%ae%e0%80%ae/etc/passwd",
      "/static//etc/passwd",
      "/static/./custom.css",
      "/static/..;/etc/passwd",
      "/static/%252e%252e/etc/passwd",
      "/static/custom.css/",
      "/static/custom.css/..",
      "/static/index.html",
      "/static/db.sqlite3",
      "/static/../db.sqlite3",
  };
  auto check = [&](const std::string& target, const hubtest::Response& r) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(r.status == 404 || r.status == 301 || r.status == 303 || r.status == 200) << r.status;
    if (r.status == 200) {
      EXPECT_TRUE(tree.contains(r.body)) << "served from outside the tree: " << r.body.substr(0, 200);
    }
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
    EXPECT_EQ(r.body.find("SQLite format"), std::string::npos);
  };
  for (const auto& t : targets) {
    auto r = conn.Do(hubtest::MakeRequest("GET", t));
    check(t, r);
    if (r.status == 301) {
      std::string loc = r.header("Location").value_or("");
      if (!loc.empty() && loc[0] != '/') loc = t.substr(0, t.rfind('/') + 1) + loc;  // relative to the request
      check(t + " -> " + loc, conn.Do(hubtest::MakeRequest("GET", loc)));
    }
  }
  // Absolute-form request targets, sent as they are.
  for (std::string t : {"http://127.0.0.1/static/../../etc/passwd", "http://evil.example/static/%2e%2e/etc/passwd",
                        "http://127.0.0.1/static/..%2f..%2fetc%2fpasswd"}) {
    RawSocket s(hub_->port());
    ASSERT_TRUE(s.Send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", t)));
    std::string answer = s.ReadAll(10s);
    SCOPED_TRACE(t);
    int status = StatusOf(answer);
    EXPECT_TRUE(status == 404 || status == 301 || status == 400) << answer.substr(0, 200);
    EXPECT_EQ(answer.find("root:"), std::string::npos);
  }
}

}  // namespace
}  // namespace hubtest
