// The router, the session gate, the console pages and the access log,
// through the real hub process.
#include "tests/support/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "lib/sqliteutil/db.h"
#include "tests/support/hub.h"
#include "tests/support/suite.h"

namespace hubtest {
namespace {

// Body of the 500 answer for a row that is not in the store. The answer adds the newline: the same
// error read through service() has the text without it, so comparisons there spell the text out
// instead of using this constant.
const std::string kNoRows = "sql: no rows in result set\n";
const std::string kTextPlain = "text/plain; charset=utf-8";
// Matches a whole Set-Cookie value under regex_match, so an extra or missing attribute fails the
// test. There is no Secure attribute here; SecureUnlessInsecure covers the hub that sends it.
// Group 1 is the session ID, 32 characters of the base32 alphabet, which is 160 bits. Max-Age is
// 3650 days: 3650 * 86400 = 315360000 seconds.
const std::regex kSessionCookie("SessionID=([A-Z2-7]{32}); Path=/; Max-Age=315360000; HttpOnly; SameSite=Strict");

// Compares bytes, so letter case and spacing count. An empty part is found in every string, so a
// check that a log line does not contain some secret fails, rather than passes for nothing, when
// the secret was not obtained.
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A hub per suite, and a browser signed in to it for each test.
class HubTest : public SignedInHubTest {
 public:
  // Each call gives a new Browser with no cookie yet, so its first gated request starts a session
  // of its own. Keep the result in a variable when later requests must belong to the same session.
  Browser browser() const { return Browser(hub().port()); }

  // A name and a /24 that no other test of the suite uses.
  static std::string unique(std::string_view prefix) { return fmt::format("{}{}", prefix, ++counter_); }
  static std::string uniqueNet() {
    int n = ++counter_;
    return fmt::format("10.{}.{}.0", 100 + n / 256, n % 256);
  }

  // A network made through the console; its NetworkID.
  int64_t createNetwork(const std::string& name, const std::string& address) {
    // Post of a signed-in Browser supplies the session's CSRF token along with the fields. A test
    // that wants a request without the token has to build it with MakeRequest and send it with Do.
    auto r = admin().Post("/admin/network/create/", {{"Name", name}, {"Network", address}});
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles
    // only in functions returning void. The helper therefore goes on after a failure and must cope
    // with a missing Location.
    EXPECT_EQ(r.status, 303) << r.body;
    std::string loc = r.header("Location").value_or("");
    constexpr std::string_view kPrefix = "/admin/network/view/?NetworkID=";
    EXPECT_TRUE(loc.starts_with(kPrefix)) << loc;
    // The prefix is tested again before parsing, since std::stoll throws when there are no digits
    // and substr throws when the string is shorter than the prefix. A failed creation returns 0,
    // with the failure already recorded by the checks above.
    return loc.starts_with(kPrefix) ? std::stoll(loc.substr(kPrefix.size())) : 0;
  }
  int64_t createNetwork() { return createNetwork(unique("n"), uniqueNet()); }

  // A peer made through the console; the form's port unless more has one.
  void createPeer(int64_t networkID, int ip, const std::string& name, Fields more = {{"Port", "456"}}) {
    // The three fixed fields come first and more is appended to them. A caller that passes its own
    // more replaces the default list altogether and so has to include Port itself: the form
    // refuses a missing port with a ParseUint error.
    Fields f{{"NetworkID", std::to_string(networkID)}, {"IP", std::to_string(ip)}, {"Name", name}};
    f.insert(f.end(), more.begin(), more.end());
    auto r = admin().Post("/admin/peer/create/", f);
    EXPECT_EQ(r.status, 303) << r.body;
  }

