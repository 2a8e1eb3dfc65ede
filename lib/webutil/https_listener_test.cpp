/*
 * Runs HttpsListener on loopback and talks to it with curl, h2load and raw sockets. The fixture's
 * start fills an in-memory certificate cache if asked, listens with an ACME directory nobody
 * answers on, and serves from a second thread; TearDown stops that in order. Failures on the
 * server side are seen through the Lines logger, where a test waits for a line instead of
 * sleeping. The last test calls Listen directly to check the cache directory and the errors it
 * reports.
 */
#include "lib/webutil/https.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/sqliteutil/test_dir.h"
#include "platform/acme/testing/certs.h"
#include "platform/acme/testing/pebble.h"
#include "platform/acme/testing/responder.h"

namespace webutil {
namespace {

using namespace std::chrono_literals;

// Lines written to a logger of the test's own.
class Lines {
 public:
  // The sink holds this, so a Lines object has to stay where it was made.
  Lines() {
    log_.SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  base::Logger* logger() { return &log_; }

  // Waits for a line that starts with prefix and gives it, without its line feed.
  std::string WaitFor(std::string_view prefix, size_t from = 0) {
    // from is an index into the lines: a test takes size() before it acts, so that an older line
    // with the same prefix cannot satisfy the wait.
    std::unique_lock lock(mu_);
    std::string found;
    // The condition runs with mu_ held, so it can walk lines_. The time limit turns a missing line
    // into a failure instead of a hang.
    bool ok = cv_.wait_for(lock, 20s, [&] {
      for (size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].starts_with(prefix)) {
          found = lines_[i];
          return true;
        }
      }
      return false;
    });
    // ADD_FAILURE does not end the test; the caller goes on with an empty string.
    if (!ok) ADD_FAILURE() << "no log line starting with " << prefix;
    if (found.ends_with('\n')) found.pop_back();
    return found;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

