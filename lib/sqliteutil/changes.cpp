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
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock) return std::nullopt;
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
  std::lock_guard lock(mu_);
  return conn_->exec(sql, args);
}

base::Result<Rows> Changes::query(std::string_view sql, Args args) { return db_.Query(sql, args); }

}  // namespace sqliteutil