  // Shared by unique and uniqueNet, and by every suite here that is an alias of HubTest, because
  // the aliases name one class with one static member. Numbers are therefore not reused within the
  // process, whichever helper draws them; the first one drawn is 1.
  static inline std::atomic<int> counter_ = 0;
};

// ---- Router ----

using RouterTest = HubTest;

// One request and what must come back. Only the listed headers are compared, and a body of nullopt
// is not compared at all, which differs from an empty string: that would demand an empty body.
struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::vector<std::pair<std::string, std::string>> headers;  // expected values
  std::optional<std::string> body;
  bool gated;  // passes a gate: a session cookie and an access-log line
};

// Sends each row through client(), which carries no session cookie, and collects what the hub logs
// meanwhile. The gated flag then decides three counts at once: cookies set, access-log lines for
// this response, and log lines in total. That shows which answers the router gives by itself and
// which come from behind the session gate.
TEST_F(RouterTest, AnswersThroughTheProcess) {
  // The stylesheet is read from the source directory at run time, so editing it does not break the
  // test. Binary mode keeps the bytes as they are on disk, since the served body is compared byte
  // for byte.
  std::string css;
  {
    std::ifstream in(HUB_STATIC_DIR "/custom.css", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    css = ss.str();
  }
  // The rows fall into groups: a missing final slash or a doubled slash is redirected with 301,
  // keeping the query string; static files and wrong methods are answered without a session. The
  // last three pass the gate. GET /peer/init/ and an unknown path both end at the sign-in
  // redirect, not at 405 or 404, while /sign-in/anything is served as the sign-in page.
  const std::vector<RouteCase> cases = {
      {"GET", "/sign-in", 301, {{"Location", "/sign-in/"}}, std::nullopt, false},
      {"POST", "/peer/init", 301, {{"Location", "/peer/init/"}}, std::nullopt, false},
      {"GET",
       "/admin/network/view?NetworkID=5",
       301,
       {{"Location", "/admin/network/view/?NetworkID=5"}},
       std::nullopt,
       false},
      {"GET", "/admin//network/list/", 301, {{"Location", "/admin/network/list/"}}, std::nullopt, false},
      {"GET", "/static/custom.css", 200, {{"Content-Type", "text/css; charset=utf-8"}}, css, false},
      {"GET", "/static/new.min.css", 200, {{"Content-Type", "text/css; charset=utf-8"}}, std::nullopt, false},
      {"GET",
       "/static/missing.css",
       404,
       {{"Content-Type", kTextPlain}, {"X-Content-Type-Options", "nosniff"}},
       "404 page not found\n",
       false},
      {"POST",
       "/",
       405,
       {{"Allow", "GET, HEAD"}, {"Content-Type", kTextPlain}, {"X-Content-Type-Options", "nosniff"}},
       "Method Not Allowed\n",
       false},
      {"POST", "/admin/network/list/", 405, {{"Allow", "GET, HEAD"}}, "Method Not Allowed\n", false},
      {"DELETE", "/sign-in/", 405, {{"Allow", "GET, HEAD, POST"}}, "Method Not Allowed\n", false},
      {"POST", "/peer/fetch-state/", 405, {{"Allow", "GET, HEAD"}}, "Method Not Allowed\n", false},
      {"GET", "/peer/init/", 303, {{"Location", "/sign-in/"}}, std::nullopt, true},
      {"GET", "/no/such/page", 303, {{"Location", "/sign-in/"}}, std::nullopt, true},
      {"GET", "/sign-in/anything", 200, {{"Content-Type", "text/html; charset=utf-8"}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response r;
    // LinesDuring runs the lambda and returns the hub's log lines of that time. The response is
    // assigned to a variable outside the lambda because the checks below need it together with the
    // lines.
    auto lines = LinesDuring(hub(), [&] {
      // GET is sent with no body at all, the other methods with an empty one. The empty string has
      // to be wrapped in an optional so that both branches of the conditional have a common type.
      r = client().Do(
          MakeRequest(c.method, c.target, {}, c.method == "GET" ? std::nullopt : std::optional(std::string())));
    });
    EXPECT_EQ(r.status, c.status) << r.error;
    // A header that is absent compares as "(none)", so it fails with a readable message and cannot
    // pass for a header that is present but empty.
    for (const auto& [name, value] : c.headers) EXPECT_EQ(r.header(name).value_or("(none)"), value) << name;
    if (c.body) {
      EXPECT_EQ(r.body, *c.body);
    }
    // The counts are exact in both directions. A gated request without a cookie starts one session
    // and writes one line; the others must do neither. The last check, on all lines, also catches
    // a message that is not an access-log line.
    EXPECT_EQ(r.headerAll("Set-Cookie").size(), c.gated ? 1u : 0u);
    EXPECT_EQ(AccessLogOf(lines, r).size(), c.gated ? 1u : 0u);
    EXPECT_EQ(lines.size(), c.gated ? 1u : 0u);
  }
}

// ---- Session gate ----

TEST(SessionCookie, SecureUnlessInsecure) {
  // Each setting needs a hub process of its own, since the option is given at start. This is why
  // the test uses TEST and not the shared hub of HubTest.
  for (bool insecure : {true, false}) {
    SCOPED_TRACE(insecure ? "-insecure" : "secure");
    auto hub = Hub::Start({.root = "", .insecure = insecure});
    ASSERT_TRUE(hub) << hub.error().text();
    auto r = Client((*hub)->port()).Get("/sign-in/");
    EXPECT_EQ(r.status, 200);
    auto cookies = r.headerAll("Set-Cookie");
    // ASSERT, because the lines below index the first cookie and would read past the end of an
    // empty vector.
    ASSERT_EQ(cookies.size(), 1u);
    // The expected text is rebuilt around the random ID taken from the answer itself: "SessionID="
    // is 10 characters long, so the ID is the 32 characters from position 10. Secure, when
    // present, stands between HttpOnly and SameSite.
    std::string want = "SessionID=" + cookies[0].substr(10, 32) + "; Path=/; Max-Age=315360000; HttpOnly; " +
                       (insecure ? "" : "Secure; ") + "SameSite=Strict";
    EXPECT_EQ(cookies[0], want);
    // The comparison above cannot fail on the ID's characters, because the expected text copied
    // them from the answer. The alphabet and the full length are therefore checked on their own.
    EXPECT_TRUE(std::regex_match(cookies[0].substr(10, 32), std::regex("[A-Z2-7]{32}")));
  }
}

using SessionGateTest = HubTest;

// Follows one session from its first request: a cookie is set once, then left alone while the
// browser sends it back. The second part replays that ID in various Cookie headers through
// client(), which keeps no cookie, so that the presence of a new Set-Cookie tells whether the hub
// recognised the session.
TEST_F(SessionGateTest, CookieOnlyForANewSession) {
  Browser b = browser();
  auto first = b.Get("/sign-in/");
  EXPECT_EQ(first.status, 200);
  auto set = first.headerAll("Set-Cookie");
  ASSERT_EQ(set.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(set[0], m, kSessionCookie)) << set[0];
  EXPECT_EQ(m[1], b.cookie());
  // A session is stored when it signs in, not before.
  EXPECT_EQ(QueryColumn(hub(), "SELECT count(*) FROM sessions WHERE SessionID = '" + b.cookie() + "'"),
            std::vector<std::string>{"0"});

  // No cookie comes back although the query above found no row for this ID. The hub therefore
  // knows a session that has not signed in without having stored it in the sessions table.
  auto second = b.Get("/sign-in/");
  EXPECT_EQ(second.status, 200);
  EXPECT_TRUE(second.headerAll("Set-Cookie").empty());

  // Which Cookie headers name that session.
  const std::string id = b.cookie();
  // Well formed on purpose: 32 characters of the ID alphabet. When the hub refuses it, the reason
  // is that no such session exists and not that the value has the wrong shape.
  const std::string unknown = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // The flag says whether the headers name the known session. Quotes around the value are dropped,
  // other cookies and separate Cookie lines are passed over, and the name is case-sensitive. Of
  // two SessionID values the first one counts, even if it is unknown. A value with a backslash is
  // not a valid cookie value, so in the last row it is skipped and the second SessionID is used.
  const std::vector<std::pair<std::vector<std::string>, bool>> cookies = {
      {{"Cookie: SessionID=" + id}, true},
      {{"Cookie: SessionID=\"" + id + "\""}, true},
      {{"Cookie: other=1; SessionID=" + id}, true},
      {{"Cookie: other=1", "Cookie: SessionID=" + id}, true},
      {{"Cookie: SessionID=" + unknown}, false},
      {{"Cookie: sessionid=" + id}, false},
      {{"Cookie: SessionID=" + id + "x"}, false},
      {{"Cookie: SessionID=" + unknown, "Cookie: SessionID=" + id}, false},
      {{"Cookie: SessionID=a\\b; SessionID=" + id}, true},
  };
  for (const auto& [headers, known] : cookies) {
    SCOPED_TRACE(headers.back());
    auto r = client().Get("/sign-in/", headers);
    EXPECT_EQ(r.status, 200);
    auto set = r.headerAll("Set-Cookie");
    // A known session gets no cookie and an unrecognised one gets exactly one. ASSERT is needed
    // because the first element is read next.
    ASSERT_EQ(set.size(), known ? 0u : 1u);
    if (!known) {
      std::smatch fresh;
      ASSERT_TRUE(std::regex_match(set[0], fresh, kSessionCookie)) << set[0];
      // The hub makes up a new ID instead of adopting the one the request proposed. Otherwise a
      // client could choose its own session ID, and the unknown value would become valid by being
      // sent once.
      EXPECT_NE(fresh[1], id);
      EXPECT_NE(fresh[1], unknown);
    }
  }

  // A HEAD request passes the same gate as GET: it has no body but does start a session. The
  // browser keeps the cookie from it, and the following GET must be recognised by that cookie.
  Browser head = browser();
  auto h = head.Head("/sign-in/");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  ASSERT_EQ(h.headerAll("Set-Cookie").size(), 1u);
  EXPECT_TRUE(head.Get("/sign-in/").headerAll("Set-Cookie").empty()) << "the session HEAD made is known";
}

// Builds a multipart/form-data body with the fixed boundary XyZ, which must agree with the
// Content-Type in CSRFToken. Names and values are inserted unescaped, so they must not contain
// quotes or the boundary. A value such as "{tok}" comes through untouched because it is an
// argument of fmt::format and not part of the format string; it is filled in later.
std::string multipart(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += fmt::format("--XyZ\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", name, value);
  }
  return out + "--XyZ--\r\n";
}

// Where the token may come from. A token that passes meets the wrong
// password next: 500 "not authorized".
TEST_F(SessionGateTest, CSRFToken) {
  // The query and body hold placeholders, since the token is not known until the case's own
  // session exists. The fill lambda below puts the real values in just before sending.
  struct Case {
    std::string name;
    std::string query;  // {tok}: the session's token
    std::string contentType;
    std::string body;
    int status;
  };
  const std::string form = "application/x-www-form-urlencoded";
  const std::string mp = "multipart/form-data; boundary=XyZ";
  // A 500 means the token was accepted and the password check was reached; a 400 means it was not.
  // The rows fix an order of places: a url-encoded body beats the query, so XXXX in the body
  // spoils a good query token, but the query beats a multipart body. A text/plain body is not read
  // for fields, and the comparison of tokens is case-sensitive.
  const std::vector<Case> cases = {
      {"token in the body", "", form, "CSRF={tok}&Password=wrong", 500},
      {"token in the query", "?CSRF={tok}", form, "Password=wrong", 500},
      {"body before query", "?CSRF={tok}", form, "CSRF=XXXX&Password=wrong", 400},
      {"token in a multipart body", "", mp, multipart({{"CSRF", "{tok}"}, {"Password", "wrong"}}), 500},
      {"query before a multipart body", "?CSRF={tok}", mp, multipart({{"CSRF", "XXXX"}}), 500},
      {"other content types have no fields", "", "text/plain", "CSRF={tok}&Password=wrong", 400},
      {"no token", "", form, "Password=wrong", 400},
      {"empty token", "?CSRF=", form, "CSRF=&Password=wrong", 400},
      {"token of another letter case", "", form, "CSRF={lower}&Password=wrong", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new browser for each case, so that no case profits from the session of an earlier one. The
    // GET must come first: it starts the session and delivers the page from which the browser
    // takes its token.
    Browser b = browser();
    b.Get("/sign-in/");
    // Without this check an empty token would be filled into the placeholders, and the rows
    // expecting a mismatch would pass for the wrong reason.
    ASSERT_EQ(b.csrf().size(), 32u);
    std::string lower = b.csrf();
    // The cast to unsigned char is required: std::tolower is undefined for a negative value other
    // than EOF, and plain char may be signed.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto fill = [&](std::string s) {
      for (auto [mark, value] : {std::pair<std::string, std::string>{"{tok}", b.csrf()}, {"{lower}", lower}}) {
        // Replaces every occurrence of the mark, searching from the start each time. The loop ends
        // because the values put in are base32 text without braces and so cannot contain the mark
        // again. The string is taken by value, leaving the table's text as it is.
        for (size_t at; (at = s.find(mark)) != std::string::npos;) s.replace(at, mark.size(), value);
      }
      return s;
    };
    Response r;
    auto lines = LinesDuring(hub(), [&] {
      // Do sends the request as built, whereas Post would add the token itself and make every row
      // pass the check.
      r = b.Do(MakeRequest("POST", "/sign-in/" + fill(c.query), {"Content-Type: " + c.contentType}, fill(c.body)));
    });
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 400 ? "CSRF mismatch\n" : "not authorized\n");
    EXPECT_EQ(r.header("Content-Type").value_or(""), kTextPlain);
    // The request came with a known session, so neither a refused token nor a wrong password
    // replaces the cookie.
    EXPECT_TRUE(r.headerAll("Set-Cookie").empty());
    ASSERT_EQ(lines.size(), c.status == 400 ? 2u : 1u);  // the mismatch line, then the access line
    auto entry = AccessLogOf(lines, r);
    ASSERT_EQ(entry.size(), 1u);
    // The access line is written last, after any message the request caused while it was handled.
    // A mismatch logs two lines and a wrong password one, and in both cases the final line must be
    // the one for this response.
    EXPECT_TRUE(lines.back().starts_with(r.logPrefix())) << lines.back();
    EXPECT_EQ(entry[0].status, c.status);
    // The logged size is the number of body bytes, newline included: 14 for "CSRF mismatch" and 15
    // for "not authorized".
    EXPECT_EQ(entry[0].size, static_cast<int64_t>(r.body.size()));
    // Covers the mismatch message as well as the access line. Neither the token, as sent or in
    // lower case, nor the session ID may reach the log, not even when the token came in the query
    // string.
    for (const auto& l : lines) {
      EXPECT_FALSE(contains(l, b.csrf())) << l;
      EXPECT_FALSE(contains(l, lower)) << l;
      EXPECT_FALSE(contains(l, b.cookie())) << l;
    }
  }
}

// A form posted with no cookie is checked against a session that the same request has just
// started, so no token can match. The answer is the mismatch, but it still carries the new
// session's cookie. The test then opens that session to learn its real token and makes sure the
// log shows none of the values.
TEST_F(SessionGateTest, PostWithoutCookie) {
  Response r;
  auto lines = LinesDuring(hub(), [&] {
    // The token sent has the right length and alphabet, 26 letters and 6 digits, so it is refused
    // for its value and not for its form.
    r = client().Post("/sign-in/", "CSRF=ABCDEFGHIJKLMNOPQRSTUVWXYZ234567&Password=x",
                      "application/x-www-form-urlencoded");
  });
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "CSRF mismatch\n");
  EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff");
  auto set = r.headerAll("Set-Cookie");
  ASSERT_EQ(set.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(set[0], m, kSessionCookie));
  std::string session = m[1];
  // Taking over the cookie proves that the session started by the refused request is usable. It is
  // also the way to get at its token, which the 400 answer does not contain.
  Browser same = browser();
  same.setCookie(session);
  ASSERT_EQ(same.Get("/sign-in/").status, 200);
  std::string token = same.csrf();
  ASSERT_EQ(token.size(), 32u);
  // The mismatch message comes first and the access line second, which is why the line parsed
  // below is the one at index 1.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_FALSE(contains(l, session)) << l;
    EXPECT_FALSE(contains(l, token)) << l;
    EXPECT_FALSE(contains(l, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567")) << l;
  }
  auto entry = ParseAccessLine(lines[1]);
  ASSERT_TRUE(entry) << lines[1];
  EXPECT_EQ(entry->status, 400);
  // "CSRF mismatch" is 13 characters, and the newline makes 14.
  EXPECT_EQ(entry->size, 14);
}

// Checks the redirects between the two areas with one browser on each side. A signed-out request
// to an admin path goes to "/", which sends it on to the sign-in page; a signed-in one to "/" or
// an unrouted admin path goes to the network list. No step may set a cookie, as both browsers
// already have sessions.
TEST_F(SessionGateTest, SignedInAndSignedOutAreas) {
  Browser out = browser();
  // Starts the signed-out session and fetches its token in advance. Its POSTs below therefore get
  // past the CSRF check and are stopped by the sign-in check alone, and no answer has a reason to
  // set a cookie.
  out.Get("/sign-in/");
  struct Case {
    std::string name;
    Browser* b;
    std::string method, target;
    int status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"root signed out", &out, "GET", "/", 303, "/sign-in/"},
      {"root signed in", &admin(), "GET", "/", 303, "/admin/network/list/"},
      {"sign-in page signed in", &admin(), "GET", "/sign-in/", 303, "/"},
      {"sign-in form signed in", &admin(), "POST", "/sign-in/", 303, "/"},
      {"admin page signed out", &out, "GET", "/admin/network/list/", 303, "/"},
      {"admin form signed out", &out, "POST", "/admin/network/create/", 303, "/"},
      {"sign-out signed out", &out, "POST", "/admin/sign-out/", 303, "/"},
      {"unrouted admin path signed in", &admin(), "GET", "/admin/config/", 303, "/admin/network/list/"},
      {"home link signed in", &admin(), "GET", "/admin/networks/list/", 303, "/admin/network/list/"},
  };
  // Counted before the loop, because a redirect alone does not prove that nothing happened: a
  // successful network creation also answers 303.
  size_t networks = service().ListNetworks()->size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each POST carries valid, unused fields of the network form, whatever its target. If the
    // signed-out create request were let through it would succeed, and the final count of networks
    // would show it.
    Response r = c.method == "GET" ? c.b->Get(c.target)
                                   : c.b->Post(c.target, {{"Name", unique("x")}, {"Network", uniqueNet()}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Location").value_or(""), c.location);
    // A redirect answering GET has a short HTML body containing the status text, while one
    // answering POST has none. The access log depends on the same difference, as its sizes are
    // those of the body.
    if (c.method == "GET") {
      EXPECT_EQ(r.header("Content-Type").value_or(""), "text/html; charset=utf-8");
      EXPECT_TRUE(contains(r.body, "See Other")) << r.body;
    } else {
      EXPECT_EQ(r.body, "");
    }
    EXPECT_TRUE(r.headerAll("Set-Cookie").empty());
  }
  EXPECT_EQ(service().ListNetworks()->size(), networks);
}

// Three browsers share the story: b signs in, planted keeps a copy of the ID b had before, and
// after tries the new ID once b has signed out. The sign-in must move b to a new ID and a new
// token without giving planted, which still holds the old pair, any access.
TEST_F(SessionGateTest, SignIn) {
  Browser b = browser();
  // The fixture's password with one more character. The failed attempt must leave the session
  // signed out, which the 303 from the network list shows.
  auto wrong = b.SignIn(hub().password() + "x");
  EXPECT_EQ(wrong.status, 500);
  EXPECT_EQ(wrong.body, "not authorized\n");
  EXPECT_EQ(b.Get("/admin/network/list/").status, 303);

  // The ID the browser had before (which another may have planted, and
  // kept) is not the one signed in: the sign-in sets a new cookie, as the
  // first one was set, and the next page carries the new session's token.
  std::string cookie = b.cookie(), token = b.csrf();
  // The copy is made before the sign-in, while the old ID is still the one b uses.
  Browser planted = browser();
  planted.setCookie(cookie);
  auto right = b.Post("/sign-in/", {{"Password", hub().password()}});
  EXPECT_EQ(right.status, 303);
  EXPECT_EQ(right.header("Location").value_or(""), "/");
  auto set = right.headerAll("Set-Cookie");
  ASSERT_EQ(set.size(), 1u);
  std::smatch m;
  // The match holds iterators into the string in set, not copies. The group is read again at the
  // end of the test, so set must stay alive and unchanged until then.
  ASSERT_TRUE(std::regex_match(set[0], m, kSessionCookie)) << set[0];
  EXPECT_NE(m[1], cookie);
  EXPECT_EQ(m[1], b.cookie());
  auto list = b.Get("/admin/network/list/");
  EXPECT_EQ(list.status, 200);
  auto form = b.Get("/admin/network/create/");
  EXPECT_EQ(form.status, 200);
  // A form page is fetched because it has the hidden CSRF field. The old token must be gone from
  // it and the new one in its place, which the search below reads from the page and compares with
  // what the browser picked up.
  EXPECT_FALSE(contains(form.body, token));
  std::smatch fresh;
  ASSERT_TRUE(std::regex_search(form.body, fresh, std::regex(R"re(name="CSRF" value="([A-Z2-7]{32})")re")));
  EXPECT_NE(fresh[1], token);
  EXPECT_EQ(b.csrf(), fresh[1]);
  // Shows that the new token works. The fixed address lies outside the range that uniqueNet hands
  // out.
  EXPECT_EQ(b.Post("/admin/network/create/", {{"Name", "y"}, {"Network", "10.9.8.0"}}).status, 303);

  auto before = planted.Get("/admin/network/list/");
  EXPECT_EQ(before.status, 303);
  EXPECT_EQ(before.header("Location").value_or(""), "/");
  EXPECT_EQ(planted.Get("/sign-in/").status, 200);  // a session not signed in, still
  // The old session still exists, signed out, with its token unchanged. The request that follows
  // therefore passes the CSRF check and is turned away for not being signed in.
  EXPECT_EQ(planted.csrf(), token);
  // The 303 says little here, since creating a network also answers 303. The count on the next
  // line decides it. That count is absolute, so the test relies on the hub holding no other
  // network at this point.
  EXPECT_EQ(planted.Post("/admin/network/create/", {{"Name", "x"}, {"Network", "10.9.9.0"}}).status, 303);
  EXPECT_EQ(service().ListNetworks()->size(), 1u);  // only "y"
  // Signed out again, the new ID is done with too.
  EXPECT_EQ(b.Post("/admin/sign-out/", {}).status, 303);
  Browser after = browser();
  after.setCookie(m[1]);
  EXPECT_EQ(after.Get("/admin/network/list/").status, 303);
}

// Console pages, whatever their answer, tell the browser to keep no copy,
// frame nothing and load only the hub's own files; the peer API and the
// stylesheets are left as they are, and plain HTTP gets no HSTS.
TEST_F(SessionGateTest, ConsoleAnswersCarryBrowserPolicies) {
  // The network and peer are needed so that two rows can succeed: the peer view, a console page
  // that shows a secret, and fetch-state, which authenticates with the peer's API key.
  int64_t id = createNetwork();
  createPeer(id, 3, unique("p"));
  auto peer = service().GetPeer(id, 3);
  ASSERT_TRUE(peer) << peer.error().text();
  // The requests are functions, so they run inside the loop under their own trace and not while
  // the table is built. They capture the local variables by reference and may be called only while
  // the test body is running.
  struct Case {
    std::string name;
    std::function<Response()> send;
    int status;
    bool console;
  };
  const std::vector<Case> cases = {
      {"sign-in page", [&] { return browser().Get("/sign-in/"); }, 200, true},
      {"peer view with its API key",
       [&] { return admin().Get(fmt::format("/admin/peer/view/?NetworkID={}&PeerIP=3", id)); }, 200, true},
      {"redirect", [&] { return browser().Get("/admin/network/list/"); }, 303, true},
      {"CSRF mismatch", [&] { return client().Post("/sign-in/", "CSRF=x", "application/x-www-form-urlencoded"); }, 400,
       true},
      {"fetch-state",
       [&] { return client().Get("/peer/fetch-state/", {"Authorization: " + BasicAuth("", peer->APIKey)}); }, 200,
       false},
      {"stylesheet", [&] { return client().Get("/static/custom.css"); }, 200, false},
  };
  // The whole policy texts are checked in-process (hub_test); here, that
  // each reaches the browser once, on console answers only.
  const std::vector<std::string> consoleOnly = {"Cache-Control", "X-Frame-Options", "Content-Security-Policy",
                                                "Referrer-Policy"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = c.send();
    EXPECT_EQ(r.status, c.status) << r.body;
    // Counts the header's occurrences instead of reading its value, so a policy that was added
    // twice fails as well as one that is missing. Answers outside the console must have none of
    // the four.
    for (const auto& name : consoleOnly) EXPECT_EQ(r.headerAll(name).size(), c.console ? 1u : 0u) << name;
    if (c.console) {
      EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store");
      EXPECT_TRUE(r.header("Content-Security-Policy").value_or("").starts_with("default-src 'none'; "));
      // Checked for console answers only, because this header is not exclusive to them: the 404
      // for a missing static file carries it too.
      EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff");
    }
    EXPECT_FALSE(r.header("Strict-Transport-Security"));
  }
}

// ---- Access log ----

using AccessLogTest = HubTest;

TEST_F(AccessLogTest, OneLinePerGatedRequest) {
  // The request functions take the fixture as a parameter, so the lambdas need no capture, and the
  // loop passes the running test to them. Only method, path, status and size are written in the
  // table; the port comes from the response.
  struct Case {
    std::string name;
    std::function<Response(HubTest&)> send;
    std::string method, path;
    int status;
    int64_t size;  // -1: the length of the body received
  };
  // Measured beforehand with a GET, as a HEAD answer has no body to measure. The lengths are
  // comparable although each request has its own session, because the CSRF token in the page has a
  // fixed length of 32.
  const int64_t page = static_cast<int64_t>(browser().Get("/sign-in/").body.size());
  // The HEAD row expects the size the body would have had. The logged path has no query string and
  // is percent-decoded, so /a%20b appears with a space. The size 27 is the no-rows message, 26
  // characters and a newline; that row relies on no network having ID 3.
  const std::vector<Case> cases = {
      {"page", [](HubTest& t) { return t.browser().Get("/sign-in/"); }, "GET", "/sign-in/", 200, -1},
      {"HEAD counts the body not sent", [](HubTest& t) { return t.browser().Head("/sign-in/"); }, "HEAD", "/sign-in/",
       200, page},
      {"GET redirect has the short body", [](HubTest& t) { return t.client().Get("/"); }, "GET", "/", 303, -1},
      {"POST redirect has none",
       [](HubTest& t) {
         return t.admin().Post("/admin/network/create/", {{"Name", unique("l")}, {"Network", uniqueNet()}});
       },
       "POST", "/admin/network/create/", 303, 0},
      {"query string left out", [](HubTest& t) { return t.admin().Get("/admin/network/view/?NetworkID=3"); }, "GET",
       "/admin/network/view/", 500, 27},
      {"decoded path", [](HubTest& t) { return t.client().Get("/a%20b"); }, "GET", "/a b", 303, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    auto lines = LinesDuring(hub(), [&] { r = c.send(*this); });
    ASSERT_EQ(lines.size(), 1u);
    auto entry = ParseAccessLine(lines[0]);
    ASSERT_TRUE(entry) << lines[0];
    // The line must name the client port this response came through, which ties it to this very
    // connection.
    EXPECT_EQ(entry->port, r.local_port);
    EXPECT_EQ(entry->method, c.method);
    EXPECT_EQ(entry->path, c.path);
    EXPECT_EQ(entry->status, c.status);
    EXPECT_EQ(entry->size, c.size < 0 ? static_cast<int64_t>(r.body.size()) : c.size);
    // Where the expected size is taken from the received body, an empty body would agree with a
    // logged 0. This check keeps such a row from passing without having measured anything.
    if (c.size < 0) {
      EXPECT_GT(r.body.size(), 0u);
    }
  }
}

// ---- Networks ----

TEST(NetworkList, EmptyThenByteOrder) {
  // A hub of its own, since the first half needs a console without a single network and the shared
  // hub may already have some.
  auto hub = Hub::Start();
  ASSERT_TRUE(hub) << hub.error().text();
  Browser b((*hub)->port());
  ASSERT_EQ(b.SignIn((*hub)->password()).status, 303);
  auto empty = b.Get("/admin/network/list/");
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(contains(empty.body, "<p>No networks.</p>"));
  EXPECT_FALSE(contains(empty.body, "<table>"));
  EXPECT_TRUE(contains(empty.body, "<a href=\"/admin/network/create/\">Create</a>"));
  EXPECT_TRUE(contains(empty.body, "<h3>Settings</h3>"));
  EXPECT_TRUE(contains(empty.body, "<a href=\"/admin/password/edit/\">Password</a>"));

  std::map<std::string, std::string> ids;
  // The order of creation is chosen to differ from the expected one. Creation order would list b9,
  // b10, a, and the order of addresses would also put a last, so only sorting by name gives a,
  // b10, b9.
  for (auto [name, net] : {std::pair{"b9", "10.9.0.0"}, {"b10", "10.10.0.0"}, {"a", "192.168.7.0"}}) {
    auto r = b.Post("/admin/network/create/", {{"Name", name}, {"Network", net}});
    ASSERT_EQ(r.status, 303);
    ids[name] = r.header("Location")->substr(std::string_view("/admin/network/view/?NetworkID=").size());
  }
  auto list = b.Get("/admin/network/list/");
  // Builds the complete table row, with the ID the hub gave out when the network was created.
  // Finding it proves the link, name and address belong together, and its position in the page
  // gives the order.
  auto row = [&](const std::string& name, const std::string& net) {
    return fmt::format("<tr><td><a href=\"/admin/network/view/?NetworkID={}\">{}</a></td><td>{}</td></tr>", ids[name],
                       name, net);
  };
  size_t a = list.body.find(row("a", "192.168.7.0"));
  size_t b10 = list.body.find(row("b10", "10.10.0.0"));
  size_t b9 = list.body.find(row("b9", "10.9.0.0"));
  // Must come before the comparisons: npos is the largest size_t, so a missing last row would
  // satisfy them and look correctly sorted.
  ASSERT_NE(a, std::string::npos) << list.body;
  ASSERT_NE(b10, std::string::npos);
  ASSERT_NE(b9, std::string::npos);
  // Names are compared byte by byte and not as numbers: "b10" sorts before "b9" because '1' is
  // less than '9'.
  EXPECT_LT(a, b10);
  EXPECT_LT(b10, b9);
  EXPECT_FALSE(contains(list.body, "No networks."));
  EXPECT_TRUE(contains(list.body, "<thead><tr><th>Name</th><th>Network</th></tr></thead>"));
}

using NetworkTest = HubTest;

// Each row posts the form and compares the number of networks before and after, so a refusal must
// leave the store as it was and not merely report an error. One network is made first to give the
// two uniqueness rows a name and an address to collide with.
TEST_F(NetworkTest, Create) {
  std::string taken = unique("n"), takenNet = uniqueNet();
  createNetwork(taken, takenNet);
  auto page = admin().Get("/admin/network/create/");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "<h2>Create Network</h2>"));
  EXPECT_TRUE(contains(page.body, "name=\"CSRF\" value=\"" + admin().csrf() + "\""));

  struct Case {
    std::string name, network;
    std::string err;  // empty: created
  };
  const std::vector<Case> cases = {
      {unique("n"), uniqueNet(), ""},
      {"  " + unique("n") + " ", " " + uniqueNet() + " ", ""},
      {"Upper", uniqueNet(), "invalid network name"},
      {"", uniqueNet(), "invalid network name"},
      {"abcdefghijklmnopq", uniqueNet(), "invalid network name"},
      {unique("n"), "8.8.8.0", "non-private IP"},
      {unique("n"), "172.32.0.0", "non-private IP"},
      {unique("n"), "10.1.2.3", "invalid IP"},
      {unique("n"), "fd00::", "invalid IP"},
      {unique("n"), "", "invalid IP"},
      {unique("n"), "10.1.2", "ParseAddr(\"10.1.2\"): IPv4 address too short"},
      {unique("n"), "10.1.2.0/24", "ParseAddr(\"10.1.2.0/24\"): unexpected character (at \"/24\")"},
      {taken, uniqueNet(), "UNIQUE constraint failed: networks.Name"},
      {unique("n"), takenNet, "UNIQUE constraint failed: networks.Network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.name + "' '" + c.network + "'");
    // Taken anew in every round, because the rows that succeed add networks and other tests of the
    // suite may have left some.
    size_t before = service().ListNetworks()->size();
    auto r = admin().Post("/admin/network/create/", {{"Name", c.name}, {"Network", c.network}});
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 303) << r.body;
      std::string loc = r.header("Location").value_or("");
      ASSERT_TRUE(std::regex_match(loc, std::regex(R"(/admin/network/view/\?NetworkID=\d+)"))) << loc;
      auto n = service().GetNetwork(std::stoll(loc.substr(loc.find('=') + 1)));
      ASSERT_TRUE(n);
      // The expected name is the posted one with leading and trailing spaces removed, so this
      // compares the stored value after trimming. For the row without blanks the replacement
      // changes nothing.
      EXPECT_EQ(n->Name, std::regex_replace(c.name, std::regex("^ +| +$"), ""));
      EXPECT_EQ(service().ListNetworks()->size(), before + 1);
    } else {
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, c.err + "\n");
      EXPECT_EQ(r.header("Content-Type").value_or(""), kTextPlain);
      EXPECT_EQ(service().ListNetworks()->size(), before);
    }
  }
}

