#include "lib/sqliteutil/db.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "lib/sqliteutil/conn.h"
#include "lib/sqliteutil/cursor.h"
#include "platform/base/blocking.h"
#include "platform/base/filemode.h"
#include "platform/base/strings.h"

namespace sqliteutil {
namespace detail {
namespace {

constexpr int kBusyTimeoutMillis = 5000;

// The busy timeout: while another connection holds the lock a statement
// needs, it is tried again after waits of 1, 2, 5, 10, 15, 20, 25, 25, 25,
// 50, 50 and then 100 ms, until 5000 ms have passed in all, as SQLite's own
// busy timeout does. Each wait is a BlockingScope, so that a worker pool
// serves its other requests meanwhile: a sign-in waiting for the write
// lock must not hold up the peers' reads.
int busyWait(void* arg, int count) {
  if (!static_cast<const Conn*>(arg)->waiting()) return 0;
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr int kLast = std::size(kDelays) - 1;
  int delay = kDelays[std::min(count, kLast)];
  int prior = count <= kLast ? kTotals[count] : kTotals[kLast] + delay * (count - kLast);
  if (prior + delay > kBusyTimeoutMillis) {
    delay = kBusyTimeoutMillis - prior;
    if (delay <= 0) return 0;
  }
  base::BlockingScope waiting;
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return 1;
}

// A TRUNCATE checkpoint keeps new writers out while it waits for the
// readers of older snapshots: it waits for them at most this long, so that
// the writers it holds up wait well within their own busy timeout.
constexpr int kCheckpointWaitMillis = 1000;

// The busy handler of a checkpoint: 1 ms waits until kCheckpointWaitMillis.
int checkpointWait(void*, int count) {
  if (count >= kCheckpointWaitMillis) return 0;
  base::BlockingScope waiting;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

// The cause of a connection that could not be opened because the process
// (or the system) is out of file descriptors.
const base::Error errNoDescriptors = base::Error::New("out of file descriptors");

// err, marked with errNoDescriptors when the last system call of db failed
// for want of descriptors.
base::Error openError(sqlite3* db, base::Error err) {
  int sys = db ? sqlite3_system_errno(db) : 0;
  if (sys == EMFILE || sys == ENFILE) return base::Wrap(err.text(), errNoDescriptors);
  return err;
}

base::Error countError(size_t want, size_t got) {
  return base::Error::New(fmt::format("sql: expected {} arguments, got {}", want, got));
}

// Whether text holds anything but white space.
bool hasContent(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return !(c == ' ' || (c >= '\t' && c <= '\r')); });
}

// Binds args to st's marks 1..n. Exec binds views (SQLITE_STATIC) since the
// statement runs within the call; a cursor outlives the call's arguments, so
// it gets copies.
int bindAll(sqlite3_stmt* st, Args args, bool copy) {
  auto lifetime = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  for (size_t i = 0; i < args.size(); i++) {
    const Arg& a = args[i];
    int idx = static_cast<int>(i) + 1;
    // SQLite binds NULL for a null pointer, even with length 0: an empty
    // text or BLOB must point somewhere.
    const char* data = a.data().data() ? a.data().data() : "";
    int n = static_cast<int>(a.data().size());
    int rc = SQLITE_OK;
    switch (a.kind()) {
      case Arg::Kind::kNull:
        rc = sqlite3_bind_null(st, idx);
        break;
      case Arg::Kind::kInt:
      case Arg::Kind::kBool:
        rc = sqlite3_bind_int64(st, idx, a.integer());
        break;
      case Arg::Kind::kText:
        rc = sqlite3_bind_text(st, idx, data, n, lifetime);
        break;
      case Arg::Kind::kBlob:
        rc = sqlite3_bind_blob(st, idx, data, n, lifetime);
        break;
    }
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

base::Result<void> runPragma(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return base::Fail(text);
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Conn::open(const Options& options) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(options.path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = openError(db, base::Error::New(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close_v2(db);
    return base::Fail(err);
  }
  std::unique_ptr<Conn> conn(new Conn(db));
  if (sqlite3_busy_handler(db, &busyWait, conn.get()) != SQLITE_OK) return base::Fail(conn->lastError());
  if (!options.journal_mode.empty()) {
    if (auto ok = runPragma(db, "PRAGMA journal_mode = " + options.journal_mode); !ok) {
      return base::Fail(openError(db, ok.error()));
    }
  }
  if (auto ok = runPragma(db, "PRAGMA locking_mode = NORMAL"); !ok) return base::Fail(openError(db, ok.error()));
  if (auto ok = runPragma(db, "PRAGMA synchronous = NORMAL"); !ok) return base::Fail(openError(db, ok.error()));
  if (options.journal_mode == "WAL") {
    auto limit = fmt::format("PRAGMA journal_size_limit = {}", kJournalSizeLimit);
    if (auto ok = runPragma(db, limit); !ok) return base::Fail(openError(db, ok.error()));
  }
  return conn;
}

Conn::~Conn() {
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.st);
  sqlite3_close_v2(db_);
}

base::Error Conn::lastError() const { return base::Error::New(sqlite3_errmsg(db_)); }

base::Result<Conn::Prepared> Conn::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    return Prepared{it->second.st, false, false};
  }
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, &tail) != SQLITE_OK) {
    return base::Fail(lastError());
  }
  bool multi = hasContent(std::string_view(tail, sql.data() + sql.size() - tail));
  // A script, an empty text, and a second use of a statement whose cached
  // copy an open cursor holds are prepared just for this once.
  if (st == nullptr || multi || it != cache_.end()) return Prepared{st, true, multi};
  if (cache_.size() >= kMaxCached) {
    std::erase_if(cache_, [](auto& kv) {
      if (kv.second.busy) return false;
      sqlite3_finalize(kv.second.st);
      return true;
    });
  }
  cache_.emplace(std::string(sql), Cached{st, true});
  return Prepared{st, false, false};
}

void Conn::finish(sqlite3_stmt* st, bool one_off) {
  if (st == nullptr) return;
  if (one_off) {
    sqlite3_finalize(st);
    return;
  }
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  for (auto& [sql, c] : cache_) {
    if (c.st == st) {
      c.busy = false;
      return;
    }
  }
}

base::Result<ExecResult> Conn::exec(std::string_view sql, Args args) {
  auto p = prepare(sql);
  if (!p) return base::Fail(p.error());
  if (p->multi || p->st == nullptr) {
    finish(p->st, p->one_off);
    return execScript(sql, args);
  }
  sqlite3_stmt* st = p->st;
  size_t want = static_cast<size_t>(sqlite3_bind_parameter_count(st));
  base::Error err;
  if (want != args.size()) {
    err = countError(want, args.size());
  } else if (bindAll(st, args, false) != SQLITE_OK) {
    err = lastError();
  } else {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) err = lastError();
  }
  ExecResult res{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
  finish(st, p->one_off);
  if (err) return base::Fail(err);
  return res;
}

base::Result<ExecResult> Conn::execScript(std::string_view sql, Args args) {
  const char* next = sql.data();
  const char* end = sql.data() + sql.size();
  size_t used = 0;
  ExecResult res;
  while (next < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, next, static_cast<int>(end - next), &st, &tail) != SQLITE_OK) {
      return base::Fail(lastError());
    }
    if (tail == next) break;
    next = tail;
    if (st == nullptr) continue;  // white space or a comment
    size_t n = static_cast<size_t>(sqlite3_bind_parameter_count(st));
    base::Error err;
    if (used + n > args.size()) {
      err = countError(used + n, args.size());
    } else if (bindAll(st, args.subspan(used, n), false) != SQLITE_OK) {
      err = lastError();
    } else {
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) err = lastError();
    }
    used += n;
    res = ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
    sqlite3_finalize(st);
    if (err) return base::Fail(err);
  }
  if (used != args.size()) return base::Fail(countError(used, args.size()));
  return res;
}

