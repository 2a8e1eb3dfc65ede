// The database handle: a pool of SQLite connections over one file.
//
//   auto db = sqliteutil::DB::Open("/srv/hub/db.sqlite3?_journal=WAL");
//
// Opening makes no connection; one is opened when a statement or a
// transaction first needs it, so a file that cannot be opened shows up
// there. Every new connection gets, in this order: read-write, create the
// file if missing, serialized threading; a busy timeout of 5000 ms (whose
// waits are BlockingScopes, see platform/base/blocking.h); the
// journal mode asked for with "_journal" (WAL); locking mode NORMAL;
// synchronous NORMAL. There is no limit on open connections; up to
// Pool::kMaxIdle idle ones are kept (more than the server has worker
// threads, so that a busy server never closes and reopens connections), and
// each keeps its prepared statements for reuse.
// When the process has no file descriptors left for a new connection, a
// caller waits (up to 5 s) for one that another caller hands back instead
// of failing at once.
//
// The handle is safe for use from many threads at once. Rows and
// transactions hold a connection and must end before the handle does.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/sqliteutil/tx.h"

namespace sqliteutil {

class Tx;

namespace detail {

// What every new connection is opened with.
struct Options {
  std::string path;
  std::string journal_mode;  // empty: SQLite's default
};

// The idle connections and the recipe for new ones.
class Pool {
 public:
  // Idle connections kept for reuse; one released beyond them is closed.
  static constexpr size_t kMaxIdle = 64;

  explicit Pool(Options options);
  ~Pool();
  base::Result<std::unique_ptr<Conn>> acquire();
  void release(Conn* conn);
  // Closes the idle connections beyond keep, those idle longest first.
  void closeIdle(size_t keep);

  struct Stats {
    int open = 0;  // connections alive, idle or in use
    int idle = 0;
  };
  Stats stats() const;

 private:
  Options options_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable returned_;  // a connection went back to idle_
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  int waiting_ = 0;  // callers waiting for a connection to come back
};

}  // namespace detail

class DB final : public TX {
 public:
  // Opens a handle for dsn: the file's path, optionally followed by "?" and
  // options joined by "&". The only option is _journal (DELETE, TRUNCATE,
  // PERSIST, MEMORY, WAL or OFF). Only the part before "?" names the file.
  static base::Result<std::unique_ptr<DB>> Open(std::string_view dsn);

  // Starts a transaction on a connection of its own: "BEGIN", whose locks
  // are taken by its first read or write, or "BEGIN IMMEDIATE", which takes
  // the write lock at once (waiting up to the busy timeout), for a
  // read-then-write that must not fail when another writer commits between
  // its read and its write.
  base::Result<std::unique_ptr<Tx>> Begin(TxKind kind = TxKind::kDeferred);

  // Closes the idle connections beyond keep, with their statements and page
  // caches: for a server gone quiet, whose next burst opens what it needs.
  void CloseIdle(size_t keep) { pool_.closeIdle(keep); }

  // Copies every page of the write-ahead log into the database file and
  // truncates the log to zero bytes (SQLite's TRUNCATE checkpoint), waiting
  // up to the busy timeout for readers and the writer; for the end of the
  // process, after which CloseIdle(0) leaves no log behind. Fails with
  // SQLite's text ("database is locked") when it could not finish.
  base::Result<void> Checkpoint();

  // How many connections are open and idle (for tests and benchmarks).
  detail::Pool::Stats stats() const { return pool_.stats(); }

  explicit DB(detail::Options options) : pool_(std::move(options)) {}

 protected:
  base::Result<ExecResult> exec(std::string_view sql, Args args) override;
  base::Result<Rows> query(std::string_view sql, Args args) override;

 private:
  detail::Pool pool_;
};

// A transaction on one connection. Destroying a transaction that is still
// open rolls it back.
class Tx final : public TX {
 public:
  ~Tx() override;
  base::Result<void> Commit();
  base::Result<void> Rollback();

 protected:
  base::Result<ExecResult> exec(std::string_view sql, Args args) override;
  base::Result<Rows> query(std::string_view sql, Args args) override;

 private:
  friend class DB;
  Tx(detail::Pool* pool, std::unique_ptr<detail::Conn> conn);
  void finish();

  detail::Pool* pool_;
  std::unique_ptr<detail::Conn> conn_;  // null once committed or rolled back
};

}  // namespace sqliteutil
