#include "lib/sqliteutil/changes.h"

#include <sqlite3.h>

#include <string_view>

#include "lib/sqliteutil/conn.h"
#include "platform/base/blocking.h"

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
    : db_(db), conn_(std::move(conn)), version_(version) {
  std::lock_guard lock(mu_);
  mapIndex();
}

Changes::~Changes() { sqlite3_finalize(version_); }

void Changes::mapIndex() {
  sqlite3* h = conn_->handle();
  sqlite3_stmt* st = nullptr;
  bool wal = false;
  if (sqlite3_prepare_v2(h, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* mode = sqlite3_column_text(st, 0);
    wal = mode && std::string_view(reinterpret_cast<const char*>(mode)) == "wal";
  }
  sqlite3_finalize(st);
  // A first read transaction opens the log index; its first region then
  // holds the header.
  if (!wal || !readVersion()) return;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(h, "main", SQLITE_FCNTL_FILE_POINTER, static_cast<void*>(&file)) != SQLITE_OK || !file ||
      !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap) {
    return;
  }
  volatile void* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, 32 * 1024, 0, &region) != SQLITE_OK || !region) return;
  index_ = static_cast<const volatile uint32_t*>(region);
}

// SQLite's own commits write the header with plain copies, from any thread
// of the process, and readers rely on the two copies agreeing: as SQLite's
// own reads of it, these are not synchronized with those writes.
__attribute__((no_sanitize("thread"))) std::optional<Changes::Header> Changes::readHeader() const {
  if (!index_) return std::nullopt;
  // As SQLite reads it: the first copy, a barrier, the second copy (a
  // commit writes them the other way round); they agree when no commit
  // was writing them.
  Header first, second;
  for (int i = 0; i < kHeaderWords; ++i) first[i] = index_[i];
  std::atomic_thread_fence(std::memory_order_acquire);
  for (int i = 0; i < kHeaderWords; ++i) second[i] = index_[kHeaderWords + i];
  std::atomic_thread_fence(std::memory_order_acquire);
  if (first != second) return std::nullopt;
  return first;
}

std::optional<int64_t> Changes::readVersion() {
  // Starting the read may meet a lock (a checkpoint's restart, a recovery):
  // fail then rather than sleep in the busy handler.
  conn_->setWaiting(false);
  std::optional<int64_t> v;
  if (sqlite3_step(version_) == SQLITE_ROW) v = sqlite3_column_int64(version_, 0);
  sqlite3_reset(version_);
  conn_->setWaiting(true);
  return v;
}

std::optional<int64_t> Changes::Version() {
  // The header as it was at the last reading of the version, unless that
  // is being written now.
  std::optional<Header> now = readHeader();
  if (now) {
    uint64_t seq = seq_.load(std::memory_order_acquire);
    if (seq % 2 == 0 && seq > 0) {
      bool same = true;
      for (int i = 0; i < kHeaderWords && same; ++i) same = seenHeader_[i].load(std::memory_order_relaxed) == (*now)[i];
      int64_t v = seenVersion_.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (same && seq_.load(std::memory_order_relaxed) == seq) return v;
    }
  }
  return VersionFromStore();
}

std::optional<int64_t> Changes::VersionFromStore() {
  // A write holds the connection for as long as it takes (and may wait for
  // a lock); another Version call only for a moment, worth waiting for.
  if (writers_.load(std::memory_order_acquire) > 0) return std::nullopt;
  std::lock_guard lock(mu_);
  return remember();
}

std::optional<int64_t> Changes::remember() {
  // The header first, then the version: a commit between the two makes a
  // newer version stand beside an older header, which the next call finds
  // moved (never the other way round).
  std::optional<Header> header = readHeader();
  std::optional<int64_t> v = readVersion();
  if (v && header) {
    seq_.fetch_add(1, std::memory_order_acq_rel);
    for (int i = 0; i < kHeaderWords; ++i) seenHeader_[i].store((*header)[i], std::memory_order_relaxed);
    seenVersion_.store(*v, std::memory_order_relaxed);
    seq_.fetch_add(1, std::memory_order_release);
  }
  return v;
}

template <typename F>
auto Changes::writing(F&& fn) {
  writers_.fetch_add(1, std::memory_order_acq_rel);
  struct Done {
    std::atomic<int>& writers;
    ~Done() { writers.fetch_sub(1, std::memory_order_acq_rel); }
  } done{writers_};
  // Another write may hold the connection for as long as SQLite waits for
  // a lock (up to the busy timeout): a wait that a worker pool hears of.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    base::BlockingScope waiting;
    lock.lock();
  }
  auto r = fn();
  // The connection's own commit rewrote the header: what it shows now goes
  // with the version, so that the next Version calls read neither.
  (void)remember();
  return r;
}

base::Result<ExecResult> Changes::exec(std::string_view sql, Args args) {
  return writing([&] { return conn_->exec(sql, args); });
}

namespace {

// The statements of a transaction on the connection, which the caller holds.
class ConnTx final : public TX {
 public:
  explicit ConnTx(detail::Conn& conn) : conn_(conn) {}

 protected:
  base::Result<ExecResult> exec(std::string_view sql, Args args) override { return conn_.exec(sql, args); }
  base::Result<Rows> query(std::string_view sql, Args args) override { return conn_.query(sql, args, nullptr); }

 private:
  detail::Conn& conn_;
};

}  // namespace

base::Result<void> Changes::WithTx(const std::function<base::Result<void>(TX&)>& fn, TxKind kind) {
  return writing([&]() -> base::Result<void> {
    if (auto ok = conn_->exec(kind == TxKind::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN", {}); !ok) {
      return base::Fail(ok.error());
    }
    ConnTx tx(*conn_);
    // A failure of fn, or a panic unwinding through here, rolls it back.
    struct Open {
      detail::Conn& conn;
      bool open = true;
      ~Open() {
        if (open && conn.inTransaction()) (void)conn.exec("ROLLBACK", {});
      }
    } guard{*conn_};
    if (auto r = fn(tx); !r) return r;
    guard.open = false;
    auto committed = conn_->exec("COMMIT", {});
    if (!committed) {
      (void)conn_->exec("ROLLBACK", {});
      return base::Fail(committed.error());
    }
    return {};
  });
}

base::Result<Checkpointed> Changes::Checkpoint(CheckpointMode mode) {
  return writing([&] { return conn_->checkpoint(mode); });
}

base::Result<Rows> Changes::query(std::string_view sql, Args args) { return db_.Query(sql, args); }

}  // namespace sqliteutil