TEST_F(NetworkTest, ViewAndHosts) {
  std::string name = unique("n"), net = uniqueNet();
  int64_t id = createNetwork(name, net);
  std::string prefix = net.substr(0, net.size() - 1);

  auto empty = admin().Get(fmt::format("/admin/network/view/?NetworkID={}", id));
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(contains(empty.body, "<p>No peers.</p>"));
  Response noHosts;
  // The log is captured for this request because an answer with no body is the special case: it
  // has no Content-Type, and its line must still report status 200 and size 0.
  auto noHostsLines = LinesDuring(
      hub(), [&] { noHosts = admin().Get(fmt::format("/admin/network/hosts/?NetworkID={}", id)); });
  EXPECT_EQ(noHosts.status, 200);
  EXPECT_EQ(noHosts.body, "");
  EXPECT_FALSE(noHosts.header("Content-Type"));
  auto noHostsLog = AccessLogOf(noHostsLines, noHosts);
  ASSERT_EQ(noHostsLog.size(), 1u);
  EXPECT_EQ(noHostsLog[0].status, 200);  // the log says what was sent
  EXPECT_EQ(noHostsLog[0].size, 0);

  std::string p12 = unique("p"), p3 = unique("p");
  // The peer with the higher number is created first. The view and the hosts file must both list 3
  // before 12, which rules out creation order and also text order, where "12" would come before
  // "3".
  createPeer(id, 12, p12, {{"PublicIP", "192.0.2.10"}, {"Port", "51820"}, {"Relay", "on"}});
  createPeer(id, 3, p3, {{"PublicIP", ""}, {"Port", "456"}});

  auto view = admin().Get(fmt::format("/admin/network/view/?NetworkID={}", id));
  EXPECT_EQ(view.status, 200);
  // Each part is compared with its exact markup. The last one spans two table rows, so it also
  // fixes their order: an empty public IP gives an empty cell, and Relay is shown as F or T.
  for (const std::string& part : {
           fmt::format("<h2>Network: <a href=\"/admin/network/view/?NetworkID={}\">{}</a></h2>", id, name),
           fmt::format("<a href=\"/admin/network/delete/?NetworkID={0}\">Delete</a> / "
                       "<a href=\"/admin/network/hosts/?NetworkID={0}\">Hosts</a>",
                       id),
           fmt::format("<tr><td>Network</td><td>{}/24</td></tr>", net),
           fmt::format("<a href=\"/admin/peer/create/?NetworkID={}\">Create</a>", id),
           fmt::format("<tr><td><a href=\"/admin/peer/view/?NetworkID={}&PeerIP=3\">3</a></td><td>{}</td>"
                       "<td></td><td>456</td><td>F</td></tr>\n"
                       "<tr><td><a href=\"/admin/peer/view/?NetworkID={}&PeerIP=12\">12</a></td><td>{}</td>"
                       "<td>192.0.2.10</td><td>51820</td><td>T</td></tr>",
                       id, p3, id, p12),
       }) {
    EXPECT_TRUE(contains(view.body, part)) << part << "\n" << view.body;
  }
  EXPECT_FALSE(contains(view.body, "No peers."));

  auto hosts = admin().Get(fmt::format("/admin/network/hosts/?NetworkID={}", id));
  EXPECT_EQ(hosts.status, 200);
  EXPECT_EQ(hosts.body, fmt::format("{}3 {}\n{}12 {}\n", prefix, p3, prefix, p12));
  EXPECT_EQ(hosts.header("Content-Type").value_or(""), kTextPlain);
}

