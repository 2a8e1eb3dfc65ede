// The store bounded against strangers and private on disk: a flood of
// cookieless requests stores nothing, writes under steady readers keep the
// write-ahead log small, the database files are the owner's alone, a
// password change signs the other sessions out, and one address's guesses
// at the password are cut off without holding up another's sign-in.
#include "tests/support/fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "lib/sqliteutil/test_dir.h"
#include "tests/support/hub.h"

namespace hubtest {
namespace {

using Clock = std::chrono::steady_clock;

// The size of a file, 0 when there is none.
int64_t sizeOf(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

// The largest size the database file and its log reach, sampled every 50 ms
// on a thread of its own while the object lives.
class SizeWatch {
 public:
  explicit SizeWatch(std::string db) : db_(std::move(db)), thread_([this] { run(); }) {}
  ~SizeWatch() {
    stop_ = true;
    thread_.join();
  }
  int64_t maxTotal() const { return max_total_; }
  int64_t maxLog() const { return max_log_; }

 private:
  void run() {
    while (!stop_) {
      int64_t log = sizeOf(db_ + "-wal");
      max_log_ = std::max<int64_t>(max_log_, log);
      max_total_ = std::max<int64_t>(max_total_, log + sizeOf(db_));
      std::this_thread::sleep_for(50ms);
    }
  }
  std::string db_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> max_total_{0}, max_log_{0};
  std::thread thread_;
};

double mib(int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// A hub on a fresh root with one network of two peers, access lines left out.
struct Started {
  sqliteutil::TestDir dir;
  std::unique_ptr<HubProcess> hub;
  Fixture fx;
};
std::unique_ptr<Started> start() {
  auto s = std::make_unique<Started>();
  auto hub = HubProcess::Start(
      {.root = s->dir.dir().string(), .keep = [](std::string_view l) { return !PlainAccessLine(l); }});
  EXPECT_TRUE(hub) << hub.error().text();
  if (!hub) return nullptr;
  s->hub = std::move(*hub);
  auto service = hub::service::Service::New(s->hub->dbPath());
  EXPECT_TRUE(service) << service.error().text();
  if (!service) return nullptr;
  s->fx = MakeNetwork(**service, "store", 2);
  return s;
}

// Runs h2load with args to its end (at most timeout); gives how many of
// its requests were answered 2xx, from its report.
int64_t h2load(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  // Its report goes to standard output, which a Process does not keep.
  std::string command = "exec /usr/bin/h2load";
  for (const auto& a : args) command += " '" + a + "'";
  auto p = hubtest::Process::Spawn({"/bin/sh", "-c", command + " 1>&2"});
  EXPECT_TRUE(p) << p.error().text();
  if (!p) return -1;
  int status = (*p)->wait(timeout);
  EXPECT_EQ(status, 0) << (*p)->err();
  std::smatch m;
  std::string report = (*p)->err();
  if (!std::regex_search(report, m, std::regex("status codes: (\\d+) 2xx"))) {
    ADD_FAILURE() << "no status codes in the report of h2load: " << report;
    return -1;
  }
  return std::stoll(m[1]);
}

TEST(StoreTest, AFloodOfNewSessionsStoresNothingWhileTheHubServes) {
  if (!std::filesystem::exists("/usr/bin/h2load")) GTEST_SKIP() << "h2load (nghttp2-client) is not installed";
  auto s = start();
  ASSERT_TRUE(s);
  HubProcess& hub = *s->hub;
  const int64_t before = sizeOf(hub.dbPath()) + sizeOf(hub.dbPath() + "-wal");
  const int64_t requests = EnvInt("HUB_FAULTS_FLOOD_REQUESTS", 60000);
  const std::string auth = AuthHeader(s->fx.peers[0].APIKey);
  const std::string password = hub.password();

  std::atomic<bool> flooding{true};
  std::atomic<int> fetched{0}, fetchFailed{0};
  int64_t answered = 0;
  hubtest::Response signedIn, listed;
  auto started = Clock::now();
  {
    SizeWatch watch(hub.dbPath());
    std::thread flood([&] {
      answered = h2load({"--h1", "-n", std::to_string(requests), "-c", "50", "-t", "2",
                         fmt::format("http://127.0.0.1:{}/sign-in/", hub.port())},
                        60s);
      flooding = false;
    });
    std::thread peer([&] {
      Conn c(hub.port());
      while (flooding) {
        auto r = c.Do(hubtest::MakeRequest("GET", "/peer/fetch-state/", {auth}));
        (r.status == 200 ? fetched : fetchFailed)++;
      }
    });
    // A browser in the middle of it reads the sign-in page and signs in.
    std::this_thread::sleep_for(500ms);
    hubtest::Browser b(hub.port());
    signedIn = b.SignIn(password);
    listed = b.Get("/admin/network/list/");
    flood.join();
    peer.join();
    auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf(
        "flood: %lld cookieless requests in %.1f s; database and log at most %.2f MiB (log %.2f MiB), "
        "%.2f MiB before; %d state fetches during it\n",
        static_cast<long long>(requests), seconds, mib(watch.maxTotal()), mib(watch.maxLog()), mib(before),
        fetched.load());
    EXPECT_LE(watch.maxTotal() - before, int64_t{64} << 20);
  }
  EXPECT_EQ(answered, requests) << "every one from that address is a browser that may sign in";
  EXPECT_EQ(signedIn.status, 303) << signedIn.body;
  EXPECT_EQ(listed.status, 200);
  EXPECT_GT(fetched.load(), 0);
  EXPECT_EQ(fetchFailed.load(), 0);
  // Only the browser that signed in has a row.
  EXPECT_EQ(hubtest::QueryColumn(hub.dbPath(), "SELECT count(*) FROM sessions"), std::vector<std::string>{"1"});

  // And after it, everything still works.
  Conn c(hub.port());
  EXPECT_EQ(c.Do(hubtest::MakeRequest("GET", "/peer/fetch-state/", {auth})).status, 200);
  hubtest::Browser later(hub.port());
  EXPECT_EQ(later.SignIn(password).status, 303);
  EXPECT_EQ(later.Get("/admin/network/list/").status, 200);
  for (const auto& l : hub.lines()) EXPECT_FALSE(l.starts_with("Failed")) << l;
}

TEST(StoreTest, WritesUnderSteadyReadersKeepTheLogSmall) {
  if (!std::filesystem::exists("/usr/bin/h2load")) GTEST_SKIP() << "h2load (nghttp2-client) is not installed";
  auto s = start();
  ASSERT_TRUE(s);
  HubProcess& hub = *s->hub;
  const int64_t reads = EnvInt("HUB_FAULTS_READS", 60000);
  const auto writing = std::chrono::seconds(EnvInt("HUB_FAULTS_WRITE_SECONDS", 15));
  auto started = Clock::now();
  SizeWatch watch(hub.dbPath());
  std::atomic<bool> reading{true};
  std::thread readers([&] {
    EXPECT_EQ(
        h2load({"--h1", "-n", std::to_string(reads), "-c", "32", "-t", "1", "-H", AuthHeader(s->fx.peers[0].APIKey),
                fmt::format("http://127.0.0.1:{}/peer/fetch-state/", hub.port())},
               90s),
        reads);
    reading = false;
  });
  // Writers side by side on the hub's file, each with a connection of its
  // own, as many requests at once that each write would be: there is
  // always one that holds an old snapshot while it waits for the lock.
  auto service = hub::service::Service::New(hub.dbPath());
  ASSERT_TRUE(service) << service.error().text();
  auto& db = (*service)->database();
  ASSERT_TRUE(db.Exec("CREATE TABLE load(x BLOB)").has_value());
  std::atomic<int64_t> written{0}, failed{0};
  Parallel(8, [&](int t) {
    const std::string row(200, static_cast<char>('a' + t));
    while (reading && Clock::now() - started < writing) {
      (db.Exec("INSERT INTO load VALUES(?)", {row}) ? written : failed)++;
    }
  });
  readers.join();
  auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf(
      "writes under readers: %lld inserts of 200 bytes from 8 connections beside %lld state reads in %.1f s; "
      "log at most %.2f MiB, database and log at most %.2f MiB\n",
      static_cast<long long>(written.load()), static_cast<long long>(reads), seconds, mib(watch.maxLog()),
      mib(watch.maxTotal()));
  EXPECT_GT(written.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(watch.maxLog(), int64_t{64} << 20);
  for (const auto& l : hub.lines()) EXPECT_FALSE(l.starts_with("Failed")) << l;
}

unsigned modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(StoreTest, TheDatabaseFilesAreTheOwnersAlone) {
  mode_t umask = ::umask(022);  // the usual one, which would leave them 0644
  auto s = start();
  ::umask(umask);
  ASSERT_TRUE(s);
  HubProcess& hub = *s->hub;
  hubtest::Browser b(hub.port());
  ASSERT_EQ(b.SignIn(hub.password()).status, 303);
  for (const auto& suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(modeOf(hub.dbPath() + suffix), 0600u);
  }
  for (const auto& l : hub.lines()) EXPECT_FALSE(l.starts_with("Warning")) << l;
  const std::string root = hub.root();
  hub.Kill();

  // Files left readable to others (by an older release, or copied in with
  // the usual umask) are made private at the next start, with one line
  // each; the start after that has nothing to say.
  const std::vector<std::pair<std::string, unsigned>> opened = {
      {"db.sqlite3", 0644},
      {"db.sqlite3-wal", 0644},
      {"db.sqlite3-shm", 0664},
      {"audit.log", 0644},
      {"db.sqlite3.before-2026-12-20-session-keys.sql", 0604}};
  {
    std::ofstream(root + "/db.sqlite3.before-2026-12-20-session-keys.sql") << "copy";
  }
  for (const auto& [name, mode] : opened) ASSERT_EQ(::chmod((root + "/" + name).c_str(), mode), 0) << name;
  auto again = HubProcess::Start({.root = root});
  ASSERT_TRUE(again) << again.error().text();
  std::vector<std::string> expected;
  for (const auto& [name, mode] : opened) {
    expected.push_back(
        fmt::format("Changed the mode of {}/{} from {:04o} to 0600: it holds secrets", root, name, mode));
  }
  ASSERT_TRUE((*again)->waitForLine([&](std::string_view l) { return l == expected.back(); }));
  std::vector<std::string> told;
  for (const auto& l : (*again)->lines()) {
    if (l.starts_with("Changed the mode") || l.starts_with("Warning")) told.push_back(l);
  }
  EXPECT_EQ(told, expected);
  for (const auto& [name, mode] : opened) EXPECT_EQ(modeOf(root + "/" + name), 0600u) << name;
  (*again)->Kill();

  auto third = HubProcess::Start({.root = root});
  ASSERT_TRUE(third) << third.error().text();
  // The templates are parsed after the files are looked at.
  ASSERT_TRUE((*third)->waitForLine([](std::string_view l) { return l.starts_with("Parsing "); }));
  for (const auto& l : (*third)->lines()) {
    EXPECT_FALSE(l.starts_with("Changed the mode") || l.starts_with("Warning")) << l;
  }
}

TEST(StoreTest, APasswordChangeSignsOutTheOtherSessions) {
  auto s = start();
  ASSERT_TRUE(s);
  HubProcess& hub = *s->hub;
  hubtest::Browser changer(hub.port()), other(hub.port());
  ASSERT_EQ(changer.SignIn(hub.password()).status, 303);
  ASSERT_EQ(other.SignIn(hub.password()).status, 303);
  ASSERT_EQ(other.Get("/admin/network/list/").status, 200);

  ASSERT_EQ(changer.Get("/admin/password/edit/").status, 200);
  const std::string next = "a new password";
  auto changed = changer.Post("/admin/password/edit/",
                              {{"CurrentPassword", hub.password()}, {"NewPassword", next}, {"NewPassword2", next}});
  ASSERT_EQ(changed.status, 303) << changed.body;
  EXPECT_EQ(changer.Get("/admin/network/list/").status, 200) << "the session that changed it stays signed in";
  auto out = other.Get("/admin/network/list/");
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("Location").value_or(""), "/");
  EXPECT_TRUE(out.headerAll("Set-Cookie").empty()) << "the same session, signed out";
  EXPECT_EQ(
      hubtest::QueryColumn(hub.dbPath(), "SELECT SignedIn FROM sessions WHERE SessionID = '" + other.cookie() + "'"),
      std::vector<std::string>{"0"});
  // The other browser signs in again with the new password, under a new
  // session ID (as every sign-in).
  const std::string cookie = other.cookie();
  ASSERT_EQ(other.SignIn(next).status, 303);
  EXPECT_NE(other.cookie(), cookie);
  EXPECT_EQ(other.Get("/admin/network/list/").status, 200);
}

TEST(StoreTest, GuessesFromOneAddressAreCutOffAndAnotherSignsIn) {
  auto s = start();
  ASSERT_TRUE(s);
  HubProcess& hub = *s->hub;
  hubtest::Browser guesser(hub.port(), "127.0.0.1");
  ASSERT_EQ(guesser.Get("/sign-in/").status, 200);
  for (int i = 0; i < 10; ++i) {
    auto r = guesser.Post("/sign-in/", {{"Password", fmt::format("guess {}", i)}});
    ASSERT_EQ(r.status, 500) << i;
    ASSERT_EQ(r.body, "not authorized\n");
  }
  // The 11th attempt is refused before the password is looked at: even the
  // right one.
  for (const std::string& attempt : {std::string("guess 10"), hub.password()}) {
    auto r = guesser.Post("/sign-in/", {{"Password", attempt}});
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, "Too many failed sign-ins\n");
    auto retry = r.header("Retry-After");
    ASSERT_TRUE(retry);
    ASSERT_TRUE(std::regex_match(*retry, std::regex("[0-9]+")));
    EXPECT_GE(std::stoi(*retry), 1);
    EXPECT_LE(std::stoi(*retry), 60);
  }
  hubtest::Browser other(hub.port(), "127.0.0.2");
  EXPECT_EQ(other.SignIn(hub.password()).status, 303);
  EXPECT_EQ(other.Get("/admin/network/list/").status, 200);
}

}  // namespace
}  // namespace hubtest