base::Result<Rows> Conn::query(std::string_view sql, Args args, Pool* pool) {
  auto p = prepare(sql);
  if (!p) return base::Fail(p.error());
  if (p->multi || p->st == nullptr) {
    finish(p->st, p->one_off);
    return base::Fail(p->st ? "sql: a query must be a single statement" : "sql: empty query");
  }
  size_t want = static_cast<size_t>(sqlite3_bind_parameter_count(p->st));
  base::Error err;
  if (want != args.size()) {
    err = countError(want, args.size());
  } else if (bindAll(p->st, args, true) != SQLITE_OK) {
    err = lastError();
  }
  if (err) {
    finish(p->st, p->one_off);
    return base::Fail(err);
  }
  return Rows(std::make_unique<Cursor>(this, p->st, p->one_off, pool));
}

base::Result<Checkpointed> Conn::checkpoint(CheckpointMode mode) {
  int kind = mode == CheckpointMode::kTruncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE;
  int log = 0;
  int copied = 0;
  int rc = SQLITE_OK;
  // Only one checkpoint runs at a time, and one that finds another running
  // gives up at once, without the busy timeout: under a steady stream of
  // commits the automatic checkpoint that each of them starts nearly
  // always holds that lock. So try again, briefly, until the lock is
  // caught free.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMillis);
  sqlite3_busy_handler(db_, &checkpointWait, nullptr);
  for (;;) {
    rc = sqlite3_wal_checkpoint_v2(db_, nullptr, kind, &log, &copied);
    bool lockTaken = rc == SQLITE_BUSY && log == -1;
    if (!lockTaken || mode == CheckpointMode::kPassive || std::chrono::steady_clock::now() >= until) break;
    base::BlockingScope waiting;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  base::Error err;
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) err = lastError();
  // The connection's own busy handler again, which reads the connection.
  sqlite3_busy_handler(db_, &busyWait, this);
  if (err) return base::Fail(err);
  return Checkpointed{rc == SQLITE_BUSY, log, copied};
}

