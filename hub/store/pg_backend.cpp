/*
 * Runs the store's "?"-marked statements on PostgreSQL. Calls outside a transaction go through one
 * long-lived Statements on the pool, which also translates errors. The transaction methods differ
 * only in the options and lock name they give tx, which wraps each transaction's handle in a
 * Statements of its own and translates once the transaction has ended. Open migrates the schema
 * before it builds a backend, so no statement meets an older one. Identifiers use a second pool,
 * so NextID commits apart from the transactions on the first.
 */
#include "hub/store/pg_backend.h"

#include <chrono>

#include <fmt/format.h>

#include "hub/store/pg_errors.h"
#include "lib/pgutil/lock.h"
#include "lib/sqlcore/migrate.h"

namespace hub::store {

using namespace std::chrono_literals;

// One pass, with quote holding the character that opened the current quotes, or 0 outside them.
// For example "a=? AND b='?' AND c=?" becomes "a=$1 AND b='?' AND c=$2". A doubled quote closes
// and reopens at once, so the state after 'it''s' is right without a special case.
std::string NumberMarks(std::string_view sql) {
  std::string out;
  // Room for twelve marks: nine grow by one byte and three by two, 15 in all. More of them only
  // make the string reallocate.
  out.reserve(sql.size() + 16);
  int n = 0;
  char quote = 0;
  for (char c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += fmt::format("${}", ++n);
    } else {
      out += c;
    }
  }
  return out;
}

// The store's statements on a PostgreSQL handle or transaction: marks
// numbered, and (outside a transaction, whose end translates) the errors
// in SQLite's words.
class PgBackend::Statements final : public TX {
 public:
  Statements(TX& inner, bool translate) : inner_(inner), translate_(translate) {}

 protected:
  base::Result<sqlcore::ExecResult> exec(std::string_view sql, Args args) override {
    auto r = inner_.Exec(NumberMarks(sql), args);
    // In a transaction the error goes back as pgutil gave it, and tx translates what comes out at
    // the end.
    if (!r && translate_) return base::Fail(TranslatePgError(r.error()));
    return r;
  }
  base::Result<sqlcore::Rows> query(std::string_view sql, Args args) override {
    auto r = inner_.Query(NumberMarks(sql), args);
    if (!r && translate_) return base::Fail(TranslatePgError(r.error()));
    return r;
  }

 private:
  TX& inner_;
  const bool translate_;
};

namespace {

// The keys of the advisory locks that hubs take.
const int64_t kMigrateLock = pgutil::LockKey("hub.migrate");

// The next identifier: seconds of the database's clock << 26, counting on
// within the second (and into the next seconds' numbers when a second has
// more than 2^26: still unique and increasing), and on from the last one
// when the clock goes back.
constexpr std::string_view kNextID =
    "UPDATE ids SET Last = GREATEST(Last + 1, (floor(extract(epoch FROM clock_timestamp()))::bigint << 26) + 1) "
    "RETURNING Last";

}  // namespace

// reads_ and feed_ keep references to *db_, so db_ must stay declared before them: members are
// initialized in the order of their declaration, whatever this list says.
PgBackend::PgBackend(std::unique_ptr<pgutil::DB> db, std::unique_ptr<pgutil::DB> ids)
    : db_(std::move(db)),
      ids_(std::move(ids)),
      reads_(std::make_unique<Statements>(*db_, true)),
      feed_(std::make_unique<PgFeed>(*db_)) {}

// Defined here because deleting reads_ needs the complete Statements, which the header only
// declares.
PgBackend::~PgBackend() = default;

TX& PgBackend::Reads() { return *reads_; }

