/*
 * One thread listens for notifications, hands each network to changed_ and renews a lease for as
 * long as the connection answers. Version and stats read the thread's atomics without a lock; mu_
 * guards only stopping_. When the connection ends, the thread drops the lease, pauses and opens
 * another, until the destructor stops it.
 */
#include "hub/store/pg_feed.h"

#include <poll.h>

#include <charconv>
#include <string_view>

#include "lib/pgutil/listener.h"
#include "platform/base/log.h"

namespace hub::store {
namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t ns(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// mu_ is released before the join because run takes it to see stopping_; joining while holding it
// would deadlock. The thread is not joinable when Start was never called.
PgFeed::~PgFeed() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// changed_ is set before the thread exists, so run reads it without a lock. A second call would
// assign to a running std::thread, which terminates the program.
void PgFeed::Start(std::function<void(int64_t)> changed) {
  changed_ = std::move(changed);
  thread_ = std::thread([this] { run(); });
}

// The lease is read before the epoch. run moves the epoch before it stores a new connection's
// first lease, so whoever sees that lease also sees the moved epoch.
std::optional<int64_t> PgFeed::Version() {
  if (nowNs() >= leaseUntil_.load(std::memory_order_acquire)) return std::nullopt;
  return epoch_.load(std::memory_order_acquire);
}

PgFeed::Stats PgFeed::stats() const {
  uint64_t connects = connects_.load(std::memory_order_relaxed);
  // The first connection is no reconnect; the test keeps the unsigned 0 from wrapping.
  return Stats{nowNs() < leaseUntil_.load(std::memory_order_relaxed), notifications_.load(std::memory_order_relaxed),
               connects > 0 ? connects - 1 : 0};
}

bool PgFeed::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void PgFeed::run() {
  auto backoff = std::chrono::milliseconds(100);
  bool logged = false;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    auto opened = pgutil::Listener::Open(db_, {"hub_state"});
    if (!opened) {
      if (!logged) base::StdLog().Printf("Not listening for the store's changes: {}", opened.error().text());
      logged = true;
      if (!pause(backoff)) return;
      // Waits 100, 200, 400, 800 and 1600 ms, then 2000 ms each time.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(2000));
      continue;
    }
    if (logged) base::StdLog().Print("Listening for the store's changes again");
    logged = false;
    backoff = std::chrono::milliseconds(100);
    connects_.fetch_add(1, std::memory_order_relaxed);
    pgutil::Listener& l = **opened;
    bool caughtUp = false;
    // The clock's zero makes the first ping due at once.
    auto lastPing = std::chrono::steady_clock::time_point{};
    for (;;) {
      auto got = l.Read();
      if (!got) break;
      for (const auto& n : *got) {
        int64_t id = 0;
        std::string_view p = n.payload;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), id);
        // The whole payload must be a number: "12x" or one too large for int64_t also moves the
        // epoch, dropping everything rather than missing a change.
        if (ec != std::errc() || end != p.data() + p.size()) {
          epoch_.fetch_add(1, std::memory_order_acq_rel);  // "*": everything
          continue;
        }
        notifications_.fetch_add(1, std::memory_order_relaxed);
        changed_(id);
      }
      // Renewed only after the notifications just read were handed on, so a valid lease does not
      // cover one still waiting in got.
      if (auto caught = l.CaughtUpTo()) {
        if (!caughtUp) {
          // What was sent while no connection listened is lost: begin anew.
          epoch_.fetch_add(1, std::memory_order_acq_rel);
          caughtUp = true;
        }
        // Counted from the time CaughtUpTo gives, not from now: a pong 30 ms after its ping leaves
        // 50 ms of the lease.
        leaseUntil_.store(ns(*caught + kLease), std::memory_order_release);
      }
      auto now = std::chrono::steady_clock::now();
      if (now - lastPing >= kPingEvery) {
        if (!l.Ping()) break;
        lastPing = now;
      }
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      // Sleeps until the next ping is due or data arrives: 5 ms after a ping, up to 15 ms. The
      // floor of 1 ms keeps a wait cut to 0 from spinning.
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(lastPing + kPingEvery - now);
      pollfd fd{l.Socket(), POLLIN, 0};
      (void)::poll(&fd, 1, static_cast<int>(std::max<int64_t>(1, wait.count())));
    }
    // Ends the lease now instead of letting it run for up to 80 ms more.
    leaseUntil_.store(0, std::memory_order_release);
    base::StdLog().Print("Lost the store's change notifications: answering from the store until listening again");
    logged = true;
    if (!pause(backoff)) return;
  }
}

}  // namespace hub::store
