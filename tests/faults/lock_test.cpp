// Another process holding the database's write lock: writes of the hub
// wait for it up to the busy timeout, fail cleanly with SQLite's text when
// it lasts longer, and work again once it is released; reads are answered
// throughout.
#include "tests/support/fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <future>

#include <fmt/format.h>

#include "lib/sqliteutil/test_dir.h"

namespace hubtest {
namespace {

// A second connection to the database file that takes the write lock with
// BEGIN IMMEDIATE and keeps it until Release.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
    locked_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~WriteLock() {
    Release();
    sqlite3_close_v2(db_);
  }
  bool locked() const { return locked_; }
  void Release() {
    if (locked_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    locked_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool locked_ = false;
};

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hub = HubProcess::Start({.root = dir_.dir().string()});
    ASSERT_TRUE(hub) << hub.error().text();
    hub_ = std::move(*hub);
    auto service = hub::service::Service::New(hub_->dbPath());
    ASSERT_TRUE(service) << service.error().text();
    fx_ = MakeNetwork(**service, "locked", 2);
  }

  hubtest::Response registerPeer(Conn& conn, size_t peer, std::string_view tag) {
    return conn.Do(hubtest::MakeRequest("POST", "/peer/init/",
                                        {AuthHeader(fx_.peers[peer].APIKey), "Content-Type: application/json"},
                                        InitBody(fmt::format("enc-{}", tag), fmt::format("sign-{}", tag))));
  }
  hubtest::Response fetchState(Conn& conn) {
    return conn.Do(hubtest::MakeRequest("GET", "/peer/fetch-state/", {AuthHeader(fx_.peers[1].APIKey)}));
  }
  std::string storedKey(size_t peer) {
    auto rows = hubtest::QueryColumn(hub_->dbPath(), fmt::format("SELECT CAST(PubKey AS TEXT) FROM peers WHERE "
                                                                 "NetworkID = {} AND PeerIP = {}",
                                                                 fx_.network.NetworkID, fx_.peers[peer].PeerIP));
    return rows.empty() ? "(no row)" : rows[0];
  }

  // Fetches states on their own connection until stop is set; gives the
  // answers that were not 200.
  std::future<std::vector<std::string>> fetchUntil(std::atomic<bool>& stop, int& count) {
    return std::async(std::launch::async, [this, &stop, &count] {
      Conn conn(hub_->port());
      std::vector<std::string> bad;
      while (!stop) {
        auto r = fetchState(conn);
        ++count;
        if (r.status != 200) bad.push_back(fmt::format("{} {}{}", r.status, r.error, r.body));
        std::this_thread::sleep_for(50ms);
      }
      return bad;
    });
  }

  sqliteutil::TestDir dir_;
  std::unique_ptr<HubProcess> hub_;
  Fixture fx_;
};

// Held for 3 s, less than the 5 s busy timeout: a registration and a
// sign-in wait for the lock and then succeed; a new visitor, who writes
// nothing, is answered at once.
TEST_F(LockTest, ShortLockIsWaitedFor) {
  WriteLock lock(hub_->dbPath());
  ASSERT_TRUE(lock.locked());
  std::atomic<bool> released{false}, stop{false};
  int fetches = 0;
  auto reads = fetchUntil(stop, fetches);
  auto write = std::async(std::launch::async, [&] {
    Conn conn(hub_->port());
    auto r = registerPeer(conn, 0, "short");
    return std::pair{r, released.load()};
  });
  const std::string password = hub_->password();
  auto session = std::async(std::launch::async, [&] {
    hubtest::Browser b(hub_->port());
    auto page = b.Get("/sign-in/");
    bool pageDuring = !released.load();
    auto r = b.Post("/sign-in/", {{"Password", password}});
    return std::tuple{page, pageDuring, r, released.load()};
  });
  // A read made while the lock is held is answered before it is released.
  Conn reader(hub_->port());
  std::this_thread::sleep_for(500ms);
  auto during = fetchState(reader);
  EXPECT_EQ(during.status, 200) << during.error << during.body;
  std::this_thread::sleep_for(2500ms);
  released = true;
  lock.Release();

  auto [reg, regAfter] = write.get();
  EXPECT_EQ(reg.status, 200) << reg.error << reg.body;
  EXPECT_TRUE(regAfter) << "the registration was answered while the lock was held";
  auto [page, pageDuring, signIn, signInAfter] = session.get();
  EXPECT_EQ(page.status, 200) << page.error << page.body;
  EXPECT_TRUE(pageDuring) << "the new session waited for the lock";
  EXPECT_EQ(page.headerAll("Set-Cookie").size(), 1u);
  EXPECT_EQ(signIn.status, 303) << signIn.error << signIn.body;
  EXPECT_TRUE(signInAfter) << "the sign-in was answered while the lock was held";
  EXPECT_EQ(storedKey(0), "enc-short");
  stop = true;
  EXPECT_EQ(reads.get(), std::vector<std::string>{});
  EXPECT_GT(fetches, 0);
}

// Held for 10 s: writes (a registration, a sign-in) give up after the busy
// timeout with SQLite's "database is locked", reads and new visitors go
// on, and once the lock is gone writes work again in the same process.
TEST_F(LockTest, LongLockFailsWritesCleanlyAndRecovers) {
  const auto hold = std::chrono::seconds(EnvInt("HUB_FAULTS_LOCK_SECONDS", 10));
  WriteLock lock(hub_->dbPath());
  ASSERT_TRUE(lock.locked());
  std::atomic<bool> stop{false};
  int fetches = 0;
  auto reads = fetchUntil(stop, fetches);
  auto start = std::chrono::steady_clock::now();
  auto write = std::async(std::launch::async, [&] {
    Conn conn(hub_->port());
    return registerPeer(conn, 0, "long");
  });
  const std::string password = hub_->password();
  hubtest::Browser browser(hub_->port());
  auto session = std::async(std::launch::async, [&] {
    auto page = browser.Get("/sign-in/");
    return std::pair{page, browser.Post("/sign-in/", {{"Password", password}})};
  });
  auto reg = write.get();
  auto [page, signIn] = session.get();
  Conn reader(hub_->port());
  auto during = fetchState(reader);
  EXPECT_EQ(during.status, 200) << during.error << during.body;
  std::this_thread::sleep_until(start + hold);
  lock.Release();

  EXPECT_EQ(reg.status, 500) << reg.error;
  EXPECT_EQ(reg.body, "database is locked\n");
  EXPECT_EQ(page.status, 200) << page.error << page.body;
  EXPECT_EQ(page.headerAll("Set-Cookie").size(), 1u);
  EXPECT_EQ(signIn.status, 500) << signIn.error;
  EXPECT_EQ(signIn.body, "database is locked\n");
  EXPECT_EQ(storedKey(0), "") << "the failed registration left keys behind";

  Conn conn(hub_->port());
  auto again = registerPeer(conn, 0, "after");
  EXPECT_EQ(again.status, 200) << again.error << again.body;
  EXPECT_EQ(storedKey(0), "enc-after");
  auto fresh = browser.Post("/sign-in/", {{"Password", password}});
  EXPECT_EQ(fresh.status, 303) << fresh.body;
  stop = true;
  EXPECT_EQ(reads.get(), std::vector<std::string>{});
  EXPECT_GT(fetches, 0);
  EXPECT_TRUE(hub_->Running());
}

}  // namespace
}  // namespace hubtest
