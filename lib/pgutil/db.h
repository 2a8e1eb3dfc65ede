// The database handle: a bounded pool of connections to one PostgreSQL
// database, named by a libpq connection string or URI.
//
//   auto db = pgutil::DB::Open({.conninfo = "postgresql://hub@db1,db2/hub?target_session_attrs=read-write"});
//   auto n = (*db)->QueryRow("SELECT count(*) FROM peers").Scan(count);
//   auto ok = pgutil::WithTx(**db, {.isolation = pgutil::Isolation::kSerializable}, [&](pgutil::TX& tx) { ... });
//
// Opening checks the connection string and makes no connection; one is made
// when a statement or a transaction first needs it, so a server that cannot
// be reached shows up there, as an error with ErrUnavailable as its cause.
//
// Nothing waits without bound:
// - A connection is made within connect_timeout for each host the string
//   names (libpq's connect_timeout, whole seconds, at least 2); with several
//   hosts libpq tries them in turn, and target_session_attrs=read-write
//   passes over standbys, so after a failover a new connection finds the
//   promoted server. After a failed attempt, further ones within
//   retry_connect_after fail at once with the same error, so that a server
//   that is down does not hold every caller for a connect timeout.
// - Every connection starts with the server's statement_timeout and
//   idle_in_transaction_session_timeout set as given; the client waits for
//   an answer for the statement timeout and two seconds more, and then
//   gives the connection up as lost (a server or network that no longer
//   answers at all).
// - TCP keepalives (5 s idle, 3 probes 2 s apart) and a TCP user timeout
//   of 10 s find a dead peer of an idle connection.
// - At most max_open connections are open at once; a caller that finds
//   them all in use waits up to acquire_timeout for one, then fails with
//   ErrBusy as the cause.
// Each of these is a default: a parameter the connection string sets
// itself wins (its "options" are added after this library's).
//
// A connection that was lost goes, and with it every idle one, which a
// failover or a restart of the server has made useless too; an idle
// connection whose server closed it is found out (without a round trip)
// before it is handed out.
//
// The handle is safe for use from many threads at once. Transactions hold a
// connection and must end before the handle does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/pgutil/conn.h"
#include "lib/pgutil/tx.h"

namespace pgutil {

struct Options {
  // A libpq connection string ("host=db1 dbname=hub") or URI
  // ("postgresql://hub@db1:5432,db2:5432/hub?target_session_attrs=read-write");
  // empty: libpq's defaults and environment (PGHOST, ...).
  std::string conninfo{};
  std::chrono::seconds connect_timeout{3};  // per host
  std::chrono::milliseconds statement_timeout{5000};
  std::chrono::milliseconds idle_in_transaction_timeout{60000};
  std::chrono::milliseconds retry_connect_after{500};
  size_t max_open = 16;
  std::chrono::milliseconds acquire_timeout{5000};
  std::string application_name{};  // shown in pg_stat_activity; empty: libpq's
  // More server settings of every connection, name and value (a value
  // without blanks): {{"synchronous_commit", "local"}}.
  std::vector<std::pair<std::string, std::string>> settings{};
};

// What the pool has done, for metrics.
struct PoolStats {
  int open = 0;                // connections alive, idle or in use
  int idle = 0;
  uint64_t connects = 0;       // connections made
  uint64_t connect_failures = 0;
  uint64_t lost = 0;           // connections found lost (or unanswering) in use or idle
  uint64_t waits = 0;          // callers that waited for a connection to come free
  uint64_t timeouts = 0;       // callers that waited in vain
};

class Tx;

class DB final : public TX {
 public:
  // A handle for options.conninfo; an error (without ErrUnavailable) when
  // the string does not parse.
  static base::Result<std::unique_ptr<DB>> Open(Options options);
  ~DB() override;

  // Starts a transaction on a connection of its own.
  base::Result<std::unique_ptr<Tx>> Begin(const TxOptions& options = {});

  // One round trip on a pooled connection: whether the database answers.
  base::Result<void> Ping();

  PoolStats stats() const;
  // Closes every idle connection.
  void CloseIdle();
  const Options& options() const { return options_; }

  // A connection made as the pool makes them, but not the pool's: for a
  // lock or a listener that keeps it for itself.
  base::Result<std::unique_ptr<detail::Conn>> Connect();
  // How long a statement of a connection waits for its answer at most.
  std::chrono::milliseconds answerWait() const { return options_.statement_timeout + detail::kGrace; }

 protected:
  base::Result<ExecResult> exec(std::string_view sql, Args args) override;
  base::Result<Rows> query(std::string_view sql, Args args) override;

 private:
  friend class Tx;
  DB(Options options, detail::Recipe recipe) : options_(std::move(options)), recipe_(std::move(recipe)) {}
  // Hands out a connection, or takes one back. A connection that is not
  // reusable is closed; one found lost takes the idle ones with it.
  base::Result<std::unique_ptr<detail::Conn>> acquire();
  void release(std::unique_ptr<detail::Conn> conn);
  // Closes the idle connections (mu_ held): they are handed back to close
  // outside the lock.
  std::vector<std::unique_ptr<detail::Conn>> takeIdle();

  const Options options_;
  const detail::Recipe recipe_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable returned_;  // a connection went back, or a slot came free
  std::vector<std::unique_ptr<detail::Conn>> idle_;  // most recently used last
  int open_ = 0;
  PoolStats stats_;
  detail::Clock::time_point failedAt_{};  // the last failed connect
  base::Error failed_;                    // its error
};

// A transaction on one connection. Destroying a transaction that is still
// open rolls it back.
class Tx final : public TX {
 public:
  ~Tx() override;
  // Commits. A transaction in which a statement failed cannot commit: it
  // is rolled back and Commit gives the first failure.
  base::Result<void> Commit();
  base::Result<void> Rollback();

 protected:
  base::Result<ExecResult> exec(std::string_view sql, Args args) override;
  base::Result<Rows> query(std::string_view sql, Args args) override;

 private:
  friend class DB;
  Tx(DB& db, std::unique_ptr<detail::Conn> conn, std::chrono::milliseconds wait)
      : db_(db), conn_(std::move(conn)), wait_(wait) {}
  void finish();
  // Notes the first failure of a statement: the server ignores the rest of
  // the transaction from then on.
  base::Error failed(base::Error err);

  DB& db_;
  std::unique_ptr<detail::Conn> conn_;  // null once committed or rolled back
  std::chrono::milliseconds wait_;
  base::Error failed_;
};

}  // namespace pgutil
