// Clients that take more than their share: more connections than the hub
// has file descriptors for, a thousand that never finish their headers,
// one that sends its header block a byte at a time, and oversized headers
// and bodies.
#include "tests/support/fixture.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <future>

#include <fmt/format.h>

#include "lib/sqliteutil/test_dir.h"

namespace hubtest {
namespace {

// Raises this process's descriptor limit to its hard limit, for tests that
// open many sockets; gives the limit in force.
uint64_t raiseFileLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

// Polls until the hub's descriptor count is at most want, for up to 20 s;
// gives the last count.
int waitForFiles(const HubProcess& hub, int want) {
  int n = hub.openFiles();
  for (int i = 0; i < 400 && n > want; ++i) {
    std::this_thread::sleep_for(50ms);
    n = hub.openFiles();
  }
  return n;
}

class LimitsTest : public ::testing::Test {
 protected:
  void start(uint64_t maxFiles) {
    auto hub = HubProcess::Start({.root = dir_.dir().string(), .max_files = maxFiles});
    ASSERT_TRUE(hub) << hub.error().text();
    hub_ = std::move(*hub);
    auto service = hub::service::Service::New(hub_->dbPath());
    ASSERT_TRUE(service) << service.error().text();
    fx_ = MakeNetwork(**service, "limits", 1);
    auth_ = AuthHeader(fx_.peers[0].APIKey);
  }
  hubtest::Request fetchRequest() const { return hubtest::MakeRequest("GET", "/peer/fetch-state/", {auth_}); }
  // Whether a fresh connection gets its state fetch answered 200.
  void expectServed(std::string_view when) {
    SCOPED_TRACE(when);
    Conn conn(hub_->port());
    auto r = conn.Do(fetchRequest());
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    auto page = conn.Do(hubtest::MakeRequest("GET", "/sign-in/"));
    EXPECT_EQ(page.status, 200) << page.error << page.body;
  }
  // The hub's descriptor count once it has served a little (its pool of
  // database connections is open then).
  int baseline() {
    expectServed("warm-up");
    std::this_thread::sleep_for(200ms);
    return hub_->openFiles();
  }

