// Whether a database may have changed since it was last looked at, without
// reading any table.
//
// Changes is a connection of its own whose PRAGMA data_version moves
// whenever another connection, of this process or any other (an operator's
// sqlite3 shell), commits, and stays when this one commits. So the writes
// that can never matter to what a caller keeps in memory (a new browser
// session, say) run on it, and do not count as changes:
//
//   auto changes = sqliteutil::Changes::Open(*db);
//   db::Session_Insert(**changes, s);   // runs on the connection, not counted
//   auto v = (*changes)->Version();     // same value as before that insert
//
// Version does not wait for SQLite: while a write of its own runs on the
// connection, or SQLite would have to wait for a lock, it gives nullopt at
// once, so it may be called on an I/O thread (it waits only for another
// Version call); a caller then treats the database as changed
// or asks the store. Reads (Query) are not run on the connection but on the
// handle's pool, so that they never hold up Version. Exec waits for the
// connection (and, like the handle, up to 5 s for a lock).
//
// Safe for use from many threads at once. A Version call starts a read
// transaction (a lock on the shared-memory index: two system calls), about
// 2 to 3.5 µs on one thread of a busy machine; bench/store_bench measures it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/sqliteutil/db.h"

struct sqlite3_stmt;

namespace sqliteutil {

class Changes final : public TX {
 public:
  // Opens the connection on db's file, with the settings every connection of
  // db gets.
  static base::Result<std::unique_ptr<Changes>> Open(DB& db);
  ~Changes() override;

  // The connection's data version: the same value as long as no other
  // connection has committed. nullopt when it cannot be read right now
  // without waiting.
  std::optional<int64_t> Version();

 protected:
  base::Result<ExecResult> exec(std::string_view sql, Args args) override;
  base::Result<Rows> query(std::string_view sql, Args args) override;

 private:
  Changes(DB& db, std::unique_ptr<detail::Conn> conn, sqlite3_stmt* version);

  DB& db_;
  std::mutex mu_;  // guards the use of conn_ and version_
  std::atomic<int> writers_{0};  // Exec calls waiting for or holding mu_
  std::unique_ptr<detail::Conn> conn_;
  sqlite3_stmt* version_;
};

}  // namespace sqliteutil
