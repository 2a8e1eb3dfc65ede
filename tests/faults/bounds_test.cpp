// Attacks on the hub's memory and connections, each run small against the
// real hub process on loopback: bodies that their route does not read,
// slow bodies that would add up past the body budget, one address that
// opens every connection it can, and idle keep-alive connections that hold
// every descriptor. Throughout, a state fetch on a fresh connection keeps
// being answered, and the hub's resident memory stays within its body
// budget of its idle size.
#include "tests/support/fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <fmt/format.h>

#include "lib/sqliteutil/test_dir.h"

namespace hubtest {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

// A loopback connection from a source address of our choice (any of
// 127/8), as another client machine would make it.
class SourceSocket {
 public:
  SourceSocket(const char* source, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SourceSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Sends a request and gives the whole answer (empty when none came
  // within timeout or the connection closed first).
  std::string Ask(std::string_view request, std::chrono::milliseconds timeout = 10s) {
    if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return {};
    }
    std::string out;
    char buf[16384];
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.find("\r\n\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

class BoundsTest : public ::testing::Test {
 protected:
  // Starts the hub with the environment variables env set for it.
  void start(const std::vector<std::pair<std::string, std::string>>& env = {}, uint64_t max_files = 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    auto hub = HubProcess::Start({.root = dir_.dir().string(), .max_files = max_files});
    for (const auto& [k, v] : env) ::unsetenv(k.c_str());
    ASSERT_TRUE(hub) << hub.error().text();
    hub_ = std::move(*hub);
    auto service = hub::service::Service::New(hub_->dbPath());
    ASSERT_TRUE(service) << service.error().text();
    fx_ = MakeNetwork(**service, "bounds", 1);
    auth_ = AuthHeader(fx_.peers[0].APIKey);
    // Warmed up: its threads, database connections and templates are in
    // the idle size.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(fetch(), 200);
    std::this_thread::sleep_for(200ms);
    idle_kib_ = hub_->rssKiB();
  }

  // A state fetch on a fresh connection: its status (0 for no answer).
  int fetch() {
    Conn conn(hub_->port());
    return conn.Do(hubtest::MakeRequest("GET", "/peer/fetch-state/", {auth_})).status;
  }

  // Runs attack while a state fetch on a fresh connection is made again
  // and again; every fetch must be answered 200, and the hub's resident
  // memory must stay within budget of its idle size.
  void underProbe(int64_t budget, const std::function<void()>& attack) {
    std::atomic<bool> done{false};
    std::atomic<int> fetches{0}, failures{0};
    std::atomic<int64_t> peak{0};
    std::thread probe([&] {
      while (!done) {
        if (fetch() == 200) {
          ++fetches;
        } else {
          ++failures;
        }
        int64_t rss = hub_->rssKiB();
        if (rss > peak) peak = rss;
        std::this_thread::sleep_for(20ms);
      }
    });
    attack();
    done = true;
    probe.join();
    EXPECT_EQ(failures, 0) << "state fetches not answered during the attack";
    EXPECT_GT(fetches, 0);
    if (!kSanitized) {
      EXPECT_LT(peak - idle_kib_, budget / 1024) << "KiB resident: " << idle_kib_ << " idle, " << peak << " at most";
    }
    std::printf("resident: %lld KiB idle, %lld KiB at most; %d state fetches answered meanwhile\n",
                static_cast<long long>(idle_kib_), static_cast<long long>(peak.load()), fetches.load());
    EXPECT_TRUE(hub_->Running());
  }

  std::string initHead(size_t length) const {
    return fmt::format(
        "POST /peer/init/ HTTP/1.1\r\nHost: h\r\n{}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n",
        auth_, length);
  }

  void silentFlood(std::vector<std::pair<std::string, std::string>> env, bool probe);

  sqliteutil::TestDir dir_;
  std::unique_ptr<HubProcess> hub_;
  Fixture fx_;
  std::string auth_;
  int64_t idle_kib_ = 0;
};

// Large bodies sent to routes that read none, or less: the static tree, the
// sign-in form, the registration. None of them is read into memory: each
// gets its route's answer (the file, the form's CSRF refusal, 413) and its
// connection is closed.
TEST_F(BoundsTest, BodiesBeyondTheirRouteAreNotRead) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Target {
    std::string head;
    int want;
  };
  const std::string big = std::to_string(16'700'000);
  const std::vector<Target> targets = {
      {"GET /static/custom.css HTTP/1.1\r\nHost: h\r\nContent-Length: " + big + "\r\n\r\n", 200},
      {"POST /sign-in/ HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           big + "\r\n\r\n",
       400},
      {initHead(16'700'000), 413},
  };
  constexpr int kConns = 60;          // 150 in the attack this scales down
  constexpr size_t kSent = 4 * kMiB;  // of each 16 MB body, until the hub closes
  std::vector<int> statuses(kConns);
  underProbe(64 * kMiB, [&] {
    Parallel(kConns, [&](int i) {
      const Target& t = targets[static_cast<size_t>(i) % targets.size()];
      RawSocket s(hub_->port());
      auto answer = std::async(std::launch::async, [&s] { return s.ReadAnswer(20s); });
      if (!s.Send(t.head)) return;
      const std::string block(64 * 1024, 'x');
      for (size_t sent = 0; sent < kSent && s.Send(block); sent += block.size()) {
      }
      statuses[static_cast<size_t>(i)] = StatusOf(answer.get());
    });
  });
  for (int i = 0; i < kConns; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(statuses[static_cast<size_t>(i)], targets[static_cast<size_t>(i) % targets.size()].want);
  }
}

// Slow registrations within their route's limit, more of them at once than
// the (lowered) body budget holds: those that fit are read, the others get
// 503 with Retry-After after a short wait, and every one is answered.
TEST_F(BoundsTest, SlowBodiesShareOneBudget) {
  constexpr int64_t kBudget = 1 * kMiB;
  ASSERT_NO_FATAL_FAILURE(start({{"HUB_BODY_BUDGET", std::to_string(kBudget)}}));
  constexpr int kConns = 40;
  constexpr size_t kBody = 60'000;  // under the route's 64 KiB
  std::vector<std::unique_ptr<RawSocket>> socks;
  std::vector<std::string> answers(kConns);
  underProbe(kBudget + 16 * kMiB, [&] {
    for (int i = 0; i < kConns; ++i) {
      socks.push_back(std::make_unique<RawSocket>(hub_->port()));
      ASSERT_TRUE(socks.back()->Send(initHead(kBody) + std::string(kBody / 2, 'x')));
    }
    // Those refused answer first; then the others finish their bodies.
    std::this_thread::sleep_for(2s);
    Parallel(kConns, [&](int i) {
      auto& s = *socks[static_cast<size_t>(i)];
      std::string early = s.ReadAnswer(100ms);
      if (early.empty() && s.Send(std::string(kBody - kBody / 2, 'x'))) early = s.ReadAnswer(10s);
      answers[static_cast<size_t>(i)] = early;
    });
  });
  int refused = 0, read = 0;
  for (int i = 0; i < kConns; ++i) {
    SCOPED_TRACE(i);
    const std::string& a = answers[static_cast<size_t>(i)];
    int status = StatusOf(a);
    ASSERT_NE(status, 0) << "no answer";
    if (status == 503) {
      ++refused;
      EXPECT_NE(a.find("\r\nRetry-After: 1\r\n"), std::string::npos) << a;
    } else {
      ++read;
      EXPECT_EQ(status, 500) << a.substr(0, 300);  // read whole: the body is no JSON
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(read, 0);
  EXPECT_LE(read, static_cast<int>(kBudget / kBody));
  std::printf("%d read, %d refused with 503\n", read, refused);
}

// One address opens all the connections it may (the cap lowered): its next
// one is closed at once, while a client from another address is served.
TEST_F(BoundsTest, OneAddressCannotTakeEveryConnection) {
  constexpr int kCap = 20;
  ASSERT_NO_FATAL_FAILURE(start({{"HUB_MAX_CONNS_PER_ADDR", std::to_string(kCap)}}));
  const std::string page = "GET /sign-in/ HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<std::unique_ptr<SourceSocket>> held;
  for (int i = 0; i < kCap; ++i) {
    held.push_back(std::make_unique<SourceSocket>("127.0.0.1", hub_->port()));
    ASSERT_EQ(StatusOf(held.back()->Ask(page)), 200) << i;
  }
  {
    SCOPED_TRACE("one more from the same address");
    SourceSocket extra("127.0.0.1", hub_->port());
    EXPECT_EQ(extra.Ask(page), "");
  }
  {
    SCOPED_TRACE("another address");
    SourceSocket other("127.0.0.2", hub_->port());
    EXPECT_EQ(StatusOf(other.Ask(page)), 200);
  }
  {
    SCOPED_TRACE("the same address once one of its connections has closed");
    held.pop_back();
    bool served = false;
    for (int attempt = 0; attempt < 100 && !served; ++attempt) {
      SourceSocket again("127.0.0.1", hub_->port());
      served = StatusOf(again.Ask(page, 2s)) == 200;
      if (!served) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(served);
  }
  EXPECT_TRUE(hub_->Running());
}

// Idle keep-alive connections hold every descriptor of a hub with 64: new
// clients are served all the same, the oldest idle connections making room.
TEST_F(BoundsTest, IdleKeepAliveConnectionsMakeRoomForNewClients) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ASSERT_NO_FATAL_FAILURE(start({}, 64));
  const std::string page = "GET /sign-in/ HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<std::unique_ptr<SourceSocket>> idle;
  while (hub_->openFiles() < 64) {
    idle.push_back(std::make_unique<SourceSocket>("127.0.0.1", hub_->port()));
    ASSERT_EQ(StatusOf(idle.back()->Ask(page)), 200) << idle.size();
    ASSERT_LT(idle.size(), 100u);
  }
  // Idle for longer than the few seconds that spare a connection.
  std::this_thread::sleep_for(6s);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    SourceSocket fresh("127.0.0.2", hub_->port());
    EXPECT_EQ(StatusOf(fresh.Ask(page)), 200);
  }
  EXPECT_EQ(fetch(), 200);
  EXPECT_TRUE(hub_->Running());
}

// Silent connections (nothing sent) from eight addresses, more than the
// hub has descriptors for: a new client on another address is served all
// the same, the oldest silent connections making room. env is the hub's;
// probe: the operations listener is asked too.
void BoundsTest::silentFlood(std::vector<std::pair<std::string, std::string>> env, bool probe) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 1024) GTEST_SKIP() << "descriptor limit too low for the clients";
  auto ops = FreePort();
  ASSERT_TRUE(ops) << ops.error().text();
  env.emplace_back("HUB_OPS_LISTEN", fmt::format("127.0.0.1:{}", *ops));
  ASSERT_NO_FATAL_FAILURE(start(env, 256));
  const int rest = hub_->openFiles();
  std::vector<std::unique_ptr<SourceSocket>> silent;
  for (int i = 0; i < 400; ++i) {
    silent.push_back(std::make_unique<SourceSocket>(fmt::format("127.0.1.{}", 1 + i % 8).c_str(), hub_->port()));
  }
  // The hub has taken what it could of them.
  for (int i = 0; i < 100 && hub_->openFiles() < 200; ++i) std::this_thread::sleep_for(20ms);
  const std::string page = "GET /sign-in/ HTTP/1.1\r\nHost: h\r\n\r\n";
  auto begin = std::chrono::steady_clock::now();
  SourceSocket fresh("127.0.2.1", hub_->port());
  EXPECT_EQ(StatusOf(fresh.Ask(page, 5s)), 200);
  auto served = std::chrono::steady_clock::now() - begin;
  if (probe) {
    SourceSocket prober("127.0.2.2", *ops);
    EXPECT_EQ(StatusOf(prober.Ask("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n", 5s)), 200);
  }
  EXPECT_EQ(fetch(), 200);
  std::printf("a new client answered %lld ms after 400 silent connections; descriptors: %d at rest, %d now\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(served).count()), rest,
              hub_->openFiles());
  EXPECT_TRUE(hub_->Running());
}

// At the bound of all connections (the default, which keeps descriptors
// for the operations listener, whose probe is answered too).
TEST_F(BoundsTest, SilentConnectionsMakeRoomAtTheBound) { silentFlood({}, true); }

// With the bound lifted: when descriptors run out.
TEST_F(BoundsTest, SilentConnectionsMakeRoomWhenDescriptorsRunOut) {
  silentFlood({{"HUB_MAX_CONNS", "100000"}}, false);
}

}  // namespace
}  // namespace hubtest
