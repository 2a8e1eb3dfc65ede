// Every kind of request at once, for a minute (and, from stress/run, for
// half an hour with the hub's memory and descriptors sampled): state
// fetches, registrations, console edits, sign-ins with sign-outs, password
// changes, new sessions and sessions due for their refresh. Nothing may be
// answered 5xx, and the hub may log no failure, "database is locked" least
// of all: every write either runs alone or waits for the lock.
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/sqliteutil/test_dir.h"

namespace hubtest {
namespace {

using Clock = std::chrono::steady_clock;

// What the clients saw: answers by kind, and the first unexpected ones.
class Tally {
 public:
  void Count(std::string_view kind, const hubtest::Response& r, int want) {
    std::lock_guard lock(mu_);
    ++counts_[std::string(kind)];
    if (r.status == want) return;
    ++bad_;
    if (examples_.size() < 20) {
      examples_.push_back(fmt::format("{}: {} (want {}) {}{}", kind, r.status, want, r.error, r.body.substr(0, 200)));
    }
  }
  int bad() const {
    std::lock_guard lock(mu_);
    return bad_;
  }
  std::string report() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [k, n] : counts_) out += fmt::format("{} {}, ", k, n);
    for (const auto& e : examples_) out += "\n  " + e;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t> counts_;
  std::vector<std::string> examples_;
  int bad_ = 0;
};

// One sample of the hub's resources.
struct Sample {
  int64_t seconds;
  int64_t rssKiB;
  int files;
};

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Long runs keep only the lines that matter: failures and 5xx answers.
    auto keep = [](std::string_view l) { return !PlainAccessLine(l); };
    auto hub = HubProcess::Start({.root = dir_.dir().string(), .keep = keep});
    ASSERT_TRUE(hub) << hub.error().text();
    hub_ = std::move(*hub);
    password_ = hub_->password();
    ASSERT_FALSE(password_.empty());
    auto service = hub::service::Service::New(hub_->dbPath());
    ASSERT_TRUE(service) << service.error().text();
    for (int i = 0; i < 3; ++i) networks_.push_back(MakeNetwork(**service, fmt::format("load{}", i), 20));
    // Stored sessions last seen eight days ago: each is refreshed on its
    // next use.
    for (int i = 0; i < 300; ++i) {
      hub::store::Session old{fmt::format("STALE{:027}", i), fmt::format("CSRF{:028}", i), false, 1, 1};
      ASSERT_TRUE(hub::store::InsertSession((*service)->database(), old).has_value());
      stale_.push_back(old.SessionID);
    }
    hubtest::QueryColumn(hub_->dbPath(), fmt::format("UPDATE sessions SET LastSeenAt = strftime('%s', 'now') - "
                                                     "8 * 86400 RETURNING 1"));
    startLines_ = hub_->lines().size();
  }

  // Runs the mixed load for the given time; sample runs every period on the
  // calling thread.
  void run(std::chrono::seconds duration, std::chrono::seconds period, const std::function<void()>& sample) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    auto spawn = [&](int n, std::function<void(std::mt19937&)> loop) {
      for (int i = 0; i < n; ++i) {
        threads.emplace_back([&stop, loop, seed = threads.size()] {
          std::mt19937 rng(static_cast<uint32_t>(seed));
          while (!stop) loop(rng);
        });
      }
    };
    const uint16_t port = hub_->port();
    auto anyPeer = [this](std::mt19937& rng) -> const hub::store::Peer& {
      auto& net = networks_[rng() % networks_.size()];
      return net.peers[rng() % net.peers.size()];
    };

    // State fetches and registrations on keep-alive connections.
    spawn(4, [&](std::mt19937& rng) {
      thread_local Conn c(port);
      auto r = c.Do(hubtest::MakeRequest("GET", "/peer/fetch-state/", {AuthHeader(anyPeer(rng).APIKey)}));
      tally_.Count("fetch", r, 200);
    });
    spawn(3, [&](std::mt19937& rng) {
      thread_local Conn c(port);
      const hub::store::Peer& p = anyPeer(rng);
      std::string tag = fmt::format("{}-{}", p.Name, rng());
      auto r = c.Do(hubtest::MakeRequest("POST", "/peer/init/",
                                         {AuthHeader(p.APIKey), "Content-Type: application/json"},
                                         InitBody("enc-" + tag, "sign-" + tag)));
      tally_.Count("register", r, 200);
    });
    // New sessions, and old ones due for their refresh.
    spawn(2, [&](std::mt19937&) {
      thread_local Conn c(port);
      tally_.Count("new session", c.Do(hubtest::MakeRequest("GET", "/sign-in/")), 200);
    });
    spawn(1, [&](std::mt19937& rng) {
      thread_local Conn c(port);
      std::string cookie = "Cookie: SessionID=" + stale_[rng() % stale_.size()];
      tally_.Count("old session", c.Do(hubtest::MakeRequest("GET", "/admin/network/list/", {cookie})), 303);
    });
    // A password change signs out every other session: an answer that sends
    // a signed-in browser to "/" is that when a change has begun since the
    // last one done before the browser signed in.
    std::atomic<int> changesBegun{0}, changesDone{0};
    auto signedOut = [&](const hubtest::Response& r, int signedAt) {
      return r.status == 303 && r.header("Location").value_or("") == "/" && changesBegun.load() > signedAt;
    };
    // Sign-in, a page, sign-out.
    spawn(2, [&](std::mt19937&) {
      hubtest::Browser b(port);
      int signedAt = changesDone.load();
      tally_.Count("sign-in", b.SignIn(password_), 303);
      auto page = b.Get("/admin/network/list/");
      if (signedOut(page, signedAt)) return tally_.Count("signed out by a password change", page, 303);
      tally_.Count("console page", page, 200);
      tally_.Count("sign-out", b.Post("/admin/sign-out/", {}), 303);
    });
    // Console edits by signed-in operators: peers edited, networks and
    // peers made and deleted, the password changed to itself.
    std::atomic<int> made{0};
    spawn(2, [&](std::mt19937& rng) {
      thread_local std::unique_ptr<hubtest::Browser> b;
      thread_local int signedAt = 0;
      if (!b) {
        b = std::make_unique<hubtest::Browser>(port);
        signedAt = changesDone.load();
        tally_.Count("sign-in", b->SignIn(password_), 303);
      }
      // Counts r; false when the browser was signed out, which then signs in
      // again on its next round.
      auto count = [&](std::string_view kind, const hubtest::Response& r, int want) {
        if (signedOut(r, signedAt)) {
          tally_.Count("signed out by a password change", r, 303);
          b.reset();
          return false;
        }
        tally_.Count(kind, r, want);
        return true;
      };
      const hub::store::Peer& p = anyPeer(rng);
      std::string q = fmt::format("?NetworkID={}&PeerIP={}", p.NetworkID, p.PeerIP);
      if (!count("edit page", b->Get("/admin/peer/edit/" + q), 200)) return;
      hubtest::Fields f{{"Name", p.Name},
                        {"PublicIP", fmt::format("192.0.2.{}", rng() % 250 + 1)},
                        {"Port", std::to_string(rng() % 60000 + 1)}};
      if (rng() % 2) f.emplace_back("Relay", "on");
      if (!count("edit", b->Post("/admin/peer/edit/" + q, f), 303)) return;
      if (rng() % 10 == 0) {
        int n = ++made;
        std::string name = fmt::format("tmp{}", n);
        auto created = b->Post("/admin/network/create/",
                               {{"Name", name}, {"Network", fmt::format("10.{}.{}.0", 200 + n / 256 % 50, n % 256)}});
        if (!count("network create", created, 303)) return;
        std::string id = created.header("Location").value_or("=0");
        id = id.substr(id.find('=') + 1);
        // A sign-out in between leaves the network behind.
        auto step = [&](std::string_view kind, const hubtest::Response& r, int want) { count(kind, r, want); };
        step("peer create",
             b->Post("/admin/peer/create/", {{"NetworkID", id}, {"IP", "1"}, {"Name", name + "p"}, {"Port", "1"}}),
             303);
        if (!b) return;
        step("view page", b->Get("/admin/network/view/?NetworkID=" + id), 200);
        if (!b) return;
        step("peer delete", b->Post(fmt::format("/admin/peer/delete/?NetworkID={}&PeerIP=1", id), {}), 303);
        if (!b) return;
        step("network delete", b->Post("/admin/network/delete/?NetworkID=" + id, {}), 303);
        if (!b) return;
      }
      if (rng() % 20 == 0) {
        ++changesBegun;
        tally_.Count("password change",
                     b->Post("/admin/password/edit/",
                             {{"CurrentPassword", password_}, {"NewPassword", password_}, {"NewPassword2", password_}}),
                     303);
        ++changesDone;
      }
    });

    auto end = Clock::now() + duration;
    for (auto next = Clock::now(); Clock::now() < end && hub_->Running();) {
      next += period;
      if (sample) sample();
      std::this_thread::sleep_until(std::min(next, end));
    }
    stop = true;
    for (auto& t : threads) t.join();
  }

  // The lines the hub wrote after start-up that are not plain access-log
  // lines of answers below 500: there should be none.
  std::vector<std::string> complaints() const {
    auto lines = hub_->lines();
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(startLines_), lines.end());
  }

  sqliteutil::TestDir dir_;
  std::unique_ptr<HubProcess> hub_;
  std::string password_;
  std::vector<Fixture> networks_;
  std::vector<std::string> stale_;
  size_t startLines_ = 0;
  Tally tally_;
};

