// The hub killed with SIGKILL at random moments while peers register, and
// started again on the same root directory, many times: every registration
// that was answered 200 is stored with exactly its keys, one that was not
// answered is stored whole or not at all, and the database stays sound.
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include <fmt/format.h>

#include "lib/sqliteutil/test_dir.h"

namespace hubtest {
namespace {

constexpr int kClients = 6;

// The keys of attempt n of client c: both name the same attempt, so a row
// that holds keys of two different attempts is a half-written one.
std::string encKey(int c, int64_t n) { return fmt::format("enc:{}:{}", c, n); }
std::string signKey(int c, int64_t n) { return fmt::format("sign:{}:{}", c, n); }

// What one client has done so far. Each client registers one peer, one
// attempt at a time, so at most one attempt is unanswered when the hub dies.
struct Client {
  int64_t sent = 0;    // the last attempt sent
  int64_t acked = 0;   // the last attempt answered 200
  int64_t stored = 0;  // the attempt found stored at the last check
  int64_t version = 0;
  int64_t answered = 0;  // how many attempts were answered 200 in all
  std::vector<std::string> unexpected;  // answers other than 200
};

// Checks the stored rows against what the clients know: the stored attempt
// of each client lies between its last answered one and its last sent one.
void checkStore(const std::string& path, int64_t networkID, std::vector<Client>& clients) {
  ASSERT_EQ(hubtest::QueryColumn(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  auto rows = hubtest::QueryColumn(
      path, fmt::format("SELECT PeerIP || ' ' || CAST(PubKey AS TEXT) || ' ' || CAST(PubSignKey AS TEXT) || ' ' || "
                        "Version FROM peers WHERE NetworkID = {} ORDER BY PeerIP",
                        networkID));
  ASSERT_EQ(rows.size(), clients.size());
  for (size_t i = 0; i < clients.size(); ++i) {
    Client& c = clients[i];
    int ip = 0;
    int64_t version = 0;
    char enc[64] = {}, sign[64] = {};
    int fields = std::sscanf(rows[i].c_str(), "%d %63s %63s %ld", &ip, enc, sign, &version);
    SCOPED_TRACE(fmt::format("client {} (sent {}, answered {}): row \"{}\"", i, c.sent, c.acked, rows[i]));
    ASSERT_EQ(ip, static_cast<int>(i) + 1);
    if (fields == 2) {
      // "ip  version": both keys empty, never registered.
      ASSERT_EQ(c.acked, 0);
      continue;
    }
    ASSERT_EQ(fields, 4);
    int client = -1, clientSign = -2;
    int64_t n = -1, nSign = -2;
    ASSERT_EQ(std::sscanf(enc, "enc:%d:%ld", &client, &n), 2);
    ASSERT_EQ(std::sscanf(sign, "sign:%d:%ld", &clientSign, &nSign), 2);
    ASSERT_EQ(client, static_cast<int>(i));
    ASSERT_EQ(clientSign, client) << "keys of two clients in one row";
    ASSERT_EQ(nSign, n) << "keys of two attempts in one row";
    ASSERT_GE(n, c.acked) << "an answered registration was lost";
    ASSERT_LE(n, c.sent);
    ASSERT_GE(n, c.stored);
    if (n > c.stored) {
      ASSERT_GT(version, c.version) << "a Version went back after a restart";
    }
    c.stored = n;
    c.version = version;
  }
}

TEST(CrashTest, KilledWhileRegisteringLosesNothingAnswered) {
  const int64_t cycles = EnvInt("HUB_FAULTS_KILLS", 300);
  const auto seed = static_cast<uint32_t>(EnvInt("HUB_FAULTS_SEED", std::random_device{}()));
  SCOPED_TRACE(fmt::format("seed {} (HUB_FAULTS_SEED)", seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delayMs(0, 50);

  sqliteutil::TestDir dir;
  const std::string root = dir.dir().string();
  auto keep = [](std::string_view l) { return !PlainAccessLine(l); };
  auto hub = HubProcess::Start({.root = root, .keep = keep});
  ASSERT_TRUE(hub) << hub.error().text();
  const uint16_t port = (*hub)->port();
  Fixture fx;
  {
    auto service = hub::service::Service::New((*hub)->dbPath());
    ASSERT_TRUE(service) << service.error().text();
    fx = MakeNetwork(**service, "crash", kClients);
  }

  std::vector<Client> clients(kClients);
  int64_t answered = 0;
  for (int64_t cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE(fmt::format("cycle {}", cycle));
    if (cycle > 0) {
      auto again = HubProcess::Start({.root = root, .port = port, .keep = keep});
      ASSERT_TRUE(again) << again.error().text();
      hub = std::move(again);
      // The restarted hub has recovered the store the killed one left.
      checkStore((*hub)->dbPath(), fx.network.NetworkID, clients);
      if (::testing::Test::HasFatalFailure()) return;
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        Conn conn(port);
        Client& me = clients[static_cast<size_t>(c)];
        std::string auth = AuthHeader(fx.peers[static_cast<size_t>(c)].APIKey);
        while (!stop) {
          int64_t n = ++me.sent;
          auto r = conn.Do(hubtest::MakeRequest("POST", "/peer/init/", {auth, "Content-Type: application/json"},
                                                InitBody(encKey(c, n), signKey(c, n))));
          if (r.status == 0) break;  // the hub is gone
          if (r.status == 200) {
            me.acked = n;
            ++me.answered;
          } else {
            me.unexpected.push_back(fmt::format("{} {}", r.status, r.body));
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
    (*hub)->Kill();
    stop = true;
    for (auto& t : threads) t.join();
    for (auto& c : clients) {
      ASSERT_TRUE(c.unexpected.empty()) << c.unexpected.front();
    }
    for (const auto& l : (*hub)->lines()) {
      ASSERT_FALSE(l.starts_with("http: panic")) << l;
    }
  }
  hub->reset();
  checkStore(dir.path("db.sqlite3"), fx.network.NetworkID, clients);
  for (const auto& c : clients) answered += c.answered;
  RecordProperty("kills", static_cast<int>(cycles));
  std::printf("%ld kills; %ld registrations answered 200; none lost, none half written\n", static_cast<long>(cycles),
              static_cast<long>(answered));
}

}  // namespace
}  // namespace hubtest
