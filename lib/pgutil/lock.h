// Advisory locks: named locks that mean what their users agree they mean
// ("one hub applies the migrations", "one hub orders certificates").
//
// A transaction-level lock (LockTx) is held until its transaction ends; a
// session-level one (AdvisoryLock) by a connection of its own, until it is
// released or its connection goes, which the server notices: a holder that
// dies or loses its connection never leaves the lock taken.
//
//   if (auto ok = pgutil::LockTx(tx, pgutil::LockKey("hub.migrate")); !ok) ...
//   auto lock = pgutil::AdvisoryLock::TryAcquire(*db, pgutil::LockKey("hub.acme"));
//   if (lock && *lock) { ... (*lock)->Check() before each step that must be the holder's ... }
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/pgutil/db.h"

namespace pgutil {

// The key of the lock named name: a stable 64-bit hash (FNV-1a) of it.
int64_t LockKey(std::string_view name);

// Takes the lock key for the rest of tx, waiting for it as long as the
// transaction's statement timeout lets a statement run.
base::Result<void> LockTx(TX& tx, int64_t key);
// Takes it when nobody holds it: whether it did.
base::Result<bool> TryLockTx(TX& tx, int64_t key);

class AdvisoryLock {
 public:
  // Takes the lock on a connection of its own, waiting up to wait for
  // another holder to let it go; an error with ErrBusy as its cause when
  // the wait runs out.
  static base::Result<std::unique_ptr<AdvisoryLock>> Acquire(DB& db, int64_t key, std::chrono::milliseconds wait);
  // Takes it when nobody holds it; null when someone does.
  static base::Result<std::unique_ptr<AdvisoryLock>> TryAcquire(DB& db, int64_t key);
  // Releases it (waiting half a second at most for the server) and closes
  // its connection.
  ~AdvisoryLock();
  AdvisoryLock(const AdvisoryLock&) = delete;
  AdvisoryLock& operator=(const AdvisoryLock&) = delete;

  // Whether the lock is still this holder's: a round trip on its
  // connection. A lost connection (ErrUnavailable) means it may be
  // another's by now.
  base::Result<void> Check();
  int64_t key() const { return key_; }

 private:
  AdvisoryLock(DB& db, std::unique_ptr<detail::Conn> conn, int64_t key) : db_(db), conn_(std::move(conn)), key_(key) {}
  static base::Result<std::unique_ptr<AdvisoryLock>> take(DB& db, int64_t key,
                                                          std::optional<std::chrono::milliseconds> wait);

  DB& db_;
  std::unique_ptr<detail::Conn> conn_;
  int64_t key_;
};

}  // namespace pgutil