Pool::Pool(Options options) : options_(std::move(options)) {}

Pool::~Pool() { idle_.clear(); }

base::Result<std::unique_ptr<Conn>> Pool::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  auto conn = Conn::open(options_);
  std::unique_lock lock(mu_);
  if (conn) {
    ++open_;
    return conn;
  }
  // Out of descriptors (a flood of client connections, say): a connection
  // that is in use now will be free soon, so wait for it rather than fail
  // a request that the connections already open can serve.
  if (!base::Is(conn.error(), errNoDescriptors) || open_ == 0) return conn;
  ++waiting_;
  bool back = returned_.wait_for(lock, std::chrono::milliseconds(kBusyTimeoutMillis), [&] { return !idle_.empty(); });
  --waiting_;
  if (!back) return conn;
  auto reused = std::move(idle_.back());
  idle_.pop_back();
  return reused;
}

void Pool::release(Conn* raw) {
  std::unique_ptr<Conn> conn(raw);
  // A connection goes back only outside a transaction.
  if (conn->inTransaction()) (void)conn->exec("ROLLBACK", {});
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle || waiting_ > 0) {
      idle_.push_back(std::move(conn));
      if (waiting_ > 0) returned_.notify_one();
      return;
    }
    --open_;
  }
  // conn closes here, outside the lock.
}

void Pool::closeIdle(size_t keep) {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::lock_guard lock(mu_);
    if (idle_.size() <= keep) return;
    // acquire takes from the back: the front ones have been idle longest.
    auto end = idle_.begin() + static_cast<std::ptrdiff_t>(idle_.size() - keep);
    std::move(idle_.begin(), end, std::back_inserter(closing));
    idle_.erase(idle_.begin(), end);
    open_ -= static_cast<int>(closing.size());
  }
  // They close here, outside the lock.
}

Pool::Stats Pool::stats() const {
  std::lock_guard lock(mu_);
  return Stats{open_, static_cast<int>(idle_.size())};
}

}  // namespace detail