  sqliteutil::TestDir dir_;
  std::unique_ptr<HubProcess> hub_;
  Fixture fx_;
  std::string auth_;
};

// With 64 descriptors, 150 silent connections use them up: the hub pauses
// accepting (and says so) and closes the oldest silent ones to make room,
// a connection that is already open is still served, and so are the newest
// silent ones once they send; once they all close, the one that waited in
// the backlog is answered and accepting goes on.
TEST_F(LimitsTest, DescriptorExhaustionPausesAcceptingAndResumes) {
  raiseFileLimit();
  start(64);
  const int base = baseline();
  Conn early(hub_->port());
  ASSERT_EQ(early.Do(fetchRequest()).status, 200);

  std::vector<RawSocket> hogs;
  for (int i = 0; i < 150; ++i) {
    hogs.emplace_back(hub_->port());
    ASSERT_GE(hogs.back().fd(), 0) << "connect " << i;
  }
  auto paused = hub_->waitForLine([](std::string_view l) {
    return l.starts_with("http: Accept error: ") && l.find("too many open files") != std::string_view::npos;
  });
  ASSERT_TRUE(paused) << "no accept error logged; the hub has " << hub_->openFiles() << " descriptors";
  EXPECT_TRUE(hub_->Running());

  // The connection opened before is served while accepting is paused.
  auto served = early.Do(fetchRequest());
  EXPECT_EQ(served.status, 200) << served.error << served.body;
  const int atLimit = hub_->openFiles();
  // The oldest of the silent connections were closed to make room for the
  // newer ones, whose requests are served, many at once, although the
  // database connections they need cannot all be new.
  EXPECT_TRUE(hogs.front().WaitClosed(10s)) << "the oldest silent connection is still open";
  {
    std::string req = "GET /peer/fetch-state/ HTTP/1.1\r\nHost: h\r\n" + auth_ + "\r\n\r\n";
    std::vector<std::future<std::string>> answers;
    const size_t newest = hogs.size() - 20;
    for (size_t i = newest; i < newest + 10; ++i) {
      ASSERT_TRUE(hogs[i].Send(req));
      answers.push_back(std::async(std::launch::async, [&s = hogs[i]] { return s.ReadAnswer(10s); }));
    }
    for (auto& a : answers) {
      std::string text = a.get();
      EXPECT_EQ(StatusOf(text), 200) << text.substr(0, 300);
    }
    for (size_t i = newest + 10; i < hogs.size(); ++i) {
      ASSERT_TRUE(hogs[i].Send("GET /sign-in/ HTTP/1.1\r\nHost: h\r\n\r\n"));
      answers.push_back(std::async(std::launch::async, [&s = hogs[i]] { return s.ReadAnswer(10s); }));
    }
    for (size_t i = 10; i < answers.size(); ++i) {
      std::string text = answers[i].get();
      EXPECT_EQ(StatusOf(text), 200) << text.substr(0, 300);
    }
  }

  // A new connection waits in the backlog until descriptors are free again.
  auto waiting = std::async(std::launch::async, [&] {
    Conn conn(hub_->port());
    return conn.Do(fetchRequest());
  });
  std::this_thread::sleep_for(300ms);
  hogs.clear();
  auto late = waiting.get();
  EXPECT_EQ(late.status, 200) << late.error << late.body;
  expectServed("after the idle connections closed");
  EXPECT_TRUE(hub_->Running());
  int files = waitForFiles(*hub_, base + 2);  // + the two connections still open here
  EXPECT_LE(files, base + 2) << "descriptors: " << base << " before, " << files << " after";
  std::printf("descriptors: %d at rest, %d at the limit, %d after the idle connections closed\n", base, atLimit, files);
}

// A thousand clients that start a request and never finish its header
// block: the others are served all along, and when the slow ones go away
// the hub's descriptors are back where they were.
TEST_F(LimitsTest, SlowClientsDoNotStarveOthers) {
  const int slow = static_cast<int>(EnvInt("HUB_FAULTS_SLOW_CLIENTS", 1000));
  if (raiseFileLimit() < static_cast<uint64_t>(slow) + 200) GTEST_SKIP() << "descriptor limit too low for the clients";
  // The slow clients and the others all come from 127.0.0.1: the cap on
  // one address's connections is raised above them all.
  ::setenv("HUB_MAX_CONNS_PER_ADDR", std::to_string(slow * 2).c_str(), 1);
  start(static_cast<uint64_t>(slow) * 2 + 256);
  ::unsetenv("HUB_MAX_CONNS_PER_ADDR");
  const int base = baseline();
  std::vector<RawSocket> clients;
  for (int i = 0; i < slow; ++i) {
    clients.emplace_back(hub_->port());
    ASSERT_GE(clients.back().fd(), 0) << "connect " << i;
    ASSERT_TRUE(clients.back().Send("GET /sign-in/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")) << "send " << i;
  }
  for (int i = 0; i < 20; ++i) expectServed(fmt::format("request {} beside the slow clients", i));
  const int busy = hub_->openFiles();
  EXPECT_GT(busy, base + slow / 2) << "the slow clients were not accepted";
  clients.clear();
  int files = waitForFiles(*hub_, base);
  EXPECT_LE(files, base) << "descriptors: " << base << " before, " << files << " after the slow clients left";
  std::printf("descriptors: %d at rest, %d with %d slow clients, %d after they left\n", base, busy, slow, files);
  expectServed("after the slow clients");
  EXPECT_TRUE(hub_->Running());
}

// A client that sends its header block one byte a second is dropped at the
// header timeout (60 s) although it never stops sending.
TEST_F(LimitsTest, TricklingHeaderIsDroppedAtHeaderTimeout) {
  start(0);
  RawSocket trickle(hub_->port());
  ASSERT_TRUE(trickle.Send("GET /sign-in/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Trickle: "));
  bool dropped = false;
  // Bounded well above the timeout; nothing here measures it.
  for (int i = 0; i < 120 && !dropped; ++i) {
    if (!trickle.Send("a")) {
      dropped = true;
      break;
    }
    dropped = trickle.WaitClosed(1s);
  }
  EXPECT_TRUE(dropped) << "the connection was still open after 120 s of trickling";
  expectServed("after the trickling client");
}

// A keep-alive connection left idle after an answer is closed at the idle
// timeout (5 min): a long run, for stress/run.
TEST_F(LimitsTest, IdleConnectionIsDroppedAtIdleTimeout) {
  if (EnvInt("HUB_FAULTS_LONG", 0) == 0)
    GTEST_SKIP() << "takes over 5 minutes: set HUB_FAULTS_LONG=1 (stress/run does)";
  start(0);
  const int base = baseline();
  RawSocket idle(hub_->port());
  ASSERT_TRUE(idle.Send("GET /peer/fetch-state/ HTTP/1.1\r\nHost: h\r\n" + auth_ + "\r\n\r\n"));
  EXPECT_EQ(StatusOf(idle.ReadAnswer(10s)), 200);
  EXPECT_FALSE(idle.WaitClosed(60s)) << "closed long before the idle timeout";
  EXPECT_TRUE(idle.WaitClosed(6min)) << "still open after 7 minutes";
  idle.Close();
  EXPECT_LE(waitForFiles(*hub_, base), base);
}

// Oversized requests are answered with their status, and the hub goes on.
TEST_F(LimitsTest, OversizedRequestsAreRefusedWithTheirStatus) {
  start(0);
  struct Case {
    std::string name;
    std::string head;   // the request up to and including the blank line
    size_t body = 0;    // bytes of body sent after the head (until the hub answers)
    bool chunked = false;
    int want;
  };
  const std::string auth = auth_ + "\r\n";
  const std::vector<Case> cases = {
      {"header block over 64 KiB",
       "GET /sign-in/ HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 0, false, 431},
      {"many header fields over 64 KiB",
       [] {
         std::string h = "GET /sign-in/ HTTP/1.1\r\nHost: h\r\n";
         for (int i = 0; i < 2000; ++i) h += fmt::format("X-F{}: {}\r\n", i, std::string(30, 'b'));
         return h + "\r\n";
       }(),
       0, false, 431},
      {"registration body over 64 KiB",
       "POST /peer/init/ HTTP/1.1\r\nHost: h\r\n" + auth +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(65 * 1024) + "\r\n\r\n",
       65 * 1024, false, 413},
      {"body over 16 MiB by its length",
       "POST /sign-in/ HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(17 * 1024 * 1024) + "\r\n\r\n", 0,
       false, 413},
      {"chunked body over 16 MiB",
       "POST /peer/init/ HTTP/1.1\r\nHost: h\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n", 17 * 1024 * 1024, true,
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket s(hub_->port());
    ASSERT_GE(s.fd(), 0);
    // The answer is read while the body is still going out: the hub answers
    // as soon as it knows, and may reset the connection after it.
    auto answer = std::async(std::launch::async, [&s] { return s.ReadAnswer(30s); });
    ASSERT_TRUE(s.Send(c.head));
    std::string block(64 * 1024, 'x');
    std::string chunk = fmt::format("{:x}\r\n{}\r\n", block.size(), block);
    for (size_t sent = 0; sent < c.body; sent += block.size()) {
      size_t n = std::min(block.size(), c.body - sent);
      // The hub may answer and stop reading before the whole body is sent.
      if (!s.Send(c.chunked ? std::string_view(chunk) : std::string_view(block.data(), n))) break;
    }
    if (c.chunked) (void)s.Send("0\r\n\r\n");
    std::string text = answer.get();
    EXPECT_EQ(StatusOf(text), c.want) << text.substr(0, 200);
  }
  expectServed("after the oversized requests");
  EXPECT_TRUE(hub_->Running());
}

}  // namespace
}  // namespace hubtest