// The pages that read NetworkID, with a NetworkID that fails.
TEST_F(NetworkTest, BadNetworkID) {
  // A network that is created and then deleted gives an ID that the hub really handed out, so the
  // test covers a stale link as well as invented numbers.
  int64_t gone = createNetwork();
  ASSERT_TRUE(admin().Post(fmt::format("/admin/network/delete/?NetworkID={}", gone), {}).status == 303);
  // A missing parameter and an empty one give the same message. 9223372036854775808 is 2^63, one
  // more than an int64_t can hold, and is reported as out of range and not as bad syntax. The row
  // with ID 1 relies on no network of this hub having that ID.
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"", "Error in field NetworkID: ParseInt: parsing \"\": invalid syntax\n"},
      {"?NetworkID=", "Error in field NetworkID: ParseInt: parsing \"\": invalid syntax\n"},
      {"?NetworkID=abc", "Error in field NetworkID: ParseInt: parsing \"abc\": invalid syntax\n"},
      {"?NetworkID=9223372036854775808",
       "Error in field NetworkID: ParseInt: parsing \"9223372036854775808\": value out of range\n"},
      {"?NetworkID=1", kNoRows},
      {fmt::format("?NetworkID={}", gone), kNoRows},
  };
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/admin/network/view/"},
           {"GET", "/admin/network/delete/"},
           {"GET", "/admin/network/hosts/"},
           {"GET", "/admin/peer/create/"},
           {"POST", "/admin/network/delete/"},
       }) {
    for (const auto& [query, err] : ids) {
      SCOPED_TRACE(method + " " + path + query);
      // The POSTs send no fields of their own, so the ID they fail on is the one in the query
      // string. Both methods must give the same text for the same bad ID.
      auto r = method == "GET" ? admin().Get(path + query) : admin().Post(path + query, {});
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, err);
    }
  }
}

// The rule is enforced twice: the page offers no form while peers remain, and the POST is refused
// even when sent without the page. Once the peer is deleted, the same address shows the form and
// the same POST succeeds.
TEST_F(NetworkTest, DeleteOnlyWithoutPeers) {
  int64_t id = createNetwork();
  std::string peer = unique("p");
  createPeer(id, 1, peer);

  auto page = admin().Get(fmt::format("/admin/network/delete/?NetworkID={}", id));
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "<h3>Delete</h3>\n\n<p>You must first delete all peers.</p>")) << page.body;
  EXPECT_FALSE(contains(page.body, "<form"));
  // Sent although the page had no form to send. Leaving out the form would not protect the network
  // if this request were accepted.
  auto refused = admin().Post(fmt::format("/admin/network/delete/?NetworkID={}", id), {});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "You must first delete all peers.\n");
  EXPECT_TRUE(service().GetNetwork(id));

  ASSERT_EQ(admin().Post(fmt::format("/admin/peer/delete/?NetworkID={}&PeerIP=1", id), {}).status, 303);
  page = admin().Get(fmt::format("/admin/network/delete/?NetworkID={}", id));
  EXPECT_TRUE(contains(page.body, fmt::format("<input type=\"hidden\" name=\"NetworkID\" value=\"{}\">", id)));
  EXPECT_TRUE(contains(page.body, fmt::format("<a href=\"/admin/network/view/?NetworkID={}\">Cancel</a>", id)));
  EXPECT_FALSE(contains(page.body, "You must first delete all peers."));
  // The page's form posts the hidden field to the page's own address.
  auto done = admin().Post(fmt::format("/admin/network/delete/?NetworkID={}", id), {{"NetworkID", std::to_string(id)}});
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(done.header("Location").value_or(""), "/admin/network/list/");
  auto gone = service().GetNetwork(id);
  // A fatal check, since the error on the next line may be read only when the result holds no
  // value.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "sql: no rows in result set");
}

