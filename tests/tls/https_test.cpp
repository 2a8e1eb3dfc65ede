// The whole hub over HTTPS: the real hub binary serving hub.test:https on
// port 443 with a certificate from a private Pebble ACME server, reached
// with curl over HTTP/2 and HTTP/1.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "hub/service/view.h"
#include "lib/sqliteutil/test_dir.h"
#include "platform/acme/certificate.h"
#include "tests/support/client.h"
#include "tests/support/hub.h"

namespace hubtest {
namespace {

namespace fs = std::filesystem;

// A file that is missing or can't be opened gives "", the same as an empty one. fetch() relies on
// this when curl wrote no headers or body, and issued() then counts 0.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Wraps s in single quotes for the shell. Nothing is special inside them but the quote itself,
// which is written as close, escaped quote, reopen: it's becomes 'it'\''s'.
std::string quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// One answer as curl saw it.
struct Fetched {
  // Stays -1 when the shell that ran curl did not exit normally.
  int exit = -1;          // curl's exit status
  std::string output;     // its messages
  std::string version;    // "2" or "1.1"
  int verify = -1;        // the certificate check: 0 is verified
  // The client's end of the connection. The hub logs the same port, which ties a log line to this
  // one request.
  uint16_t local_port = 0;
  // 0 means that no status line arrived, as after a refused handshake.
  int status = 0;
  std::map<std::string, std::vector<std::string>> headers;  // names in lower case
  std::string body;

  // The first value of the header, or "" when it is absent, so a missing header and an empty one
  // look alike. A name in the map has at least one value, which makes front() valid.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second.front();
  }
  // The start of this request's access-log line.
  std::string logLine(std::string_view method, std::string_view path, std::string_view proto) const {
    return fmt::format("127.0.0.1:{} \"{} {} {}\" {} {} ", local_port, method, path, proto, status, body.size());
  }
};

// Each test gets its own directory, ACME server and hub process. SetUp starts them in that order,
// since the hub needs the other two.
class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also keeps the test body from running, so the tests may assume a hub that
    // answers on port 443.
    if (std::string why = HttpsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    auto pebble = StartHubPebble(dir_);
    ASSERT_TRUE(pebble) << pebble.error().text();
    pebble_ = std::move(*pebble);
    fs::create_directory(dir_.path("root"));
    startHub();
  }

  // Starts the hub and waits until port 443 accepts connections.
  void startHub() {
    auto p = Process::Spawn({HubPath(), "-root-dir", dir_.path("root"), "-listen", "hub.test:https"});
    ASSERT_TRUE(p) << p.error().text();
    hub_ = std::move(*p);
    // Two waits: first for the last of the expected parsing lines, then for the port, because the
    // line alone doesn't show that connections are accepted.
    const std::string& final = ParsingLines().back();
    ASSERT_TRUE(hub_->waitForLine([&](std::string_view l) { return l == final; })) << hub_->err();
    // Polls after 1, 2, 4, 8, 16, 32 ms and then every 50 ms. The loop ends when the port accepts
    // or the hub exits; the exit check comes first so that a hub that died fails the test with its
    // messages instead of being polled forever.
    for (auto delay = 1ms;; delay = std::min(delay * 2, 50ms)) {
      ASSERT_FALSE(hub_->exited()) << hub_->err();
      if (accepts443()) break;
      std::this_thread::sleep_for(delay);
    }
  }

