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
// synchronous NORMAL; and under WAL a journal_size_limit of
// kJournalSizeLimit, so that a log reset after a busy spell shrinks back.
// There is no limit on open connections; up to
// Pool::kMaxIdle idle ones are kept (more than the server has worker
// threads, so that a busy server never closes and reopens connections), and
// each keeps its prepared statements for reuse.
// When the process has no file descriptors left for a new connection, a
// caller waits (up to 5 s) for one that another caller hands back instead
// of failing at once.
//
// A database file that does not exist yet is made at Open with mode 0600,
// which SQLite gives its -wal and -shm files too; an existing one keeps
// its mode, and Open logs one warning line for each of the three files
// that others may read.
//
// Under WAL, readers that overlap without pause keep SQLite's automatic
// checkpoints from ever resetting the log, which then grows with every
// write: Checkpoint(kTruncate), called now and then from a thread of its
// own, waits for them to move on and empties it.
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

// The log size a WAL file is cut back to when SQLite resets it.
inline constexpr int64_t kJournalSizeLimit = 8 << 20;

enum class CheckpointMode {
  kPassive,   // copies what it can without waiting for anyone
  kTruncate,  // waits for another checkpoint (up to the busy timeout), then
              // for the writer and the readers of older snapshots (up to
              // 1 s, new writers held up meanwhile), copies everything and
              // empties the log file
};

// What a checkpoint did, in frames (pages) of the log.
struct Checkpointed {
  bool busy = false;       // it could not finish: a writer or reader was in the way
  int log = 0;             // frames in the log (-1: not in WAL mode, or another checkpoint ran)
  int copied = 0;          // frames copied into the database file
};

namespace detail {

class Conn;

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
  const std::string& path() const { return options_.path; }
  const Options& options() const { return options_; }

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

  // Runs a checkpoint of the write-ahead log. Blocks: never call it on an
  // I/O thread. A checkpoint that SQLite reports busy is no error.
  base::Result<Checkpointed> Checkpoint(CheckpointMode mode);

  // The file the handle opens.
  const std::string& path() const { return pool_.path(); }

  // How many connections are open and idle (for tests and benchmarks).
  detail::Pool::Stats stats() const { return pool_.stats(); }

  // What every connection is opened with (for a connection of its own, as
  // Changes keeps).
  const detail::Options& options() const { return pool_.options(); }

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