// The delete page of a network with peers leads to a confirmation of its
// own, which deletes the network and all its peers at once, and refuses
// when the peers are no longer those it showed.
TEST_F(NetworkTest, DeleteWithPeers) {
  const std::string name = unique("n");
  int64_t id = createNetwork(name, uniqueNet());
  const std::vector<std::string> names = {unique("p"), unique("p"), unique("p")};
  // The peers get the addresses 1, 2 and 3 in the order of names. The audit lines at the end are
  // matched against the same pairing.
  for (size_t i = 0; i < names.size(); i++) createPeer(id, static_cast<int>(i) + 1, names[i]);
  const std::string query = fmt::format("?NetworkID={}", id);
  const std::string route = "/admin/network/delete-with-peers/";

  auto page = admin().Get("/admin/network/delete/" + query);
  EXPECT_TRUE(contains(page.body, fmt::format("<p>You must first delete all peers.</p>\n"
                                              "<p class=\"delete-actions\"><a href=\"/admin/network/view/{0}\">Back to "
                                              "the network</a> / <a href=\"{1}{0}\">Delete the network and its 3 "
                                              "peers</a></p>",
                                              query, route)))
      << page.body;
  // The highest Version among the network's peers, or 0 when it has none; the confirmation page
  // must carry this same number. It is a function because creating a peer changes the result, so
  // each use asks the hub again.
  auto versionNow = [&] {
    int64_t v = 0;
    auto peers = service().ListPeers(id);
    for (const auto& p : peers.value()) v = std::max(v, p.Version);
    return v;
  };
  auto confirm = admin().Get(route + query);
  EXPECT_EQ(confirm.status, 200);
  for (const std::string& part : {
           fmt::format("<form method=\"POST\" action=\"{}\">", route),
           fmt::format("<input type=\"hidden\" name=\"NetworkID\" value=\"{}\">", id),
           std::string("<input type=\"hidden\" name=\"Peers\" value=\"3\">"),
           fmt::format("<input type=\"hidden\" name=\"Version\" value=\"{}\">", versionNow()),
           fmt::format("Delete the network {} and its 3 peers?", name),
           std::string(">Delete the network and its 3 peers</button>"),
       }) {
    EXPECT_TRUE(contains(confirm.body, part)) << part << "\n" << confirm.body;
  }
  // Peer 2's key is kept for after the deletion, when the store can no longer supply it. The fetch
  // has to succeed first, or the 401 at the end would prove nothing.
  auto key = service().GetPeer(id, 2).value().APIKey;
  auto fetch = [&] { return client().Get("/peer/fetch-state/", {"Authorization: " + BasicAuth("", key)}).status; };
  ASSERT_EQ(fetch(), 200);  // the view now holds the network and the key

  // Refused: without the form's token, signed out, and with what another
  // page showed (fewer peers, an older version), each leaving all in place.
  const Fields shown = {{"NetworkID", std::to_string(id)}, {"Peers", "3"}, {"Version", std::to_string(versionNow())}};
  Browser signedOut = browser();
  // Loading the page gives this browser a session and token of its own. Its POST then fails for
  // not being signed in, with 303, instead of stopping at the CSRF check with 400.
  signedOut.Get("/sign-in/");
  struct Refused {
    std::string name;
    std::function<Response()> post;
    int status;
    std::string body;  // empty: any
  };
  const std::string changed =
      "The network's peers changed since the page was shown: nothing was deleted. Look at the network again.\n";
  // The first two rows are stopped before the network is looked at. The next two each change one
  // value and keep the other right, so the count and the Version are shown to be checked
  // independently. Without a count the request is refused as well; its message is left open.
  const std::vector<Refused> refused = {
      {"no token",
       [&] {
         return admin().Do(
             MakeRequest("POST", route, {"Content-Type: application/x-www-form-urlencoded"}, FormEncode(shown)));
       },
       400, "CSRF mismatch\n"},
      {"signed out", [&] { return signedOut.Post(route, shown); }, 303, ""},
      {"fewer peers",
       [&] {
         return admin().Post(
             route, {{"NetworkID", std::to_string(id)}, {"Peers", "2"}, {"Version", std::to_string(versionNow())}});
       },
       500, changed},
      {"an older version",
       [&] {
         return admin().Post(
             route, {{"NetworkID", std::to_string(id)}, {"Peers", "3"}, {"Version", std::to_string(versionNow() - 1)}});
       },
       500, changed},
      {"no count", [&] { return admin().Post(route, {{"NetworkID", std::to_string(id)}}); }, 500, ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = c.post();
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    // Checked after every row, so the row that deleted something is the one named in the trace.
    EXPECT_EQ(service().ListPeers(id).value().size(), 3u);
  }
  // A peer made after the page was shown is not deleted unseen.
  createPeer(id, 9, unique("p"));
  // The old form now has both a smaller count and, because the new peer raised the total to 4, no
  // longer describes the network. The refusal must keep the new peer and the three it listed.
  auto late = admin().Post(route, shown);
  EXPECT_EQ(late.status, 500);
  EXPECT_EQ(late.body, changed);
  EXPECT_EQ(service().ListPeers(id).value().size(), 4u);

  const std::string audit = hub().root() + "/audit.log";
  // Counts newlines, that is, finished lines. The braces stand for a default-constructed
  // istreambuf_iterator, which marks the end of the stream. The file is opened anew at each call
  // and so read from the start.
  auto lineCount = [&] {
    std::ifstream in(audit);
    return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  };
  const auto linesBefore = lineCount();
  auto done = admin().Post(
      route, {{"NetworkID", std::to_string(id)}, {"Peers", "4"}, {"Version", std::to_string(versionNow())}});
  EXPECT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.header("Location").value_or(""), "/admin/network/list/");
  EXPECT_EQ(service().GetNetwork(id).error().text(), "sql: no rows in result set");
  EXPECT_TRUE(service().ListPeers(id).value().empty());
  // The same key was answered with 200 before the deletion. Removing the rows is not enough: the
  // hub must also stop accepting the key in the state it answers peers from.
  EXPECT_EQ(fetch(), 401);  // the view let the key go

  // One line per peer deleted, then the network's, as the single deletes write them.
  std::ifstream in(audit);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Five new lines: four peers and the network. The comparison is fatal because the next step cuts
  // the vector to its last five entries and needs at least that many.
  ASSERT_EQ(static_cast<int64_t>(lines.size()), linesBefore + 5);
  lines.erase(lines.begin(), lines.end() - 5);
  const std::vector<std::pair<int, std::string>> peersWant = {{1, names[0]}, {2, names[1]}, {3, names[2]}};
  // The first three entries must be in the order of PeerIP, each with its own name. The text ends
  // with the closing brace of the JSON object, so no further field may follow the name.
  for (size_t i = 0; i < 3; i++) {
    EXPECT_TRUE(contains(lines[i], fmt::format("\"Action\":\"peer-delete\",\"Client\":\"127.0.0.1:")) &&
                contains(lines[i], fmt::format(",\"NetworkID\":{},\"PeerIP\":{},\"Name\":\"{}\"}}", id,
                                               peersWant[i].first, peersWant[i].second)))
        << lines[i];
  }
  // Peer 9 was added after the others and comes last among the peers. Its name was not kept, so
  // only the action and the address are checked.
  EXPECT_TRUE(contains(lines[3], "\"Action\":\"peer-delete\"") && contains(lines[3], "\"PeerIP\":9,")) << lines[3];
  EXPECT_TRUE(contains(lines[4], "\"Action\":\"network-delete\"") &&
              contains(lines[4], fmt::format("\"NetworkID\":{},\"Name\":\"{}\"", id, name)))
      << lines[4];

  // What the page of a deleted network gives.
  EXPECT_EQ(admin().Get(route + query).body, kNoRows);
  // The old form now gets the no-rows message and not the one about changed peers, so the hub
  // looks for the network before it compares the count and Version.
  EXPECT_EQ(admin().Post(route, shown).body, kNoRows);
}

// ---- Peers ----

using PeerTest = HubTest;