namespace {

// SQLite keeps statistics of its memory use under a global mutex, which
// every allocation of every connection would take (a dozen times for one
// peer's state). Nothing here reads them. This has to come before SQLite
// is first used; later it is refused and changes nothing.
void configureOnce() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// Makes the database file private when it is new (SQLite makes its -wal
// and -shm files with the database file's mode). An existing file keeps
// its mode: that is its owner's to set. Creating it here is only a head
// start on SQLite: a file that cannot be made is left to the first
// connection to report.
void guardFiles(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  (void)base::CreatePrivateFile(path);
}

}  // namespace

base::Result<std::unique_ptr<DB>> DB::Open(std::string_view dsn) {
  configureOnce();
  detail::Options options;
  auto q = dsn.find('?');
  options.path = std::string(dsn.substr(0, q));
  if (q != std::string_view::npos) {
    std::string_view rest = dsn.substr(q + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view kv = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (kv.empty()) continue;
      auto eq = kv.find('=');
      std::string_view key = kv.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1);
      if (key != "_journal" && key != "_journal_mode") {
        return base::Fail(fmt::format("sqlite: unknown option {}", base::Quote(key)));
      }
      std::string mode;
      for (char c : value) mode += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      static constexpr std::string_view kModes[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};
      if (std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes)) {
        return base::Fail(fmt::format("sqlite: invalid journal mode {}", base::Quote(value)));
      }
      options.journal_mode = mode;
    }
  }
  guardFiles(options.path);
  return std::make_unique<DB>(std::move(options));
}

base::Result<Checkpointed> DB::Checkpoint(CheckpointMode mode) {
  auto conn = pool_.acquire();
  if (!conn) return base::Fail(conn.error());
  auto done = (*conn)->checkpoint(mode);
  pool_.release(conn->release());
  return done;
}

base::Result<ExecResult> DB::exec(std::string_view sql, Args args) {
  auto conn = pool_.acquire();
  if (!conn) return base::Fail(conn.error());
  auto res = (*conn)->exec(sql, args);
  pool_.release(conn->release());
  return res;
}

base::Result<Rows> DB::query(std::string_view sql, Args args) {
  auto conn = pool_.acquire();
  if (!conn) return base::Fail(conn.error());
  auto rows = (*conn)->query(sql, args, &pool_);
  // The cursor hands the connection back when it closes.
  detail::Conn* raw = conn->release();
  if (!rows) pool_.release(raw);
  return rows;
}

base::Result<std::unique_ptr<Tx>> DB::Begin(TxKind kind) {
  auto conn = pool_.acquire();
  if (!conn) return base::Fail(conn.error());
  if (auto ok = (*conn)->exec(kind == TxKind::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN", {}); !ok) {
    pool_.release(conn->release());
    return base::Fail(ok.error());
  }
  return std::unique_ptr<Tx>(new Tx(&pool_, std::move(*conn)));
}

Tx::Tx(detail::Pool* pool, std::unique_ptr<detail::Conn> conn) : pool_(pool), conn_(std::move(conn)) {}

Tx::~Tx() {
  if (conn_) (void)Rollback();
}

void Tx::finish() { pool_->release(conn_.release()); }

base::Result<ExecResult> Tx::exec(std::string_view sql, Args args) {
  if (!conn_) return base::Fail(ErrTxDone);
  return conn_->exec(sql, args);
}

base::Result<Rows> Tx::query(std::string_view sql, Args args) {
  if (!conn_) return base::Fail(ErrTxDone);
  return conn_->query(sql, args, nullptr);
}

base::Result<void> Tx::Commit() {
  if (!conn_) return base::Fail(ErrTxDone);
  auto res = conn_->exec("COMMIT", {});
  if (!res) (void)conn_->exec("ROLLBACK", {});
  finish();
  if (!res) return base::Fail(res.error());
  return {};
}

base::Result<void> Tx::Rollback() {
  if (!conn_) return base::Fail(ErrTxDone);
  auto res = conn_->exec("ROLLBACK", {});
  finish();
  if (!res) return base::Fail(res.error());
  return {};
}

}  // namespace sqliteutil