base::Result<std::unique_ptr<PgBackend>> PgBackend::Open(const std::string& url, const base::FileTree& tree) {
  auto db = pgutil::DB::Open({.conninfo = url, .application_name = "hub"});
  if (!db) return base::Fail(db.error());
  // A separate pool, so that taking an identifier does not wait for a connection while
  // transactions hold those of db_.
  auto ids = pgutil::DB::Open(
      {.conninfo = url, .max_open = 2, .application_name = "hub ids", .settings = {{"synchronous_commit", "local"}}});
  if (!ids) return base::Fail(ids.error());
  // Hubs that start at once wait here for the first one's migrations (a
  // minute at most), then find them applied.
  auto migrated = pgutil::WithTx(**db, {.statement_timeout = 60s}, [&](TX& tx) -> base::Result<void> {
    // Locked before Migrate looks at what is applied. The other way round, two hubs could both
    // find the same migration missing.
    if (auto ok = pgutil::LockTx(tx, kMigrateLock); !ok) return ok;
    return sqlcore::Migrate(tx, tree);
  });
  if (!migrated) return base::Fail(TranslatePgError(migrated.error()));
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<PgBackend>(new PgBackend(std::move(*db), std::move(*ids)));
}

// An empty lock name takes no lock; any other is taken before fn's first statement. fn may run
// again when pgutil retries the transaction, so what it does outside the database must bear
// repeating.
base::Result<void> PgBackend::tx(const pgutil::TxOptions& options, const TxFn& fn, std::string_view lock) {
  auto r = pgutil::WithTx(*db_, options, [&](TX& inner) -> base::Result<void> {
    if (!lock.empty()) {
      if (auto ok = pgutil::LockTx(inner, pgutil::LockKey(lock)); !ok) return ok;
    }
    Statements statements(inner, false);
    return fn(statements);
  });
  if (!r) return base::Fail(TranslatePgError(r.error()));
  return r;
}

// At READ COMMITTED each statement sees what was committed before it, so a hub that waited for the
// lock then reads the rows the first one made.
base::Result<void> PgBackend::SetupTx(const TxFn& fn) { return tx({}, fn, "hub.setup"); }

base::Result<void> PgBackend::QuietTx(const TxFn& fn) { return tx({}, fn); }

base::Result<void> PgBackend::StateTx(const TxFn& fn) {
  return tx({.isolation = pgutil::Isolation::kSerializable}, fn);
}

base::Result<void> PgBackend::SnapshotTx(const TxFn& fn) {
  return tx({.isolation = pgutil::Isolation::kRepeatableRead, .read_only = true}, fn);
}

base::Result<void> PgBackend::ImportTx(const TxFn& fn) {
  return tx({.isolation = pgutil::Isolation::kSerializable}, fn, "hub.import");
}

// The UPDATE locks the row, so callers on different hubs take turns and no two get the same
// number. With the clock at second 1000 and an older Last, the first call gives 67108864001 (1000
// * 2^26 + 1) and the next in that second 67108864002.
base::Result<int64_t> PgBackend::NextID() {
  int64_t id = 0;
  if (auto ok = ids_->QueryRow(kNextID).Scan(id); !ok) return base::Fail(TranslatePgError(ok.error()));
  return id;
}

// Only raises Last: from 50, a largest of 40 leaves 50, and 60 makes it 60, so that NextID gives
// at least 61. In a transaction the row stays locked until the end, and NextID, on another
// connection, waits for it: do not call NextID after this in the same fn.
base::Result<void> PgBackend::SeenID(TX& tx, int64_t largest) {
  if (auto ok = tx.Exec("UPDATE ids SET Last = GREATEST(Last, ?)", {largest}); !ok) return base::Fail(ok.error());
  return {};
}

// The two snapshots are taken one after the other, not at one instant, and the pool figures leave
// out the identifiers' pool.
std::optional<ServerStats> PgBackend::Stats() const {
  pgutil::PoolStats pool = db_->stats();
  PgFeed::Stats feed = feed_->stats();
  return ServerStats{.open = pool.open,
                     .idle = pool.idle,
                     .connects = pool.connects,
                     .connect_failures = pool.connect_failures,
                     .lost = pool.lost,
                     .waits = pool.waits,
                     .timeouts = pool.timeouts,
                     .listening = feed.listening,
                     .notifications = feed.notifications,
                     .reconnects = feed.reconnects};
}

// The number of connections to keep is not used here.
void PgBackend::CloseIdle(int) {
  db_->CloseIdle();
  ids_->CloseIdle();
}

base::Result<std::string> PgBackend::Close() {
  db_->CloseIdle();
  ids_->CloseIdle();
  return std::string("database connections closed");
}

}  // namespace hub::store
