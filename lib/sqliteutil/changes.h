// Whether a database may have changed since it was last looked at, without
// reading any table.
//
// Changes is a connection of its own whose PRAGMA data_version moves
// whenever another connection, of this process or any other (an operator's
// sqlite3 shell), commits, and stays when this one commits. So the writes
// that a caller accounts for itself run on it (a new browser session, which
// matters to nothing kept in memory; a write whose keys the caller drops
// from what it keeps), and do not count as changes:
//
//   auto changes = sqliteutil::Changes::Open(*db);
//   hub::store::InsertSession(**changes, s);   // runs on the connection, not counted
//   (*changes)->WithTx([&](TX& tx) { ... });   // so does a transaction
//   auto v = (*changes)->Version();     // same value as before both
//
// A truncating checkpoint restarts the log, which every other connection
// then takes for a change: run it here (Checkpoint), and it does not count
// either. Every other write (of the handle's pool, of another process)
// moves the version.
//
// Version does not wait for SQLite: when it has to read the version (below)
// while a write of its own runs on the connection, or SQLite would have to
// wait for a lock, it gives nullopt at once, so it may be called on an I/O
// thread (it waits only for another reading of the version); a caller then
// treats the database as changed or asks the store. Reads (Query) are not run on the connection but on the
// handle's pool, so that they never hold up Version. Exec waits for the
// connection (and, like the handle, up to 5 s for a lock), and so do WithTx
// and Checkpoint, which hold it throughout; each such wait is a
// base::BlockingScope.
//
// Safe for use from many threads at once. In WAL mode, Version first reads
// the header of the write-ahead log's index in shared memory, which every
// commit of every connection rewrites before it returns (its change counter,
// frame count and salts), without a lock or a system call: while the header
// is the one seen at the last reading of the data version, so is the data
// version. Only a header that moved (a commit somewhere, or a restart of the
// log) costs a read transaction (a lock on the shared-memory index: two
// system calls, 3.1 to 3.7 µs against 30 ns for the header alone;
// bench/store_bench measures both).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/sqlcore/change_feed.h"
#include "lib/sqliteutil/db.h"

struct sqlite3_stmt;

namespace sqliteutil {

class Changes final : public TX, public sqlcore::ChangeFeed {
 public:
  // Opens the connection on db's file, with the settings every connection of
  // db gets.
  static base::Result<std::unique_ptr<Changes>> Open(DB& db);
  ~Changes() override;

  // The connection's data version: the same value as long as no other
  // connection has committed. nullopt when it cannot be read right now
  // without waiting.
  std::optional<int64_t> Version() override;
  // The same, always from a read transaction (for measuring the header).
  std::optional<int64_t> VersionFromStore();

  // Runs fn in one transaction on the connection, as sqliteutil::WithTx
  // does on a handle: BEGIN (IMMEDIATE for kImmediate), fn, then COMMIT, or
  // ROLLBACK when fn fails. Rows that fn opens must be closed before it
  // returns.
  base::Result<void> WithTx(const std::function<base::Result<void>(TX&)>& fn, TxKind kind = TxKind::kDeferred);
  // A checkpoint of the write-ahead log on the connection (DB::Checkpoint).
  base::Result<Checkpointed> Checkpoint(CheckpointMode mode);

 protected:
  base::Result<ExecResult> exec(std::string_view sql, Args args) override;
  base::Result<Rows> query(std::string_view sql, Args args) override;

 private:
  Changes(DB& db, std::unique_ptr<detail::Conn> conn, sqlite3_stmt* version);

  // The log index header, both of its copies, when they agree.
  static constexpr int kHeaderWords = 12;
  using Header = std::array<uint32_t, kHeaderWords>;
  std::optional<Header> readHeader() const;
  // On the connection (mu_ held): the data version read in a transaction.
  std::optional<int64_t> readVersion();
  // On the connection (mu_ held): the header and then the version, kept
  // for the next Version calls; the version.
  std::optional<int64_t> remember();
  // Runs fn holding the connection, counted as a writer meanwhile.
  template <typename F>
  auto writing(F&& fn);
  // Maps the log index of a connection in WAL mode (mu_ held).
  void mapIndex();

  DB& db_;
  std::mutex mu_;  // guards the use of conn_ and version_
  std::atomic<int> writers_{0};  // Exec calls waiting for or holding mu_
  std::unique_ptr<detail::Conn> conn_;
  sqlite3_stmt* version_;
  // The connection's mapping of the log index's first region, which stays
  // as long as the connection; null when not in WAL mode.
  const volatile uint32_t* index_ = nullptr;
  // The last header read before a data version, and that version, under a
  // sequence count that is odd while they are written (mu_ held).
  std::atomic<uint64_t> seq_{0};
  std::array<std::atomic<uint32_t>, kHeaderWords> seenHeader_{};
  std::atomic<int64_t> seenVersion_{-1};
};

}  // namespace sqliteutil
