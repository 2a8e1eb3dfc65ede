// The store on a PostgreSQL database that any number of hubs share
// (HUB_DATABASE_URL).
//
// The statements are the SQLite store's own texts: their "?" marks are
// numbered ($1, $2, ...) on the way, and the errors are given in SQLite's
// words (pg_errors.h). What differs:
// - Migrations come from pg_migrations/, applied in one transaction under
//   an advisory lock, so that hubs starting at once apply them once (the
//   others wait for the lock, then find them applied). The first start's
//   password and session key are made under a lock of their own.
// - Writes that may change states run SERIALIZABLE (two hubs changing one
//   peer, or a network and its peers, at once: one of them runs again, up
//   to pgutil's retries), the quiet ones READ COMMITTED, the export in one
//   REPEATABLE READ snapshot, the import SERIALIZABLE under a lock.
// - Identifiers come from the row of the table ids, one UPDATE on a
//   connection of their own (synchronous_commit local: an identifier used
//   by a write that was acknowledged reached the standby before it), so
//   they are unique and increasing across every hub.
// - The feed is a listening connection (pg_feed.h): triggers notify every
//   change of a peer or a network, a psql session's too.
#pragma once

#include <memory>
#include <string>

#include "hub/store/backend.h"
#include "hub/store/pg_feed.h"
#include "lib/pgutil/db.h"
#include "platform/base/fs.h"

namespace hub::store {

// The PostgreSQL schema, compiled in: one directory "pg_migrations".
extern const base::EmbeddedTree pg_migrations;

class PgBackend final : public Backend {
 public:
  // Connects to the database url names (a libpq connection string or URI)
  // and applies the migrations of tree.
  static base::Result<std::unique_ptr<PgBackend>> Open(const std::string& url,
                                                       const base::FileTree& tree = pg_migrations);
  ~PgBackend() override;

  TX& Reads() override;
  TX& Quiet() override { return Reads(); }
  base::Result<void> SetupTx(const TxFn& fn) override;
  base::Result<void> QuietTx(const TxFn& fn) override;
  base::Result<void> StateTx(const TxFn& fn) override;
  base::Result<void> SnapshotTx(const TxFn& fn) override;
  base::Result<void> ImportTx(const TxFn& fn) override;
  base::Result<int64_t> NextID() override;
  base::Result<void> SeenID(TX& tx, int64_t largest) override;
  sqlcore::ChangeFeed* Feed() override { return feed_.get(); }
  void Follow(std::function<void(int64_t networkID)> changed) override { feed_->Start(std::move(changed)); }
  std::optional<ServerStats> Stats() const override;
  void Tidy() override {}
  void CloseIdle(int keep) override;
  base::Result<std::string> Close() override;

  pgutil::DB& database() { return *db_; }

 private:
  class Statements;
  PgBackend(std::unique_ptr<pgutil::DB> db, std::unique_ptr<pgutil::DB> ids);
  base::Result<void> tx(const pgutil::TxOptions& options, const TxFn& fn, std::string_view lock = {});

  std::unique_ptr<pgutil::DB> db_;
  std::unique_ptr<pgutil::DB> ids_;  // the identifiers' connection
  std::unique_ptr<Statements> reads_;
  std::unique_ptr<PgFeed> feed_;  // ends before the handle it listens through
};

// The SQLite store's statement text with its "?" marks numbered for
// PostgreSQL ($1, $2, ...); marks inside quotes stay as they are.
std::string NumberMarks(std::string_view sql);

}  // namespace hub::store
