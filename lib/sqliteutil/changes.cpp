#include "lib/sqliteutil/changes.h"

#include <sqlite3.h>

#include "lib/sqliteutil/conn.h"

namespace sqliteutil {

base::Result<std::unique_ptr<Changes>> Changes::Open(DB& db) {
  auto conn = detail::Conn::open(db.options());
  if (!conn) return base::Fail(conn.error());
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3((*conn)->handle(), "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
      SQLITE_OK) {
    return base::Fail(sqlite3_errmsg((*conn)->handle()));
  }
  return std::unique_ptr<Changes>(new Changes(db, std::move(*conn), st));
}

Changes::Changes(DB& db, std::unique_ptr<detail::Conn> conn, sqlite3_stmt* version)
    : db_(db), conn_(std::move(conn)), version_(version) {}

Changes::~Changes() { sqlite3_finalize(version_); }

std::optional<int64_t> Changes::Version() {
  // A write holds the connection for as long as it takes (and may wait for
  // a lock); another Version call only for a moment, worth waiting for.
  if (writers_.load(std::memory_order_acquire) > 0) return std::nullopt;
  std::lock_guard lock(mu_);
  // Starting the read may meet a lock (a checkpoint's restart, a recovery):
  // fail then rather than sleep in the busy handler.
  conn_->setWaiting(false);
  std::optional<int64_t> v;
  if (sqlite3_step(version_) == SQLITE_ROW) v = sqlite3_column_int64(version_, 0);
  sqlite3_reset(version_);
  conn_->setWaiting(true);
  return v;
}

base::Result<ExecResult> Changes::exec(std::string_view sql, Args args) {
  writers_.fetch_add(1, std::memory_order_acq_rel);
  base::Result<ExecResult> r;
  {
    std::lock_guard lock(mu_);
    r = conn_->exec(sql, args);
  }
  writers_.fetch_sub(1, std::memory_order_acq_rel);
  return r;
}

base::Result<Rows> Changes::query(std::string_view sql, Args args) { return db_.Query(sql, args); }

}  // namespace sqliteutil
