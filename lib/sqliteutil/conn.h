// One SQLite connection with its cache of prepared statements. Used by the
// handle, transactions and cursors of this library only.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/sqliteutil/db.h"

namespace sqliteutil::detail {

class Conn {
 public:
  // Opens a connection with the settings every connection gets.
  static base::Result<std::unique_ptr<Conn>> open(const Options& options);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Result<ExecResult> exec(std::string_view sql, Args args);
  // A cursor over sql's rows. pool is where the cursor hands the connection
  // back when it closes (null inside a transaction).
  base::Result<Rows> query(std::string_view sql, Args args, Pool* pool);

  // Runs a checkpoint of the write-ahead log (DB::Checkpoint).
  base::Result<Checkpointed> checkpoint(CheckpointMode mode);

  // Gives back a statement a cursor took from prepare.
  void finish(sqlite3_stmt* st, bool one_off);
  // Whether a transaction is still open on this connection.
  bool inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

  sqlite3* handle() const { return db_; }
  // Whether a statement that meets another connection's lock waits (the
  // busy timeout every connection starts with) or fails at once. Set only
  // by the connection's one user, between statements.
  void setWaiting(bool wait) { waiting_ = wait; }
  bool waiting() const { return waiting_; }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}

  struct Prepared {
    sqlite3_stmt* st = nullptr;
    bool one_off = false;  // not in the cache: finalize when done
    bool multi = false;    // sql holds more statements after this one
  };
  base::Result<Prepared> prepare(std::string_view sql);
  base::Error lastError() const;
  base::Result<ExecResult> execScript(std::string_view sql, Args args);

  struct Cached {
    sqlite3_stmt* st;
    bool busy;  // an open cursor is using it
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static constexpr size_t kMaxCached = 64;

  sqlite3* db_;
  bool waiting_ = true;
  std::unordered_map<std::string, Cached, Hash, std::equal_to<>> cache_;
};

}  // namespace sqliteutil::detail