// Every row posts the form and then reads the peers from the store, so accepted values are checked
// as stored and refused ones by an unchanged count. A peer at address 200 exists beforehand for
// the rows that need a name or an address already in use.
TEST_F(PeerTest, Create) {
  int64_t id = createNetwork();
  int64_t gone = createNetwork();
  ASSERT_EQ(admin().Post(fmt::format("/admin/network/delete/?NetworkID={}", gone), {}).status, 303);
  std::string taken = unique("p");
  createPeer(id, 200, taken);

  auto page = admin().Get(fmt::format("/admin/peer/create/?NetworkID={}", id));
  EXPECT_EQ(page.status, 200);
  for (std::string part :
       {"<h3>New Peer</h3>", "<input type=\"number\" id=\"IP\" name=\"IP\" min=\"1\" max=\"255\" value=\"0\">",
        "<input type=\"number\" id=\"Port\" name=\"Port\" value=\"456\">",
        "<input type=\"checkbox\" name=\"Relay\">"}) {
    EXPECT_TRUE(contains(page.body, part)) << part;
  }
  EXPECT_TRUE(contains(page.body, fmt::format("<input type=\"hidden\" name=\"NetworkID\" value=\"{}\">", id)));

  // The defaults describe a plain successful row, so a row states only what differs. On failure
  // just err is looked at and the expected stored values are ignored.
  struct Case {
    std::string name;
    Fields fields;  // NetworkID of the network id comes first unless given
    std::string err = "";  // empty: created
    std::string publicIP = "";
    uint16_t port = 456;
    bool relay = false;
  };
  // The store keeps a public IP as packed bytes in network order, here 192.0.2.10. The length must
  // be given, because the second byte is zero and would otherwise end the string after one
  // character. An IPv6 address takes 16 bytes in the same way.
  const std::string ip4 = std::string("\xc0\x00\x02\x0a", 4);
  // Port 0 is stored as 456. Relay counts as set when the field is present, even with an empty
  // value, as a browser leaves an unchecked box out. PeerIP 256 and port 65536 are each one above
  // their type's largest value. The row with PeerIP 0 succeeds, and the address it ends up with is
  // read back from the store.
  const std::vector<Case> cases = {
      {"defaults", {{"IP", "1"}, {"Name", unique("p")}, {"PublicIP", ""}, {"Port", "456"}}, "", "", 456, false},
      {"port 0 is 456", {{"IP", "2"}, {"Name", unique("p")}, {"Port", "0"}, {"Relay", "on"}}, "", "", 456, true},
      {"relay with an empty value",
       {{"IP", "3"}, {"Name", unique("p")}, {"Port", "7"}, {"Relay", ""}},
       "",
       "",
       7,
       true},
      {"IPv4 with blanks",
       {{"IP", "4"}, {"Name", unique("p")}, {"PublicIP", " 192.0.2.10 "}, {"Port", "1"}},
       "",
       ip4,
       1},
      {"IPv6",
       {{"IP", "5"}, {"Name", unique("p")}, {"PublicIP", "2001:db8::1"}, {"Port", "65535"}},
       "",
       std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16),
       65535},
      {"PeerIP 0", {{"IP", "0"}, {"Name", unique("p")}, {"Port", "1"}}, "", "", 1},
      {"PeerIP 256",
       {{"IP", "256"}, {"Name", unique("p")}, {"Port", "1"}},
       "Error in field IP: ParseUint: parsing \"256\": value out of range"},
      {"no IP", {{"Name", unique("p")}, {"Port", "1"}}, "Error in field IP: ParseUint: parsing \"\": invalid syntax"},
      {"port too large",
       {{"IP", "6"}, {"Name", unique("p")}, {"Port", "65536"}},
       "Error in field Port: ParseUint: parsing \"65536\": value out of range"},
      {"no port", {{"IP", "6"}, {"Name", unique("p")}}, "Error in field Port: ParseUint: parsing \"\": invalid syntax"},
      {"bad public IP",
       {{"IP", "6"}, {"Name", unique("p")}, {"PublicIP", "1.2.3.4:80"}, {"Port", "1"}},
       "ParseAddr(\"1.2.3.4:80\"): unexpected character (at \":80\")"},
      {"bad name", {{"IP", "6"}, {"Name", "Bad Name"}, {"Port", "1"}}, "invalid peer name"},
      {"name taken", {{"IP", "6"}, {"Name", taken}, {"Port", "1"}}, "UNIQUE constraint failed: peers.Name"},
      {"PeerIP taken",
       {{"IP", "200"}, {"Name", unique("p")}, {"Port", "1"}},
       "UNIQUE constraint failed: peers.NetworkID, peers.PeerIP"},
      {"no NetworkID",
       {{"NetworkID", ""}, {"IP", "6"}, {"Name", unique("p")}, {"Port", "1"}},
       "Error in field NetworkID: ParseInt: parsing \"\": invalid syntax"},
      {"deleted network",
       {{"NetworkID", std::to_string(gone)}, {"IP", "6"}, {"Name", unique("p")}, {"Port", "1"}},
       "sql: no rows in result set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fields f = c.fields;
    // NetworkID has to be the first field wherever a row gives one, because only the first is
    // looked at here and on the next line. Rows without it get the ID of the live network.
    if (f[0].first != "NetworkID") f.insert(f.begin(), {"NetworkID", std::to_string(id)});
    // An empty ID becomes 0, since std::stoll throws on an empty string. The number is used just
    // to count peers before and after; the request itself still sends the empty text.
    int64_t network = f[0].second.empty() ? 0 : std::stoll(f[0].second);
    std::string name;
    for (const auto& [k, v] : f) name = k == "Name" ? v : name;
    size_t before = service().ListPeers(network)->size();
    auto r = admin().Post("/admin/peer/create/", f);
    auto stored = service().ListPeers(network);
    ASSERT_TRUE(stored);
    if (!c.err.empty()) {
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, c.err + "\n");
      EXPECT_EQ(stored->size(), before);
      continue;
    }
    EXPECT_EQ(r.status, 303) << r.body;
    const hub::store::Peer* p = nullptr;
    // The new peer is found by name, since names are unique and its address may not be the one
    // posted. The pointer refers into stored, which is not changed while it is in use.
    for (const auto& s : *stored) p = s.Name == name ? &s : p;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(r.header("Location").value_or(""),
              fmt::format("/admin/peer/view/?NetworkID={}&PeerIP={}", id, p->PeerIP));
    EXPECT_EQ(p->PublicIP, c.publicIP);
    EXPECT_EQ(p->Port, c.port);
    EXPECT_EQ(p->Relay, c.relay);
    // A peer made in the console has an API key at once but no public keys. Those arrive when the
    // peer registers itself through /peer/init/.
    EXPECT_EQ(p->PubKey, "");
    EXPECT_EQ(p->PubSignKey, "");
    EXPECT_TRUE(std::regex_match(p->APIKey, std::regex("[A-Z2-7]{32}"))) << p->APIKey;
  }
  // The row with the deleted network must not have left a peer behind that belongs to no network.
  auto none = service().ListPeers(gone);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(PeerTest, ViewEditDelete) {
  int64_t id = createNetwork();
  std::string name = unique("p");
  createPeer(id, 9, name, {{"PublicIP", "192.0.2.10"}, {"Port", "51820"}, {"Relay", "on"}});
  auto before = service().GetPeer(id, 9);
  ASSERT_TRUE(before);
  // Registered by the peer itself, so that both Versions come from the hub.
  auto registered = client().Post("/peer/init/", R"({"EncPubKey":"ZW5j","PubSignKey":"c2lnbg=="})", "application/json",
                                  {"Authorization: " + BasicAuth("", before->APIKey)});
  ASSERT_EQ(registered.status, 200) << registered.body;
  // Read again, because registering changed the stored peer. The comparisons after the edit need
  // the Version and keys from this point, not those from creation.
  before = service().GetPeer(id, 9);
  std::string q = fmt::format("?NetworkID={}&PeerIP=9", id);

  auto view = admin().Get("/admin/peer/view/" + q);
  EXPECT_EQ(view.status, 200);
  for (const std::string& part : {
           fmt::format("<h3>{}</h3>", name),
           fmt::format("<a href=\"/admin/peer/edit/{0}\">Edit</a> / <a href=\"/admin/peer/delete/{0}\">Delete</a>", q),
           std::string("<tr><td>Peer IP</td><td>9</td></tr>\n<tr><td>Public IP</td><td>192.0.2.10</td></tr>\n"
                       "<tr><td>Port</td><td>51820</td></tr>\n<tr><td>Relay</td><td>T</td></tr>"),
           fmt::format("<details>\n<summary>API Key</summary>\n<p>{}</p>\n</details>", before->APIKey),
       }) {
    EXPECT_TRUE(contains(view.body, part)) << part << "\n" << view.body;
  }

  auto edit = admin().Get("/admin/peer/edit/" + q);
  EXPECT_EQ(edit.status, 200);
  for (const std::string& part : {
           std::string("<h2>Edit Peer</h2>"),
           std::string("<input type=\"text\" id=\"PeerIP\" value=\"9\" disabled>"),
           fmt::format("<input type=\"text\" id=\"Name\" name=\"Name\" value=\"{}\">", name),
           std::string("<input type=\"text\" id=\"PublicIP\" name=\"PublicIP\" value=\"192.0.2.10\">"),
           std::string("<input type=\"number\" id=\"Port\" name=\"Port\" value=\"51820\">"),
           std::string("<input type=\"checkbox\" name=\"Relay\" checked>"),
           fmt::format("<a href=\"/admin/peer/view/{}\">Cancel</a>", q),
       }) {
    EXPECT_TRUE(contains(edit.body, part)) << part << "\n" << edit.body;
  }
  // The edit form has no NetworkID field: the pair that names the peer stays in the page's
  // address, to which the form posts. The address field is shown disabled, and browsers do not
  // submit disabled fields.
  EXPECT_FALSE(contains(edit.body, "name=\"NetworkID\""));

  std::string renamed = unique("p");
  // Three values are reset by what the form leaves open: a public IP of one blank is trimmed to
  // none, port 0 becomes 456, and the missing Relay field turns the relay off.
  auto saved = admin().Post("/admin/peer/edit/" + q, {{"Name", renamed}, {"PublicIP", " "}, {"Port", "0"}});
  EXPECT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(saved.header("Location").value_or(""), "/admin/peer/view/" + q);
  auto after = service().GetPeer(id, 9);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Name, renamed);
  EXPECT_EQ(after->PublicIP, "");
  EXPECT_EQ(after->Port, 456);
  EXPECT_FALSE(after->Relay);
  EXPECT_EQ(after->NetworkID, id);
  // The form edits only part of the peer, so network, API key and public keys must survive. The
  // keys compare with "enc" and "sign" because the store holds the decoded bytes: ZW5j and
  // c2lnbg== are their base64 forms.
  EXPECT_EQ(after->APIKey, before->APIKey);
  EXPECT_EQ(after->PubKey, "enc");
  EXPECT_EQ(after->PubSignKey, "sign");
  EXPECT_GT(after->Version, before->Version);

  // A failing edit changes nothing.
  auto refused = admin().Post("/admin/peer/edit/" + q, {{"Name", "Bad Name"}, {"Port", "1"}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "invalid peer name\n");
  // The Version rises with a successful edit, so an unchanged one shows that the refused edit
  // wrote nothing.
  EXPECT_EQ(service().GetPeer(id, 9)->Version, after->Version);

  auto del = admin().Get("/admin/peer/delete/" + q);
  EXPECT_EQ(del.status, 200);
  EXPECT_TRUE(contains(del.body, fmt::format("<h3>Delete {}</h3>", renamed)));
  EXPECT_TRUE(contains(del.body, fmt::format("<input type=\"hidden\" name=\"NetworkID\" value=\"{}\">\n"
                                             "<input type=\"hidden\" name=\"PeerIP\" value=\"9\">",
                                             id)));
  // This link has PeerIP before NetworkID, unlike the query string used elsewhere in the test, so
  // it is written out instead of reusing q.
  EXPECT_TRUE(contains(del.body, fmt::format("<a href=\"/admin/peer/view/?PeerIP=9&NetworkID={}\">Cancel</a>", id)));
  auto deleted = admin().Post("/admin/peer/delete/" + q, {{"NetworkID", std::to_string(id)}, {"PeerIP", "9"}});
  EXPECT_EQ(deleted.status, 303);
  EXPECT_EQ(deleted.header("Location").value_or(""), fmt::format("/admin/network/view/?NetworkID={}", id));
  EXPECT_FALSE(service().GetPeer(id, 9));
  auto list = admin().Get(fmt::format("/admin/network/view/?NetworkID={}", id));
  EXPECT_FALSE(contains(list.body, renamed));
  EXPECT_TRUE(contains(list.body, "No peers."));
}