  // Connects over loopback and closes at once without sending anything. No server name reaches the
  // hub, so the probe asks for no certificate.
  static bool accepts443() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  // curl for https://<name><target> with the extra arguments.
  Fetched fetch(const std::string& version, const std::string& target, std::vector<std::string> extra = {},
                const std::string& name = "hub.test") {
    // Both files are reused by every fetch in a test. They are removed first because a curl that
    // fails before an answer may leave them unwritten, and the previous answer would then be read
    // as this one.
    const std::string head = dir_.path("head"), body = dir_.path("body");
    fs::remove(head);
    fs::remove(body);
    // --resolve sends the name to loopback while curl still uses it for the handshake and the
    // certificate check. Headers and body go to files, which leaves only the -w line on standard
    // output.
    std::vector<std::string> args = {"curl",
                                     "-sS",
                                     "--max-time",
                                     "60",
                                     "--resolve",
                                     name + ":443:127.0.0.1",
                                     "--cacert",
                                     pebble_.issuer_root,
                                     version,
                                     "-D",
                                     head,
                                     "-o",
                                     body,
                                     "-w",
                                     "%{http_version} %{ssl_verify_result} %{local_port}\\n"};
    for (auto& e : extra) args.push_back(std::move(e));
    args.push_back("https://" + name + target);
    std::string cmd;
    // Quoting each argument lets JSON, spaces and the double quotes of an ETag reach curl
    // unchanged. The redirections are added outside the quotes so that the shell acts on them.
    for (const auto& a : args) cmd += quote(a) + " ";
    const std::string out = dir_.path("curl.out"), err = dir_.path("curl.err");
    int st = std::system((cmd + ">" + quote(out) + " 2>" + quote(err)).c_str());
    Fetched f;
    // std::system returns a wait status, not an exit code; the shell passes on curl's own code.
    f.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    f.output = readFile(err);
    int port = 0;
    // "2 0 50312" gives version "2", verify 0 and port 50312. With no output the fields keep their
    // defaults.
    std::istringstream(readFile(out)) >> f.version >> f.verify >> port;
    f.local_port = static_cast<uint16_t>(port);

    std::istringstream h(readFile(head));
    std::string line;
    while (std::getline(h, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("HTTP/")) {
        // Takes the number after the first space, which works for both "HTTP/2 200" and "HTTP/1.1
        // 200 OK".
        f.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
        f.headers.clear();  // a final answer after an interim one
      } else if (size_t colon = line.find(':'); colon != std::string::npos) {
        std::string n = line.substr(0, colon);
        // HTTP/2 sends names in lower case and HTTP/1.1 need not, so lowering them lets one lookup
        // serve both.
        std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
        f.headers[n].push_back(line.substr(line.find_first_not_of(' ', colon + 1)));
      }
    }
    f.body = readFile(body);
    return f;
  }

  // The hub's access-log line that starts with prefix.
  bool logged(const std::string& prefix) {
    // Waits rather than looks once, as curl can have its answer before the line is read from the
    // hub.
    return hub_->waitForLine([&](std::string_view l) { return l.starts_with(prefix); }).has_value();
  }

  // A network "<name>net" at 10.ip.ip.0 with one peer "<name>peer" at ip,
  // made through service; the stored peer.
  static hub::store::Peer makePeer(hub::service::Service& service, const std::string& name, int ip) {
    // The address is four raw bytes, not text: ip 7 gives 10, 7, 7, 0. The braces build the string
    // from a list of chars, so the final zero byte is kept.
    char b = static_cast<char>(ip);
    hub::store::Network net{0, name + "net", std::string{10, b, b, 0}};
    EXPECT_TRUE(service.CreateNetwork(net));
    hub::store::Peer peer;
    // Read only after CreateNetwork; the network was set up with 0 as its ID.
    peer.NetworkID = net.NetworkID;
    peer.PeerIP = static_cast<uint8_t>(ip);
    peer.Name = name + "peer";
    peer.PublicIP = "";
    EXPECT_TRUE(service.CreateNewPeer(peer));
    // Reads the peer back because callers need values not set here, such as the APIKey. If that
    // fails, the test is marked failed and an empty peer is returned.
    auto stored = service.GetPeer(net.NetworkID, peer.PeerIP);
    EXPECT_TRUE(stored);
    return stored ? *stored : hub::store::Peer{};
  }

