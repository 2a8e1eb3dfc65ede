// The store on one SQLite file (WAL journal): one writer at a time
// ("BEGIN IMMEDIATE"), identifiers made in this process (idgen), and the
// data version of a connection of its own as the feed (sqliteutil::Changes),
// on which the quiet writes and the state writes run so that they do not
// count as changes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "hub/store/backend.h"
#include "lib/sqliteutil/changes.h"
#include "lib/sqliteutil/db.h"
#include "platform/base/fs.h"

namespace hub::store {

class SqliteBackend final : public Backend {
 public:
  // Opens the database file at path (with the WAL journal) and applies the
  // migrations of tree in one transaction. Before it upgrades a database
  // on which migrations are recorded, it copies the database as it was to
  // path + ".before-<first migration to apply>" (mode 0600) and logs that
  // name; a migration that fails then leaves the database as it was and
  // the copy beside it. Identifiers count on from the largest stored one.
  static base::Result<std::unique_ptr<SqliteBackend>> Open(const std::string& path, const base::FileTree& tree);
  // On a handle already open and migrated. Without the change watch's
  // connection (it failed to open: logged) there is no feed.
  explicit SqliteBackend(std::unique_ptr<sqliteutil::DB> db);

  TX& Reads() override { return *db_; }
  TX& Quiet() override { return changes_ ? static_cast<TX&>(*changes_) : *db_; }
  base::Result<void> SetupTx(const TxFn& fn) override { return writeTx(fn); }
  base::Result<void> QuietTx(const TxFn& fn) override;
  base::Result<void> StateTx(const TxFn& fn) override;
  base::Result<void> SnapshotTx(const TxFn& fn) override;
  base::Result<void> ImportTx(const TxFn& fn) override;
  base::Result<int64_t> NextID() override;
  base::Result<void> SeenID(TX& tx, int64_t largest) override;
  sqlcore::ChangeFeed* Feed() override { return changes_.get(); }
  // Empties the write-ahead log once it has grown past
  // sqliteutil::kJournalSizeLimit (a TRUNCATE checkpoint, which completes
  // under steady readers where SQLite's own ones never reset the log), on
  // the change watch's connection: a log restarted there is no change that
  // empties the view.
  void Tidy() override;
  void CloseIdle(int keep) override { db_->CloseIdle(static_cast<size_t>(keep)); }
  // The write-ahead log into the database file and every connection closed,
  // so that the log file goes too.
  base::Result<std::string> Close() override;

  sqliteutil::DB& database() { return *db_; }

 private:
  base::Result<void> writeTx(const TxFn& fn);

  std::unique_ptr<sqliteutil::DB> db_;
  std::unique_ptr<sqliteutil::Changes> changes_;  // null: no feed
};

}  // namespace hub::store
