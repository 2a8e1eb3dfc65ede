// The database under the store: what the service needs of it beyond the
// statements, which are the same text on every database (records.h).
//
// A backend opens the database and brings its schema up to date, runs the
// service's transactions at what each needs, makes the identifiers
// (NextID), tells the view of commits made elsewhere (Feed), and looks
// after itself (Tidy, CloseIdle, Close). The hub's one backend today is
// SQLite's (sqlite_backend.h).
//
// Every call blocks on the database unless it says otherwise: call them from
// worker threads, never on an I/O thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "hub/store/records.h"
#include "lib/pgutil/errors.h"
#include "lib/sqlcore/change_feed.h"
#include "platform/base/error.h"

namespace hub::store {

using TxFn = std::function<base::Result<void>(TX&)>;

// In the chain of an error of a store that cannot be reached right now
// (its server down, failing over, or not answering in time): the hub
// answers 503 for it. The very value of pgutil; SQLite never gives it.
inline const base::Error& ErrUnavailable = pgutil::ErrUnavailable;

// What a database server's store reports for the metrics: its pool and
// its change feed.
struct ServerStats {
  int open = 0;                  // connections alive, idle or in use
  int idle = 0;
  uint64_t connects = 0;         // connections made
  uint64_t connect_failures = 0;
  uint64_t lost = 0;             // connections found lost or unanswering
  uint64_t waits = 0;            // callers that waited for a connection
  uint64_t timeouts = 0;         // callers that waited in vain
  bool listening = false;        // the feed's lease holds now
  uint64_t notifications = 0;    // networks changed by other writers, as notified
  uint64_t reconnects = 0;       // listening connections made after the first
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Statements one at a time, each in a transaction of its own.
  virtual TX& Reads() = 0;
  // The same for the writes that can never change a state or a peer (the
  // browser sessions, the admin password): the feed does not take them for
  // a change.
  virtual TX& Quiet() = 0;

  // fn in one transaction that no other hub's first start runs beside: the
  // admin password made once.
  virtual base::Result<void> SetupTx(const TxFn& fn) = 0;
  // fn in one transaction that writes and must not interleave with
  // another writer between its reads and its writes. Quiet: as Quiet's
  // statements; State: a write that may change states and peers, which
  // the caller accounts for in the view itself.
  virtual base::Result<void> QuietTx(const TxFn& fn) = 0;
  virtual base::Result<void> StateTx(const TxFn& fn) = 0;
  // fn in one transaction that only reads, from one snapshot.
  virtual base::Result<void> SnapshotTx(const TxFn& fn) = 0;
  // fn in the one transaction of an import into an empty store: its many
  // inserts as one write.
  virtual base::Result<void> ImportTx(const TxFn& fn) = 0;

  // A new identifier (a NetworkID or a Version): larger than every one made
  // before on this database. Inside a transaction that holds a peer's row,
  // the peer's next Version is larger than the one it holds.
  virtual base::Result<int64_t> NextID() = 0;
  // After an import inside tx: identifiers made from now on are larger
  // than largest.
  virtual base::Result<void> SeenID(TX& tx, int64_t largest) = 0;

  // The count of other writers' commits that may have changed a state, for
  // the view; null: no view can be kept (every answer from the store).
  virtual sqlcore::ChangeFeed* Feed() = 0;
  // Starts handing on, from a thread of its own, every network that
  // another writer changed (a store shared by hubs); changed must not
  // block. Once. A store whose feed tells only that something changed
  // (SQLite's data version) hands nothing on.
  virtual void Follow(std::function<void(int64_t networkID)> changed) { (void)changed; }

  // Housekeeping's round for the database itself, often (every 100 ms).
  virtual void Tidy() = 0;
  // Closes idle connections beyond keep.
  virtual void CloseIdle(int keep) = 0;
  // The server's figures; nothing for a file (SQLite).
  virtual std::optional<ServerStats> Stats() const { return std::nullopt; }
  // At the end of a hub's run, after its last statement: leaves the
  // database tidy, and says what it did ("database checkpointed").
  virtual base::Result<std::string> Close() = 0;
};

}  // namespace hub::store
