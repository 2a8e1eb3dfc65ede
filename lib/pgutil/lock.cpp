#include "lib/pgutil/lock.h"

#include <libpq-fe.h>

#include <fmt/format.h>

namespace pgutil {
namespace {

using namespace std::chrono_literals;

// How long a release waits for the server's answer to the unlock.
constexpr auto kUnlockWait = 500ms;

// One statement with the key as its argument, on the lock's connection.
base::Result<detail::Result> runWithKey(detail::Conn& conn, std::string_view sql, int64_t key,
                                        std::chrono::milliseconds wait) {
  const Arg arg(key);
  return conn.Run(sql, Args(&arg, 1), wait);
}

}  // namespace

int64_t LockKey(std::string_view name) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<int64_t>(h);
}

base::Result<void> LockTx(TX& tx, int64_t key) {
  if (auto r = tx.Query("SELECT pg_advisory_xact_lock($1)", {key}); !r) return base::Fail(r.error());
  return {};
}

base::Result<bool> TryLockTx(TX& tx, int64_t key) {
  bool got = false;
  if (auto r = tx.QueryRow("SELECT pg_try_advisory_xact_lock($1)", {key}).Scan(got); !r) return base::Fail(r.error());
  return got;
}

base::Result<std::unique_ptr<AdvisoryLock>> AdvisoryLock::take(DB& db, int64_t key,
                                                               std::optional<std::chrono::milliseconds> wait) {
  auto conn = db.Connect();
  if (!conn) return base::Fail(conn.error());
  auto answer = db.answerWait();
  if (wait) {
    // The connection is this lock's alone: its settings go with it.
    auto set = (*conn)->Simple(fmt::format("SET lock_timeout = {}; SET statement_timeout = {}", wait->count(),
                                           (*wait + detail::kGrace).count()),
                               answer);
    if (!set) return base::Fail(set.error());
    answer = *wait + 2 * detail::kGrace;
    auto r = runWithKey(**conn, "SELECT pg_advisory_lock($1)", key, answer);
    if (!r) {
      if (SqlState(r.error()) == sqlstate::kLockNotAvailable) {
        return base::Fail(base::Wrap(
            fmt::format("pgutil: advisory lock {} is held elsewhere: not free within {} ms", key, wait->count()),
            r.error()));
      }
      return base::Fail(r.error());
    }
  } else {
    auto r = runWithKey(**conn, "SELECT pg_try_advisory_lock($1)", key, answer);
    if (!r) return base::Fail(r.error());
    Rows rows = detail::RowsOf(std::move(*r));
    bool got = false;
    if (!rows.Next()) return base::Fail("pgutil: pg_try_advisory_lock gave no row");
    if (auto ok = rows.Scan(got); !ok) return base::Fail(ok.error());
    if (!got) return std::unique_ptr<AdvisoryLock>();
  }
  return std::unique_ptr<AdvisoryLock>(new AdvisoryLock(db, std::move(*conn), key));
}

base::Result<std::unique_ptr<AdvisoryLock>> AdvisoryLock::Acquire(DB& db, int64_t key, std::chrono::milliseconds wait) {
  return take(db, key, wait);
}

base::Result<std::unique_ptr<AdvisoryLock>> AdvisoryLock::TryAcquire(DB& db, int64_t key) {
  return take(db, key, std::nullopt);
}

AdvisoryLock::~AdvisoryLock() {
  // Closing the connection lets the lock go too, once the server process
  // has seen the end of its connection; the unlock first makes it free by
  // the time the destructor returns. It waits briefly at most: a server
  // that does not answer lets the lock go with the connection.
  if (!conn_->broken()) (void)runWithKey(*conn_, "SELECT pg_advisory_unlock($1)", key_, kUnlockWait);
}

base::Result<void> AdvisoryLock::Check() {
  // The server keeps a session's lock as long as the session: a live
  // connection is a held lock.
  if (auto r = conn_->Simple("SELECT 1", db_.answerWait()); !r) return base::Fail(r.error());
  return {};
}

}  // namespace pgutil