 private:
  base::Logger log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

struct Outcome {
  // Stays -1 when the command could not be started, and is -1 too when it did not exit by itself,
  // for instance after a signal.
  int status = -1;
  std::string out;
};

// Runs a shell command line, with its standard error in its output.
Outcome run(const std::string& cmd) {
  Outcome r;
  // The text goes through the shell, so arguments may carry quotes, as the -w format in
  // ServesHttp2OrHttp11ByAlpn does.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Writes back what the server made of the request, so a test can check method, decoded path and
// protocol from curl's output.
void echo(httpd::ResponseWriter& w, httpd::Request& r) {
  (void)w.Write(
      fmt::format("{} {} {} tls={} remote={} body={}", r.method, r.path, r.proto, r.tls, r.remote_addr, r.body));
}

// A listener for hub.test on a free loopback port whose ACME server is
// unreachable. With certificates, the cache holds a chain for hub.test from
// a test CA, which the first handshake waits for while the manager reads it.
class HttpsListenerTest : public ::testing::Test {
 protected:
  void start(bool with_certificates, httpd::Handler handler = echo) {
    auto cache = std::make_shared<acme::MemoryCache>();
    if (with_certificates) {
      auto root = acme::testing::Issue({.common_name = "test root", .ca = true});
      ASSERT_TRUE(root);
      // Passing the previous certificate makes it the issuer: the root signs the intermediate, and
      // the intermediate signs the leaf.
      auto mid = acme::testing::Issue({.common_name = "test intermediate", .ca = true}, &*root);
      ASSERT_TRUE(mid);
      auto leaf = acme::testing::Issue({.common_name = "hub.test", .dns = {"hub.test"}}, &*mid);
      ASSERT_TRUE(leaf);
      // The entry is the key, then the leaf, then the intermediate. The root is left out, since
      // curl gets it from root.pem.
      ASSERT_TRUE(cache->Put("hub.test", leaf->key_pem + leaf->cert_pem + mid->cert_pem));
      std::ofstream(dir_.path("root.pem")) << root->cert_pem;
    }
    // Nothing listens on this port, so a certificate can come from the cache alone, and an attempt
    // to get a new one fails.
    std::string directory = fmt::format("https://127.0.0.1:{}/dir", acme::testing::ClosedPort());
    // Port 0 lets the system choose a free port, which tests then read from port(). The short
    // handshake timeout is what ends the silent client in
    // FailedHandshakesAreLoggedAndServingGoesOn.
    auto l = HttpsListener::Listen(
        "hub.test", std::move(handler),
        {.addr = "127.0.0.1:0",
         .env = [directory](std::string_view n) { return n == "HUB_ACME_DIRECTORY" ? directory : ""; },
         .cache = cache,
         .log = log_.logger(),
         .handshake_timeout = 2s});
    ASSERT_TRUE(l) << l.error().text();
    listener_ = std::move(*l);
    // Serve blocks until Shutdown, so it needs a thread of its own.
    thread_ = std::thread([this] { (void)listener_->Serve(); });
  }
  // Shutdown makes Serve return, join waits for that, and only then may the listener be destroyed.
  // The two checks cover a start that failed before it had a listener or a thread.
  void TearDown() override {
    if (listener_) listener_->Shutdown();
    if (thread_.joinable()) thread_.join();
    listener_.reset();
  }

  // curl for name on the listener's port, trusting the test root.
  Outcome curl(const std::string& args, const std::string& name = "hub.test") {
    return run(fmt::format("curl -sS --max-time 30 --resolve {0}:{1}:127.0.0.1 --cacert {2} {3} https://{0}:{1}/a%20b",
                           name, listener_->port(), dir_.path("root.pem"), args));
  }

  sqliteutil::TestDir dir_;
  // Declared before listener_ and so destroyed after it, because the listener logs through it.
  Lines log_;
  std::unique_ptr<HttpsListener> listener_;
  std::thread thread_;
};

TEST_F(HttpsListenerTest, ServesHttp2OrHttp11ByAlpn) {
  start(true);
  struct Case {
    std::string args, body, end;
  };
  const Case kCases[] = {
      {"--http2", "GET /a b HTTP/2.0 tls=true remote=127.0.0.1:", " body= 2 0"},
      {"--http1.1", "GET /a b HTTP/1.1 tls=true remote=127.0.0.1:", " body= 1.1 0"},
      {"--http1.1 --no-alpn", "GET /a b HTTP/1.1 tls=true remote=127.0.0.1:", " body= 1.1 0"},
      {"--http2 -d x=1", "POST /a b HTTP/2.0 tls=true remote=127.0.0.1:", " body=x=1 2 0"},
  };
  // The client's port in the middle of the output changes from run to run, so only the start and
  // the end are compared. An end of " body= 2 0" reads as an empty body, HTTP version 2 and verify
  // result 0, which is success.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args);
    // The body, then the HTTP version and the certificate check's result.
    Outcome r = curl(c.args + " -w ' %{http_version} %{ssl_verify_result}'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.starts_with(c.body)) << r.out;
    EXPECT_TRUE(r.out.ends_with(c.end)) << r.out;
  }
  // Four connections but one cache hit: after the first read the manager serves the certificate
  // from memory.
  EXPECT_EQ(listener_->manager().stats().cache_hits, 1);
  EXPECT_EQ(listener_->manager().stats().attempts, 0);
}

TEST_F(HttpsListenerTest, HeldRequestsAreAnsweredOverBothProtocols) {
  // Every request is held and answered a little later from another thread;
  // an HTTP/1.1 connection then serves its next request.
  start(true, [](httpd::ResponseWriter& w, httpd::Request& r) {
    // Hold lets the handler return without an answer; the shared pointer keeps the held request
    // alive in the thread that answers it.
    std::shared_ptr<httpd::HeldRequest> held = w.Hold();
    ASSERT_TRUE(held);
    // proto is copied because the thread runs on after the handler has returned, when r may be
    // gone.
    std::thread([held, proto = r.proto] {
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(held->Answer([&](httpd::ResponseWriter& w) { (void)w.Write("held " + proto + "\n"); }));
    }).detach();
  });
  const std::string again = fmt::format("https://hub.test:{}/again", listener_->port());
  // The extra URL in the HTTP/1.1 case makes curl fetch two pages in one run, hence two bodies:
  // the connection must be usable again after a held answer.
  for (const auto& [args, body] : std::vector<std::pair<std::string, std::string>>{
           {"--http1.1 " + again, "held HTTP/1.1\nheld HTTP/1.1\n"}, {"--http2", "held HTTP/2.0\n"}}) {
    SCOPED_TRACE(args);
    Outcome r = curl(args);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, body);
  }
}

// Answers of many TLS records and HTTP/2 frames arrive whole: sizes around
// a frame's and a record's 16 KiB, and beyond what one write of the
// connection takes; and several at once on one connection, through small
// flow-control windows.
TEST_F(HttpsListenerTest, LargeAnswersOverHttp2ArriveWhole) {
  // The i / 251 term shifts the letters by one every 251 bytes, so the text does not simply repeat
  // every 26 and a lost or doubled stretch is likely to show.
  auto body = [](std::size_t n) {
    std::string b(n, '\0');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return b;
  };
  // The path names the size: "/16384" gives 16384 bytes.
  start(true, [&](httpd::ResponseWriter& w, httpd::Request& r) { (void)w.Write(body(std::stoul(r.path.substr(1)))); });
  for (std::size_t n : {16383ul, 16384ul, 16385ul, 65536ul + 9, 300001ul}) {
    SCOPED_TRACE(n);
    const std::string url = fmt::format("https://hub.test:{}/{}", listener_->port(), n);
    // The body goes to a file, so that curl's messages in r.out stay apart from it.
    Outcome r = run(fmt::format("curl -sS --max-time 30 --http2 --resolve hub.test:{}:127.0.0.1 --cacert {} -o {} {}",
                                listener_->port(), dir_.path("root.pem"), dir_.path("got"), url));
    ASSERT_EQ(r.status, 0) << r.out;
    std::ifstream in(dir_.path("got"), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), n);
    // Comparing inside EXPECT_TRUE keeps the bodies, up to 300001 bytes long, out of a failure
    // message.
    EXPECT_TRUE(got == body(n));
    // Six on one connection, three at a time, through 1 KiB stream windows
    // and a 16 KiB connection window: h2load counts the DATA bytes.
    r = run(
        fmt::format("h2load -n 6 -c 1 -m 3 -w 10 -W 14 -N 10 --connect-to=127.0.0.1:{} {}", listener_->port(), url));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("6 succeeded, 0 failed"), std::string::npos) << r.out;
    // The total is that of six answers: for n = 16383 the text looked for is "(98298) data".
    EXPECT_NE(r.out.find(fmt::format("({}) data", 6 * n)), std::string::npos) << r.out;
  }
}

TEST_F(HttpsListenerTest, FailedHandshakesAreLoggedAndServingGoesOn) {
  start(true);
  const std::string prefix = "http: TLS handshake error from 127.0.0.1:";
  {
    SCOPED_TRACE("another server name");
    size_t from = log_.size();
    Outcome r = curl("--http2", "other.test");
    // The listener has a certificate for hub.test alone, so the handshake for other.test is
    // refused and curl ends with an error.
    EXPECT_NE(r.status, 0) << r.out;
    std::string line = log_.WaitFor(prefix, from);
    EXPECT_TRUE(line.ends_with(": acme: unknown server name \"other.test\"")) << line;
  }
  {
    SCOPED_TRACE("plain HTTP on the TLS port, and a client that sends nothing");
    // The empty string stands for the client that connects and stays silent.
    for (std::string send : {"GET / HTTP/1.1\r\nHost: hub.test\r\n\r\n", ""}) {
      size_t from = log_.size();
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      timeval tv{20, 0};  // a guard, not a measured time
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(listener_->port());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ::send(fd, send.data(), send.size(), MSG_NOSIGNAL);
      std::string answer;
      char buf[512];
      // Reads until the server closes the connection, so the answer is complete however it was
      // split up; an error or the receive timeout ends the loop too.
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
      ::close(fd);
      std::string line = log_.WaitFor(prefix, from);
      if (send.empty()) {
        EXPECT_EQ(answer, "");
        EXPECT_TRUE(line.ends_with(": timeout")) << line;
      } else {
        // The answer comes back unencrypted, since no TLS session exists at this point.
        EXPECT_EQ(answer, "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
        EXPECT_TRUE(line.ends_with(": http request (SSL routines)")) << line;
      }
    }
  }
  // The failures above must not have stopped the listener for proper clients.
  Outcome ok = curl("--http2");
  EXPECT_EQ(ok.status, 0) << ok.out;
}

// With an empty cache the handshake waits for the manager, whose one attempt fails at the
// unreachable directory. That cause has to appear in the log line.
TEST_F(HttpsListenerTest, HandshakeFailsWhenNoCertificateCanBeHad) {
  start(false);
  Outcome r = curl("--http2");
  EXPECT_NE(r.status, 0) << r.out;
  std::string line = log_.WaitFor("http: TLS handshake error from 127.0.0.1:");
  EXPECT_NE(line.find(": acme: directory"), std::string::npos) << line;
  EXPECT_EQ(listener_->manager().stats().attempts, 1);
}

// The server side of a loopback connection to port from client_port has
// its keep-alive timer running (column "tr" of /proc/net/tcp is 2).
bool keepAliveOn(uint16_t port, uint16_t client_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // Skips the row of column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer;
    f >> sl >> local >> remote >> state >> queues >> timer;
    // Addresses are written as hexadecimal "address:port", so "0100007F:01BB" gives port 443.
    auto portOf = [](const std::string& addr) { return std::stoul(addr.substr(addr.find(':') + 1), nullptr, 16); };
    // A loopback connection is listed twice, once from each end; asking for the listener's port as
    // the local one picks the server's side. State 01 is an established connection.
    if (portOf(local) == port && portOf(remote) == client_port && state == "01") return timer.starts_with("02:");
  }
  return false;
}

TEST_F(HttpsListenerTest, AcceptedConnectionsHaveKeepAlive) {
  start(true);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(listener_->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // getsockname replaces the server's address in a with the client's own, whose port the system
  // chose during connect.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t client = ntohs(a.sin_port);
  // connect can return before the server has accepted the connection and set it up, so the table
  // is polled and not read once.
  EXPECT_TRUE(
      acme::testing::Eventually([&] { return keepAliveOn(listener_->port(), client); }, std::chrono::seconds(10)));
  ::close(fd);
}

TEST(HttpsListener, BuildsTheCacheBeforeBindingAndReportsFailures) {
  sqliteutil::TestDir dir;
  // No cache is passed in, so the manager makes its own under XDG_CACHE_HOME, which this points
  // into the test directory.
  auto env = [&](std::string_view n) -> std::string {
    if (n == "XDG_CACHE_HOME") return dir.path("cache");
    if (n == "HUB_ACME_DIRECTORY") return "https://127.0.0.1:1/dir";
    return "";
  };
  // Stays alive to the end of the test, because its bound port is what makes the "port in use"
  // case fail.
  auto first = HttpsListener::Listen("hub.test", echo, {.addr = "127.0.0.1:0", .env = env});
  ASSERT_TRUE(first) << first.error().text();
  struct stat st{};
  ASSERT_EQ(::stat(dir.path("cache/hub-certs").c_str(), &st), 0);
  // Private keys are stored here, so the directory must be open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  struct Case {
    std::string name, host, addr, error;
  };
  const Case kCases[] = {
      {"port in use", "hub.test", fmt::format("127.0.0.1:{}", (*first)->port()),
       fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", (*first)->port())},
      {"invalid host name", "hub_test", "127.0.0.1:0", "invalid host name \"hub_test\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous Listen made, so that each case begins without a cache directory.
    std::filesystem::remove_all(dir.path("cache"));
    auto l = HttpsListener::Listen(c.host, echo, {.addr = c.addr, .env = env});
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().text().starts_with(c.error)) << l.error().text();
  }
}

}  // namespace
}  // namespace webutil