  int issued() {
    std::string log = readFile(dir_.path("pebble/pebble.log"));
    int n = 0;
    // Moving on by one after a match keeps the next search from finding the same place again.
    for (size_t at = 0; (at = log.find("Issued certificate serial", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // Members are destroyed in reverse order: the hub goes first, then Pebble, and the directory
  // they both use last.
  sqliteutil::TestDir dir_;
  HubPebble pebble_;  // kept running for the hub
  std::unique_ptr<Process> hub_;
};

TEST_F(HttpsTest, ServesTheSameAnswersOverHttp2AndHttp11) {
  auto service = hub::service::Service::New(dir_.path("root/db.sqlite3"));
  ASSERT_TRUE(service) << service.error().text();
  hub::store::Peer stored = makePeer(**service, "tls", 7);
  const std::string auth = "Authorization: " + BasicAuth("", stored.APIKey);
  // Reads the database anew at each call. The 7 must match the ip given to makePeer.
  auto version = [&] { return std::to_string((*service)->GetPeer(stored.NetworkID, 7)->Version); };

  struct Case {
    std::string name, method, path;
    std::vector<std::string> args;
    int status;
  };
  // The method is used only for the expected log line; curl itself picks POST because of -d and
  // GET otherwise.
  const Case kCases[] = {
      {"peer init",
       "POST",
       "/peer/init/",
       {"-H", auth, "-H", "Content-Type: application/json", "-d", R"({"EncPubKey":"AAEC","PubSignKey":"AwQF"})"},
       200},
      {"fetch state", "GET", "/peer/fetch-state/", {"-H", auth}, 200},
      {"sign-in page", "GET", "/sign-in/", {}, 200},
      {"bad API key", "GET", "/peer/fetch-state/", {"-H", "Authorization: " + BasicAuth("", "nope")}, 401},
  };
  // What differs between two answers by design: the peer's version, new at
  // every init, and the session and CSRF tokens.
  const std::regex tokens("[A-Z2-7]{32}");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fetched h2 = fetch("--http2", c.path, c.args);
    // Must be read before the HTTP/1.1 request: a second init changes the version, and the one in
    // the first body could no longer be masked.
    std::string v2 = version();
    Fetched h1 = fetch("--http1.1", c.path, c.args);
    std::string v1 = version();
    ASSERT_EQ(h2.exit, 0) << h2.output;
    ASSERT_EQ(h1.exit, 0) << h1.output;
    EXPECT_EQ(h2.version, "2");
    EXPECT_EQ(h1.version, "1.1");
    EXPECT_EQ(h2.verify, 0);  // the chain verifies for hub.test up to Pebble's root
    EXPECT_EQ(h1.verify, 0);

    EXPECT_EQ(h2.status, c.status);
    EXPECT_EQ(h1.status, c.status);
    auto same = [&](std::string body, const std::string& v) {
      // 10 is the length of "Version": with its quotes and colon, so just the digits are replaced:
      // "Version":12 becomes "Version":V.
      if (size_t at = body.find("\"Version\":" + v); at != std::string::npos) body.replace(at + 10, v.size(), "V");
      return std::regex_replace(body, tokens, "TOKEN");
    };
    EXPECT_EQ(same(h2.body, v2), same(h1.body, v1));
    // Two empty bodies would pass the comparison above.
    EXPECT_FALSE(h2.body.empty());
    for (const char* name :
         {"content-type", "content-length", "x-content-type-options", "cache-control", "content-security-policy"}) {
      // A header absent from both answers counts as equal.
      EXPECT_EQ(h2.header(name), h1.header(name)) << name;
    }
    // Every answer over HTTPS keeps the browser on HTTPS.
    EXPECT_EQ(h2.header("strict-transport-security"), "max-age=31536000");
    EXPECT_EQ(h1.header("strict-transport-security"), "max-age=31536000");
    // Only the presence is compared, since the cookie values differ from answer to answer.
    EXPECT_EQ(h2.headers.contains("set-cookie"), h1.headers.contains("set-cookie"));
    EXPECT_TRUE(logged(h2.logLine(c.method, c.path, "HTTP/2.0"))) << h2.logLine(c.method, c.path, "HTTP/2.0");
    EXPECT_TRUE(logged(h1.logLine(c.method, c.path, "HTTP/1.1"))) << h1.logLine(c.method, c.path, "HTTP/1.1");
  }
}

// Fetch-state carries its ETag over both protocols, and If-None-Match with
// it is answered 304 without a body, logged as "304 0".
TEST_F(HttpsTest, ConditionalFetchOverHttp2AndHttp11) {
  auto service = hub::service::Service::New(dir_.path("root/db.sqlite3"));
  ASSERT_TRUE(service) << service.error().text();
  hub::store::Peer stored = makePeer(**service, "etag", 8);
  const std::string auth = "Authorization: " + BasicAuth("", stored.APIKey);
  for (std::string version : {"--http2", "--http1.1"}) {
    SCOPED_TRACE(version);
    Fetched full = fetch(version, "/peer/fetch-state/", {"-H", auth});
    ASSERT_EQ(full.exit, 0) << full.output;
    EXPECT_EQ(full.status, 200);
    std::string tag = full.header("etag");
    // The expected tag is computed from the body received, so the header must match the exact
    // bytes sent.
    EXPECT_EQ(tag, hub::service::StateTag(full.body));
    // The matching tag comes second in the list, so the hub has to look past "x" to answer 304.
    Fetched same = fetch(version, "/peer/fetch-state/", {"-H", auth, "-H", "If-None-Match: \"x\", " + tag});
    ASSERT_EQ(same.exit, 0) << same.output;
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.header("etag"), tag);
    EXPECT_EQ(same.body, "");
    std::string proto = version == "--http2" ? "HTTP/2.0" : "HTTP/1.1";
    EXPECT_TRUE(logged(same.logLine("GET", "/peer/fetch-state/", proto)))
        << same.logLine("GET", "/peer/fetch-state/", proto);
  }
}

TEST_F(HttpsTest, RefusesOtherNamesAndLogsTheHandshakeError) {
  // Gets the certificate for hub.test issued first, so that the count of 1 below shows the refused
  // names added none.
  Fetched good = fetch("--http2", "/sign-in/");
  ASSERT_EQ(good.exit, 0) << good.output;
  for (std::string version : {"--http2", "--http1.1"}) {
    SCOPED_TRACE(version);
    Fetched other = fetch(version, "/sign-in/", {}, "other.test");
    EXPECT_NE(other.exit, 0);
    EXPECT_EQ(other.status, 0);
    std::string prefix = "http: TLS handshake error from 127.0.0.1:";
    // Without a port from curl the prefix ends at the colon and matches any client port.
    if (other.local_port != 0) prefix += std::to_string(other.local_port);
    EXPECT_TRUE(hub_->waitForLine([&](std::string_view l) {
      return l.starts_with(prefix) && l.ends_with(": acme: unknown server name \"other.test\"");
    }));
  }
  EXPECT_EQ(issued(), 1);  // nothing was ordered for the other name
  Fetched again = fetch("--http1.1", "/sign-in/");
  EXPECT_EQ(again.exit, 0) << again.output;
}

TEST_F(HttpsTest, RestartReusesTheCachedCertificate) {
  Fetched first = fetch("--http2", "/sign-in/");
  ASSERT_EQ(first.exit, 0) << first.output;
  ASSERT_EQ(first.verify, 0);
  ASSERT_EQ(issued(), 1);

  const std::string cache = dir_.path("cache/hub-certs");
  struct stat st{};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::directory_iterator(cache)) {
    SCOPED_TRACE(e.path().string());
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    entries[e.path().filename()] = readFile(e.path());
  }
  EXPECT_TRUE(entries.contains("hub.test")) << "the certificate entry";

  hub_->kill();
  // The old process must be gone before the restart; otherwise it could still hold port 443 or
  // answer the probe in startHub().
  hub_->wait();
  startHub();
  Fetched second = fetch("--http2", "/sign-in/");
  ASSERT_EQ(second.exit, 0) << second.output;
  EXPECT_EQ(second.verify, 0);
  EXPECT_EQ(issued(), 1);  // no new order
  std::map<std::string, std::string> after;
  for (const auto& e : fs::directory_iterator(cache)) after[e.path().filename()] = readFile(e.path());
  // Compares names and contents, so a rewritten, added or removed entry fails as well.
  EXPECT_EQ(after, entries);
}

// The operations listener of an HTTPS hub reports when the certificate in
// use expires.
TEST_F(HttpsTest, MetricsGiveTheCertificateExpiry) {
  auto port = FreePort();
  ASSERT_TRUE(port) << port.error().text();
  hub_->kill();
  hub_->wait();
  ::setenv("HUB_OPS_LISTEN", fmt::format("127.0.0.1:{}", *port).c_str(), 1);
  // The variable has to be set when the hub is spawned. It is cleared afterwards so that hubs
  // started later by this test process don't get it.
  startHub();
  ::unsetenv("HUB_OPS_LISTEN");
  const std::string series = R"(hub_tls_certificate_expiry_timestamp_seconds{host="hub.test",key="ecdsa"} )";
  // No handshake has named hub.test yet, so the series must be missing altogether.
  EXPECT_EQ(Client(*port).Get("/metrics").body.find(series), std::string::npos) << "no certificate yet";

  Fetched page = fetch("--http2", "/sign-in/");
  ASSERT_EQ(page.exit, 0) << page.output;
  // Reads the entry the fetch above caused to be cached, which gives the expected expiry
  // independently of the metric.
  auto cert = acme::Certificate::FromEntry(readFile(dir_.path("cache/hub-certs/hub.test")));
  ASSERT_TRUE(cert) << cert.error().text();
  auto expiry = std::chrono::duration_cast<std::chrono::seconds>((*cert)->not_after().time_since_epoch()).count();
  auto scraped = Client(*port).Get("/metrics");
  ASSERT_EQ(scraped.status, 200);
  // The newline makes the whole value match, not just its first digits, and requires plain whole
  // seconds.
  EXPECT_NE(scraped.body.find(series + std::to_string(expiry) + "\n"), std::string::npos) << scraped.body;
}

}  // namespace
}  // namespace hubtest