// What the views show of a peer's state, before and after it registers and
// fetches.
TEST_F(PeerTest, Status) {
  // Looks at the same peer twice, in its own view and in the network's table: first as created,
  // then after one registration sent with its API key. No fetch is needed for the second state,
  // since registering alone already counts as having been seen.
  int64_t id = createNetwork();
  std::string name = unique("p");
  createPeer(id, 4, name);
  std::string q = fmt::format("?NetworkID={}&PeerIP=4", id);
  auto fresh = admin().Get("/admin/peer/view/" + q);
  EXPECT_EQ(fresh.status, 200);
  for (const std::string& part : {std::string("<div><dt>Registered</dt><dd>no</dd></div>"),
                                  std::string("<div><dt>Last seen</dt><dd>never</dd></div>")}) {
    EXPECT_TRUE(contains(fresh.body, part)) << part << "\n" << fresh.body;
  }
  EXPECT_FALSE(contains(fresh.body, "<dt>Encryption key</dt>"));
  auto listed = admin().Get(fmt::format("/admin/network/view/?NetworkID={}", id));
  EXPECT_TRUE(contains(listed.body, fmt::format("<tr><td>4 {}</td><td>no</td><td>never</td>", name))) << listed.body;

  auto peer = service().GetPeer(id, 4);
  ASSERT_TRUE(peer);
  // Only the encryption key is given. The empty signing key must be shown as "none" next to a peer
  // that counts as registered.
  auto registered = client().Post("/peer/init/", R"({"EncPubKey":"ZW5j","PubSignKey":""})", "application/json",
                                  {"Authorization: " + BasicAuth("", peer->APIKey)});
  ASSERT_EQ(registered.status, 200) << registered.body;
  auto view = admin().Get("/admin/peer/view/" + q);
  // 5fb2ab76: the start of the SHA-256 of "enc", the key's bytes.
  for (const std::string& part : {std::string("<div><dt>Registered</dt><dd>yes</dd></div>"),
                                  std::string("<div><dt>Encryption key</dt><dd><code>5fb2ab76</code></dd></div>"),
                                  std::string("<div><dt>Signing key</dt><dd>none</dd></div>"),
                                  std::string("<div><dt>Last seen</dt><dd><time datetime=\"")}) {
    EXPECT_TRUE(contains(view.body, part)) << part << "\n" << view.body;
  }
  std::smatch seen;
  // The expression demands the form for seconds, such as "0 s ago", and a UTC time ending in Z.
  // Group 1 is the number of seconds. Any value below 60 is accepted, so a slow machine does not
  // fail the test.
  ASSERT_TRUE(std::regex_search(view.body, seen,
                                std::regex(R"(<dt>Last seen</dt><dd><time datetime="[-0-9T:]+Z">(\d+) s ago</time>)")))
      << view.body;
  EXPECT_LT(std::stoi(seen[1]), 60);
  listed = admin().Get(fmt::format("/admin/network/view/?NetworkID={}", id));
  EXPECT_TRUE(
      contains(listed.body, fmt::format("<tr><td>4 {}</td><td>yes <span class=\"key\">enc <code>5fb2ab76</code></span> "
                                        "<span class=\"key\">sign none</span></td>",
                                        name)))
      << listed.body;
}

// What the pages carry for their script, in elements of its own that show
// nothing: the network's address, the peers already in a network (for the
// peer form), and the whole digests of the keys whose fingerprints the
// views show.
TEST_F(PeerTest, DataForTheScript) {
  // One peer registers an encryption key and the other stays unregistered, so the pages have to
  // carry both a digest and empty values. The address of the network is kept in a variable because
  // the pages must repeat it.
  std::string net = uniqueNet();
  int64_t id = createNetwork(unique("n"), net);
  std::string a = unique("p"), b = unique("p");
  createPeer(id, 2, a);
  createPeer(id, 5, b);
  auto peer = service().GetPeer(id, 2);
  ASSERT_TRUE(peer);
  ASSERT_EQ(client()
                .Post("/peer/init/", R"({"EncPubKey":"ZW5j","PubSignKey":""})", "application/json",
                      {"Authorization: " + BasicAuth("", peer->APIKey)})
                .status,
            200);
  // sha256("enc"); the page shows its first 8 digits.
  const std::string enc = "5fb2ab76ed9bda034b192c48c7069359252fccda168d925acc0ae7d316c0b53e";
  // Starts with the end of the heading, so the element must follow it directly. Both the peer form
  // and the network view are checked for this same text.
  const std::string layout = fmt::format("</a></h2>\n<template id=\"network-data\" data-address=\"{}\"></template>\n",
                                         net);

  auto create = admin().Get(fmt::format("/admin/peer/create/?NetworkID={}", id));
  EXPECT_EQ(create.status, 200);
  for (const std::string& part :
       {layout, fmt::format("</form>\n<template id=\"network-peers\"><i data-peer-ip=\"2\" data-name=\"{}\"></i>"
                            "<i data-peer-ip=\"5\" data-name=\"{}\"></i></template>",
                            a, b)}) {
    EXPECT_TRUE(contains(create.body, part)) << part << "\n" << create.body;
  }
  auto view = admin().Get(fmt::format("/admin/network/view/?NetworkID={}", id));
  // Each peer has an entry even without keys: peer 5 appears with two empty attributes. For peer 2
  // the whole digest is given, 64 hex digits, of which the visible page shows the first 8.
  for (const std::string& part :
       {layout,
        fmt::format("</table>\n<template id=\"peer-keys\"><i data-peer-ip=\"2\" data-enc=\"{}\" data-sign=\"\"></i>"
                    "<i data-peer-ip=\"5\" data-enc=\"\" data-sign=\"\"></i></template>",
                    enc)}) {
    EXPECT_TRUE(contains(view.body, part)) << part << "\n" << view.body;
  }
  auto one = admin().Get(fmt::format("/admin/peer/view/?NetworkID={}&PeerIP=2", id));
  EXPECT_TRUE(contains(
      one.body, fmt::format("</dl>\n<template id=\"peer-keys\"><i data-peer-ip=\"2\" data-enc=\"{}\" data-sign=\"\">"
                            "</i></template>",
                            enc)))
      << one.body;
  // An empty network: no peers to name.
  int64_t empty = createNetwork();
  EXPECT_TRUE(contains(admin().Get(fmt::format("/admin/peer/create/?NetworkID={}", empty)).body,
                       "<template id=\"network-peers\"></template>"));
  // Every page starts with the skip link to its content.
  for (const std::string& path :
       {std::string("/admin/network/list/"), fmt::format("/admin/network/view/?NetworkID={}", id)}) {
    auto page = admin().Get(path);
    EXPECT_TRUE(contains(page.body, "<body>\n<a class=\"skip-link\" href=\"#main\">Skip to main content</a>\n<header>"))
        << path;
    EXPECT_TRUE(contains(page.body, "<main id=\"main\" tabindex=\"-1\">")) << path;
  }
}

// A new API key through the console: a confirmation page, then the post.
TEST_F(PeerTest, RotateKey) {
  int64_t id = createNetwork();
  createPeer(id, 5, unique("p"));
  std::string q = fmt::format("?NetworkID={}&PeerIP=5", id);
  auto before = service().GetPeer(id, 5);
  ASSERT_TRUE(before);

  // The link in the peer's view leads to the confirmation page. That page is fetched next, and the
  // key must still be the old one after it, so opening the page changes nothing.
  auto view = admin().Get("/admin/peer/view/" + q);
  EXPECT_TRUE(contains(view.body, fmt::format("<a href=\"/admin/peer/rotate-key/{}\">New API key</a>", q)))
      << view.body;
  auto confirm = admin().Get("/admin/peer/rotate-key/" + q);
  EXPECT_EQ(confirm.status, 200);
  EXPECT_TRUE(
      contains(confirm.body, "<form method=\"POST\" class=\"confirm\">\n<input type=\"hidden\" name=\"CSRF\" value=\"" +
                                 admin().csrf() + "\">"))
      << confirm.body;
  EXPECT_TRUE(contains(confirm.body, "<button type=\"submit\" class=\"danger\">New API key</button>"));
  EXPECT_FALSE(contains(confirm.body, ">New API key</a>"));

  Browser other = browser();
  other.Get("/sign-in/");
  // A signed-out request and a successful rotation both answer 303. What settles it is the
  // comparison of the stored key after these two requests.
  EXPECT_EQ(other.Post("/admin/peer/rotate-key/" + q, {}).status, 303);  // signed out: to "/"
  // With no cookie there is no matching token, so this one is refused with 400 before the sign-in
  // is considered.
  EXPECT_EQ(client().Post("/admin/peer/rotate-key/" + q, "CSRF=x", "application/x-www-form-urlencoded").status, 400);
  EXPECT_EQ(service().GetPeer(id, 5)->APIKey, before->APIKey);

  auto rotated = admin().Post("/admin/peer/rotate-key/" + q, {});
  EXPECT_EQ(rotated.status, 303) << rotated.body;
  EXPECT_EQ(rotated.header("Location").value_or(""), "/admin/peer/view/" + q);
  auto after = service().GetPeer(id, 5);
  ASSERT_TRUE(after);
  EXPECT_NE(after->APIKey, before->APIKey);
  EXPECT_TRUE(std::regex_match(after->APIKey, std::regex("[A-Z2-7]{32}"))) << after->APIKey;
  // The rotation counts as a change of the peer, so its Version rises, while the name stays.
  EXPECT_GT(after->Version, before->Version);
  EXPECT_EQ(after->Name, before->Name);
  auto fetch = [&](const std::string& key) {
    return client().Get("/peer/fetch-state/", {"Authorization: " + BasicAuth("", key)}).status;
  };
  // The old key must stop working at once and the new one must work, both without a restart of the
  // hub. Checking only the store would miss a hub that still answers from an older view.
  EXPECT_EQ(fetch(before->APIKey), 401);
  EXPECT_EQ(fetch(after->APIKey), 200);

  for (const auto& [query, err] : std::vector<std::pair<std::string, std::string>>{
           {"", "Error in field NetworkID: ParseInt: parsing \"\": invalid syntax\n"},
           {fmt::format("?NetworkID={}&PeerIP=6", id), kNoRows},
       }) {
    SCOPED_TRACE(query);
    // The confirmation page and the post must reject a bad pair with the same text, so a missing
    // peer is noticed before the button is offered.
    for (bool post : {false, true}) {
      auto r = post ? admin().Post("/admin/peer/rotate-key/" + query, {})
                    : admin().Get("/admin/peer/rotate-key/" + query);
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, err);
    }
  }
}

// The pages that read NetworkID and PeerIP, with a pair that fails.
TEST_F(PeerTest, BadPeer) {
  int64_t id = createNetwork();
  createPeer(id, 1, unique("p"));
  // NetworkID is read before PeerIP, so the message names NetworkID when both are missing. PeerIP
  // fits in 8 bits: 256 is out of range, while "-1" is bad syntax because an unsigned number takes
  // no sign. The last two rows are well formed but name no stored peer.
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"", "Error in field NetworkID: ParseInt: parsing \"\": invalid syntax\n"},
      {"?PeerIP=1", "Error in field NetworkID: ParseInt: parsing \"\": invalid syntax\n"},
      {fmt::format("?NetworkID={}", id), "Error in field PeerIP: ParseUint: parsing \"\": invalid syntax\n"},
      {fmt::format("?NetworkID={}&PeerIP=256", id),
       "Error in field PeerIP: ParseUint: parsing \"256\": value out of range\n"},
      {fmt::format("?NetworkID={}&PeerIP=-1", id),
       "Error in field PeerIP: ParseUint: parsing \"-1\": invalid syntax\n"},
      {fmt::format("?NetworkID={}&PeerIP=2", id), kNoRows},
      {"?NetworkID=1&PeerIP=1", kNoRows},
  };
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/admin/peer/view/"},
           {"GET", "/admin/peer/edit/"},
           {"GET", "/admin/peer/delete/"},
           {"POST", "/admin/peer/edit/"},
           {"POST", "/admin/peer/delete/"},
       }) {
    for (const auto& [query, err] : queries) {
      SCOPED_TRACE(method + " " + path + query);
      // The POSTs carry a valid name and port, so the edit has nothing to complain about except
      // the pair in the query string. The delete is sent the same fields.
      auto r = method == "GET" ? admin().Get(path + query)
                               : admin().Post(path + query, {{"Name", unique("p")}, {"Port", "1"}});
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, err);
    }
  }
  // The peer with address 1 exists throughout, and some queries name it in part. None of the
  // failing deletes may have hit it.
  EXPECT_TRUE(service().GetPeer(id, 1));
}

