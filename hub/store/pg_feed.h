// How a hub on a shared PostgreSQL store learns of the other writers'
// commits: triggers on peers and networks notify the channel hub_state
// with the NetworkID of every row changed ("*" for a TRUNCATE), and one
// listening connection per hub hands each network on (Start's changed),
// from a thread of its own.
//
// Version is the feed's epoch while its lease holds, nullopt otherwise:
// the listener pings every 20 ms, and a pong shows that every
// notification of a commit made before its ping was sent has been read,
// so while the last pong's ping went out less than 80 ms ago, a view that
// drops what each notification names is behind the store by less than
// 100 ms. Lost, silent or not yet listening: nullopt, so every answer is
// read from the store and nothing is kept. Back (a new connection, its
// first pong): the epoch moves, which drops everything once, since
// notifications sent meanwhile were missed. "*" moves it too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/pgutil/db.h"
#include "lib/sqlcore/change_feed.h"

namespace hub::store {

class PgFeed final : public sqlcore::ChangeFeed {
 public:
  static constexpr std::chrono::milliseconds kPingEvery{20};
  static constexpr std::chrono::milliseconds kLease{80};

  explicit PgFeed(pgutil::DB& db) : db_(db) {}
  ~PgFeed();
  PgFeed(const PgFeed&) = delete;
  PgFeed& operator=(const PgFeed&) = delete;

  // Starts listening; changed runs on the feed's thread for each network
  // another writer changed (it must not block). Once.
  void Start(std::function<void(int64_t networkID)> changed);

  std::optional<int64_t> Version() override;

  struct Stats {
    bool listening = false;       // the lease holds now
    uint64_t notifications = 0;   // networks handed on since the start
    uint64_t reconnects = 0;      // listening connections made after the first
  };
  Stats stats() const;

 private:
  void run();
  // Waits up to d unless stopping; whether to go on.
  bool pause(std::chrono::milliseconds d);

  pgutil::DB& db_;
  std::function<void(int64_t)> changed_;
  std::atomic<int64_t> epoch_{0};
  std::atomic<int64_t> leaseUntil_{0};  // steady clock, ns since its epoch
  std::atomic<uint64_t> notifications_{0};
  std::atomic<uint64_t> connects_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace hub::store