TEST_F(LoadTest, MixedLoadHasNoServerErrorsAndNoLockFailures) {
  const auto duration = std::chrono::seconds(EnvInt("HUB_FAULTS_LOAD_SECONDS", 60));
  run(duration, 1s, nullptr);
  EXPECT_TRUE(hub_->Running());
  EXPECT_EQ(tally_.bad(), 0) << tally_.report();
  EXPECT_EQ(complaints(), std::vector<std::string>{});
  EXPECT_EQ(hubtest::QueryColumn(hub_->dbPath(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  std::printf("%s\n", tally_.report().c_str());
}

// The long run of stress/run: HUB_FAULTS_SOAK_SECONDS of mixed load with the
// hub's resident memory and descriptors sampled every 5 s. Memory must level
// off, and the descriptors return to where they were once the load stops.
TEST_F(LoadTest, SoakKeepsMemoryAndDescriptorsSteady) {
  const int64_t seconds = EnvInt("HUB_FAULTS_SOAK_SECONDS", 0);
  if (seconds <= 0) GTEST_SKIP() << "a long run: set HUB_FAULTS_SOAK_SECONDS (stress/run does)";
  std::this_thread::sleep_for(500ms);
  const int baseFiles = hub_->openFiles();
  int baseDB = 0;
  for (const auto& f : hub_->fileNames()) baseDB += f.starts_with(hub_->dbPath());
  std::vector<Sample> samples;
  auto start = Clock::now();
  run(std::chrono::seconds(seconds), 5s, [&] {
    Sample s{std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count(), hub_->rssKiB(),
             hub_->openFiles()};
    samples.push_back(s);
    std::error_code ec;
    auto wal = std::filesystem::file_size(hub_->dbPath() + "-wal", ec);
    auto dbSize = std::filesystem::file_size(hub_->dbPath(), ec);
    std::printf("soak %5lds  rss %7ld KiB  descriptors %4d  db %6ju KiB  wal %6ju KiB  log lines %zu\n",
                static_cast<long>(s.seconds), static_cast<long>(s.rssKiB), s.files,
                static_cast<uintmax_t>(dbSize / 1024), static_cast<uintmax_t>(wal / 1024), hub_->lineCount());
    std::fflush(stdout);
  });
  EXPECT_TRUE(hub_->Running());
  EXPECT_EQ(tally_.bad(), 0) << tally_.report();
  EXPECT_EQ(complaints(), std::vector<std::string>{});
  ASSERT_GE(samples.size(), 8u);

  // Memory: the largest sample of the last quarter against the largest of
  // the second quarter (after warm-up), with room for page-cache noise.
  auto maxOf = [&](size_t from, size_t to) {
    int64_t m = 0;
    for (size_t i = from; i < to; ++i) m = std::max(m, samples[i].rssKiB);
    return m;
  };
  size_t q = samples.size() / 4;
  int64_t warm = maxOf(q, 2 * q), late = maxOf(3 * q, samples.size());
  EXPECT_LE(late, warm + warm / 4 + 8 * 1024) << "resident memory kept growing: " << warm << " KiB, then " << late;

  // Descriptors: everything but the database files is back where it was.
  // Those follow the pool: the idle connections it keeps (each with the
  // database and its WAL), and SQLite keeps the descriptor of a connection
  // closed while others hold their locks and hands it to the next one it
  // opens, so they stay at the largest number of connections used at once
  // (about one per worker), which is no leak.
  auto count = [&](bool dbFile) {
    int n = 0;
    for (const auto& f : hub_->fileNames()) n += f.starts_with(hub_->dbPath()) == dbFile;
    return n;
  };
  const int baseOther = baseFiles - baseDB;
  int other = count(false);
  for (int i = 0; i < 200 && other > baseOther; ++i) {
    std::this_thread::sleep_for(100ms);
    other = count(false);
  }
  const int dbFiles = count(true), files = other + dbFiles;
  EXPECT_LE(other, baseOther) << "descriptors other than the database file: " << baseOther << " before the load, "
                              << other << " after: " << fmt::format("{}", fmt::join(hub_->fileNames(), " "));
  const int workers = std::max(4, 2 * static_cast<int>(std::thread::hardware_concurrency()));
  EXPECT_LE(dbFiles, 2 * workers + 4) << "descriptors of the database files: " << dbFiles;
  std::printf(
      "soak of %ld s: rss %ld KiB after warm-up, %ld KiB at the end (largest); descriptors %d before, %d after "
      "(%d of them the database files', kept by the pool and SQLite)\n%s\n",
      static_cast<long>(seconds), static_cast<long>(warm), static_cast<long>(late), baseFiles, files, dbFiles,
      tally_.report().c_str());
}

}  // namespace
}  // namespace hubtest