// The enrollment file and its QR code: for a signed-in browser only, the
// file as an attachment kept by no cache, naming the hub as the browser
// reached it.
TEST_F(PeerTest, EnrollmentFile) {
  const std::string network = unique("n"), address = uniqueNet();
  int64_t id = createNetwork(network, address);
  // The dot makes this a name of two labels, so the test also shows that such a name is accepted
  // and copied into the file whole.
  const std::string name = unique("p") + ".lab";
  createPeer(id, 9, name);
  auto peer = service().GetPeer(id, 9).value();
  const std::string query = fmt::format("?NetworkID={}&PeerIP=9", id);

  auto view = admin().Get("/admin/peer/view/" + query);
  EXPECT_TRUE(
      contains(view.body, fmt::format("<a href=\"/admin/peer/enrollment/{}\" download>Enrollment file</a>", query)))
      << view.body;
  EXPECT_TRUE(contains(view.body, fmt::format("<img src=\"/admin/peer/enrollment-code/{}\" alt=\"QR code of the "
                                              "enrollment file\">",
                                              query)));

  auto file = admin().Get("/admin/peer/enrollment/" + query);
  EXPECT_EQ(file.status, 200);
  const std::string prefix = address.substr(0, address.size() - 1);
  // Compared as one string, so the order of the keys and the absence of spaces are fixed as well.
  // Doubled braces are fmt's way of writing a single one. The hub's address is the scheme, host
  // and port this test connects to, the network is given with /24, and the peer's address is the
  // network's with 9 as its last octet.
  EXPECT_EQ(file.body, fmt::format("{{\"format\":\"hub-enrollment/1\",\"hub\":\"http://127.0.0.1:{}\","
                                   "\"network\":{{\"name\":\"{}\",\"address\":\"{}/24\"}},"
                                   "\"peer\":{{\"name\":\"{}\",\"address\":\"{}9\"}},\"apiKey\":\"{}\"}}",
                                   hub().port(), network, address, name, prefix, peer.APIKey));
  EXPECT_EQ(file.header("Content-Type").value_or(""), "application/json");
  // The file name is made of the network's name and the PeerIP, not the peer's name.
  EXPECT_EQ(file.header("Content-Disposition").value_or(""),
            fmt::format("attachment; filename=\"enrollment-{}-9.json\"", network));
  EXPECT_EQ(file.header("Cache-Control").value_or(""), "no-store");

  auto code = admin().Get("/admin/peer/enrollment-code/" + query);
  EXPECT_EQ(code.status, 200);
  EXPECT_EQ(code.header("Content-Type").value_or(""), "image/svg+xml");
  EXPECT_EQ(code.header("Cache-Control").value_or(""), "no-store");
  EXPECT_TRUE(code.body.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << code.body;

  // A new key makes a new file.
  ASSERT_EQ(admin().Post("/admin/peer/rotate-key/" + query, {}).status, 303);
  // The file must be built from the stored peer at each request. The old key must be gone from it,
  // since it no longer authenticates anything.
  auto rotated = service().GetPeer(id, 9).value();
  auto again = admin().Get("/admin/peer/enrollment/" + query);
  EXPECT_TRUE(contains(again.body, "\"apiKey\":\"" + rotated.APIKey + "\"}"));
  EXPECT_FALSE(contains(again.body, peer.APIKey));

  // This browser has never signed in, so both routes must turn it away to "/" without the key in
  // the answer. The same loop asks, signed in, for address 8, which has no peer.
  Browser stranger = browser();
  for (const std::string route : {"/admin/peer/enrollment/", "/admin/peer/enrollment-code/"}) {
    SCOPED_TRACE(route);
    auto r = stranger.Get(route + query);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location").value_or(""), "/");
    EXPECT_FALSE(contains(r.body, rotated.APIKey));
    EXPECT_EQ(admin().Get(route + fmt::format("?NetworkID={}&PeerIP=8", id)).body, kNoRows);
  }
}

// ---- Password and sign-out ----

TEST(Password, Change) {
  // A hub of its own, because this test changes the password and the other suites sign in with the
  // one the hub started with.
  auto started = Hub::Start();
  ASSERT_TRUE(started) << started.error().text();
  Hub& hub = **started;
  Browser b(hub.port());
  ASSERT_EQ(b.SignIn(hub.password()).status, 303);
  auto page = b.Get("/admin/password/edit/");
  EXPECT_EQ(page.status, 200);
  for (std::string part : {"<h2>Change Password</h2>", "name=\"CurrentPassword\"", "name=\"NewPassword\"",
                           "name=\"NewPassword2\"", "<a href=\"/admin/config/\">Cancel</a>"}) {
    EXPECT_TRUE(contains(page.body, part)) << part;
  }

  const std::string current = hub.password();
  const std::string two = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";  // 4 characters, 8 bytes
  struct Case {
    std::string name, current, next, repeated;
    std::string err;  // empty: changed
  };
  // The rows with two faults fix the order of the checks: length first, then whether the two new
  // entries match, then the current password. Length is counted in bytes, so three two-byte
  // characters make 6 and are too short, while four make 8 and pass. Above 72 bytes bcrypt
  // refuses. The successful row has to be last, as current is wrong after it.
  const std::vector<Case> cases = {
      {"7 bytes", current, "1234567", "1234567", "password is too short"},
      {"3 two-byte characters", current, "\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9\xc3\xa9",
       "password is too short"},
      {"short before a wrong current", "wrong", "1234567", "1234567", "password is too short"},
      {"mismatch", current, "12345678", "12345679", "passwords don't match"},
      {"mismatch before a wrong current", "wrong", "12345678", "1234567", "passwords don't match"},
      {"wrong current", "wrong", "12345678", "12345678",
       "bcrypt: hashed password is not the hash of the given password"},
      {"73 bytes", current, std::string(73, 'x'), std::string(73, 'x'), "bcrypt: password length exceeds 72 bytes"},
      {"8 bytes of 4 characters", current, two, two, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole database is compared before and after a refused change, so any side effect is
    // caught, not only a changed password.
    std::string before = DumpDatabase(hub);
    const std::string cookie = b.cookie();
    auto r = b.Post("/admin/password/edit/",
                    {{"CurrentPassword", c.current}, {"NewPassword", c.next}, {"NewPassword2", c.repeated}});
    if (!c.err.empty()) {
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, c.err + "\n");
      EXPECT_EQ(DumpDatabase(hub), before);
      continue;
    }
    EXPECT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.header("Location").value_or(""), "/admin/config/");
    // This browser goes on under a new session ID; the one it had is signed out.
    auto set = r.headerAll("Set-Cookie");
    ASSERT_EQ(set.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(set[0], m, kSessionCookie)) << set[0];
    EXPECT_NE(m[1], cookie);
    Browser old(hub.port());
    old.setCookie(cookie);
    EXPECT_EQ(old.Get("/admin/network/list/").status, 303);
    // The answer leads to the network list, which is where a signed-in browser is sent from this
    // address. A signed-out one would be sent to "/", so this shows the new session is signed in.
    auto next = b.Get("/admin/config/");
    EXPECT_EQ(next.status, 303);
    EXPECT_EQ(next.header("Location").value_or(""), "/admin/network/list/");
  }
  // The new password signs in, the old one no longer; this browser stays signed in.
  EXPECT_EQ(Browser(hub.port()).SignIn(current).status, 500);
  EXPECT_EQ(Browser(hub.port()).SignIn(two).status, 303);
  EXPECT_EQ(b.Get("/admin/network/list/").status, 200);
}

// The config row cannot go missing after start-up; when it does all the
// same, the requests that need it are dropped and the hub keeps serving.
TEST(Password, MissingConfigRowDropsTheRequest) {
  auto started = Hub::Start();
  ASSERT_TRUE(started) << started.error().text();
  Hub& hub = **started;
  Browser admin(hub.port()), out(hub.port());
  ASSERT_EQ(admin.SignIn(hub.password()).status, 303);
  // Both browsers open their form page while the row still exists, so each holds a session and a
  // token. The requests below then get as far as the code that reads the config row.
  admin.Get("/admin/password/edit/");
  out.Get("/sign-in/");
  // Changes the store behind the running hub's back. The test needs its own hub for this, since
  // nobody can sign in to it afterwards.
  ExecStore(hub, "DELETE FROM config");
  const std::vector<std::pair<std::string, std::function<Response()>>> cases = {
      {"password change",
       [&] {
         return admin.Post(
             "/admin/password/edit/",
             {{"CurrentPassword", hub.password()}, {"NewPassword", "12345678"}, {"NewPassword2", "12345678"}});
       }},
      {"sign-in", [&] { return out.Post("/sign-in/", {{"Password", hub.password()}}); }},
  };
  for (const auto& [name, send] : cases) {
    SCOPED_TRACE(name);
    Response r;
    auto lines = LinesDuring(hub, [&] { r = send(); });
    // Status 0 with an error text means that no HTTP answer arrived: the connection was closed
    // instead of a 500 being sent.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.error, "");
    // The single line is the panic report. A count of one also proves that the access log does not
    // record a request that was never answered.
    ASSERT_EQ(lines.size(), 1u);  // no access-log line
    EXPECT_TRUE(lines[0].starts_with("http: panic serving 127.0.0.1:")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(": sql: no rows in result set")) << lines[0];
  }
  // A page that does not need the config row is still served, and to the session that signed in
  // earlier. The failure is thus confined to the request that met it.
  EXPECT_EQ(admin.Get("/admin/network/list/").status, 200);
}

using SignOutTest = HubTest;

TEST_F(SignOutTest, DropsTheSession) {
  auto page = admin().Get("/admin/sign-out/");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "<h2>Sign Out</h2>"));
  EXPECT_TRUE(contains(page.body, "<button type=\"submit\">Sign Out</button>\n<a href=\"/\">Cancel</a>"));

  // Saved beforehand, because the answer makes the browser drop its cookie and the ID could not be
  // asked for later.
  std::string old = admin().cookie();
  auto r = admin().Post("/admin/sign-out/", {});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location").value_or(""), "/");
  // The cookie is cleared with an empty value and an expiry date in the past. It is compared in
  // full because this form has none of the attributes of kSessionCookie except Path.
  EXPECT_EQ(r.headerAll("Set-Cookie"),
            std::vector<std::string>{"SessionID=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"});
  EXPECT_EQ(admin().cookie(), "");
  // Clearing the cookie affects just this browser. The row must leave the sessions table as well,
  // or a kept copy of the ID would go on working.
  EXPECT_EQ(QueryColumn(hub(), "SELECT count(*) FROM sessions WHERE SessionID = '" + old + "'"),
            std::vector<std::string>{"0"});

  Browser stale = browser();
  stale.setCookie(old);
  auto again = stale.Get("/admin/network/list/");
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.header("Location").value_or(""), "/");
  // The hub treats the old ID as unknown: it starts another session, sets its cookie and redirects
  // as for anyone signed out. The old ID is not given a second life.
  ASSERT_EQ(again.headerAll("Set-Cookie").size(), 1u);
  EXPECT_NE(stale.cookie(), old);
}

}  // namespace
}  // namespace hubtest
