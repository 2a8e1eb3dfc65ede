#include "hub/store/sqlite_backend.h"

#include <filesystem>

#include <fmt/format.h>

#include "hub/store/queries.h"
#include "lib/idgen/idgen.h"
#include "lib/sqliteutil/backup.h"
#include "lib/sqliteutil/migrate.h"
#include "platform/base/log.h"

namespace hub::store {

base::Result<std::unique_ptr<SqliteBackend>> SqliteBackend::Open(const std::string& path, const base::FileTree& tree) {
  auto db = sqliteutil::DB::Open(path + "?_journal=WAL");
  if (!db) return base::Fail(db.error());
  auto snapshot = [&](std::string_view migration) -> base::Result<void> {
    std::string copy = fmt::format("{}.before-{}", path, migration);
    if (auto ok = sqliteutil::Backup(**db, copy); !ok) {
      return base::Fail(
          base::Wrap(fmt::format("Failed to copy the database before migration {}: {}", migration, ok.error().text()),
                     ok.error()));
    }
    base::StdLog().Printf("Copied the database to {} before migration {}", copy, migration);
    return {};
  };
  if (auto ok = sqliteutil::Migrate(**db, tree, snapshot); !ok) return base::Fail(ok.error());
  // Identifiers count on from the largest stored one, so that a Version or
  // NetworkID made now is larger than every one made before, even by a run
  // that ended within this second or whose clock was ahead.
  // Both are read without a scan (the tallies keep the largest Version).
  auto last = GetLargestID(**db);
  if (!last) return base::Fail(last.error());
  idgen::Seen(*last);
  return std::make_unique<SqliteBackend>(std::move(*db));
}

SqliteBackend::SqliteBackend(std::unique_ptr<sqliteutil::DB> db) : db_(std::move(db)) {
  auto changes = sqliteutil::Changes::Open(*db_);
  if (!changes) {
    base::StdLog().Printf("Failed to open the change watch, answering every peer from the store: {}",
                          changes.error().text());
    return;
  }
  changes_ = std::move(*changes);
}

base::Result<void> SqliteBackend::writeTx(const TxFn& fn) {
  return changes_ ? changes_->WithTx(fn, sqliteutil::TxKind::kImmediate)
                  : sqliteutil::WithTx(*db_, fn, sqliteutil::TxKind::kImmediate);
}

base::Result<void> SqliteBackend::QuietTx(const TxFn& fn) { return writeTx(fn); }

base::Result<void> SqliteBackend::StateTx(const TxFn& fn) { return writeTx(fn); }

base::Result<void> SqliteBackend::SnapshotTx(const TxFn& fn) { return sqliteutil::WithTx(*db_, fn); }

base::Result<void> SqliteBackend::ImportTx(const TxFn& fn) {
  return sqliteutil::WithTx(
      *db_,
      [&](TX& tx) -> base::Result<void> {
    // The unique indexes of the peers take their keys in no order: a
    // larger page cache than a connection's own keeps more of them at
    // hand (16 MiB: a tenth less time for 2.5 million peers; a larger one
    // gains little more), for this transaction only.
        int64_t cache = 0;
        if (auto ok = tx.QueryRow("PRAGMA cache_size").Scan(cache); !ok) return ok;
        if (auto ok = tx.Exec("PRAGMA cache_size=-16384"); !ok) return base::Fail(ok.error());
        auto filled = fn(tx);
        (void)tx.Exec(fmt::format("PRAGMA cache_size={}", cache));
        return filled;
      },
      sqliteutil::TxKind::kImmediate);
}

base::Result<int64_t> SqliteBackend::NextID() { return idgen::NextID(0); }

base::Result<void> SqliteBackend::SeenID(TX&, int64_t largest) {
  // Identifiers made by this process from now on count on from the
  // largest. Taken before the commit: one that then fails only skips
  // numbers.
  idgen::Seen(largest);
  return {};
}

void SqliteBackend::Tidy() {
  std::error_code ec;
  auto size = std::filesystem::file_size(db_->path() + "-wal", ec);
  if (ec || size <= static_cast<uintmax_t>(sqliteutil::kJournalSizeLimit)) return;
  auto done = changes_ ? changes_->Checkpoint(sqliteutil::CheckpointMode::kTruncate)
                       : db_->Checkpoint(sqliteutil::CheckpointMode::kTruncate);
  if (!done) {
    base::StdLog().Printf("Failed to checkpoint the database: {}", done.error().text());
  }
}

base::Result<std::string> SqliteBackend::Close() {
  auto checkpoint = db_->Checkpoint(sqliteutil::CheckpointMode::kTruncate);
  if (checkpoint && checkpoint->busy) checkpoint = base::Fail("database is locked");
  db_->CloseIdle(0);
  if (!checkpoint) return base::Fail(checkpoint.error());
  return std::string("database checkpointed");
}

}  // namespace hub::store
