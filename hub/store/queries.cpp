/*
 * Each function sends one statement on the TX it is given and begins no transaction, so the caller
 * decides what it is atomic with. Values travel as arguments in the order of the "?" marks. Writes
 * that report a count take it through changed, and the list functions with their own loop read to
 * the end and then ask for the error. The peer lists share their texts with the iterating forms,
 * so both give the same rows in the same order.
 */
#include "hub/store/queries.h"

#include <chrono>

#include "hub/store/rows.h"

namespace hub::store {

base::Result<void> UpdateSessionLastSeenAt(TX& tx, std::string_view id) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return UpdateSessionLastSeenAt(tx, id, now.count());
}

base::Result<void> UpdateSessionLastSeenAt(TX& tx, std::string_view id, int64_t now) {
  if (auto r = tx.Exec("UPDATE sessions SET LastSeenAt=? WHERE SessionID=?", {now, id}); !r) {
    return base::Fail(r.error());
  }
  return {};
}

base::Result<void> SetSessionSignedIn(TX& tx, std::string_view id) {
  if (auto r = tx.Exec("UPDATE sessions SET SignedIn=TRUE WHERE SessionID=?", {id}); !r) return base::Fail(r.error());
  return {};
}

namespace {

// How many rows a statement changed, or its error.
base::Result<int64_t> changed(const base::Result<sqlcore::ExecResult>& r) {
  // Takes the result itself, so a caller can wrap its tx.Exec directly and an error passes
  // through.
  if (!r) return base::Fail(r.error());
  return r->rows_affected;
}

}  // namespace

// s.SignedIn is not read: both paths write TRUE, so a session passed with false is stored signed
// in too. Being one statement, it leaves no gap between looking for the row and inserting it.
base::Result<void> InsertSignedInSession(TX& tx, const Session& s) {
  auto r = tx.Exec(
      "INSERT INTO sessions(SessionID,CSRF,SignedIn,CreatedAt,LastSeenAt) VALUES(?,?,TRUE,?,?) "
      "ON CONFLICT(SessionID) DO UPDATE SET SignedIn=TRUE",
      {s.SessionID, s.CSRF, s.CreatedAt, s.LastSeenAt});
  if (!r) return base::Fail(r.error());
  return {};
}

// The test on SignedIn leaves sessions already signed out untouched, which makes the row count the
// number really signed out. An id that matches no session signs out every one.
base::Result<int64_t> SignOutSessionsBut(TX& tx, std::string_view id) {
  return changed(tx.Exec("UPDATE sessions SET SignedIn=FALSE WHERE SignedIn=TRUE AND SessionID<>?", {id}));
}

// The inner SELECT picks the oldest rows, as PostgreSQL's DELETE has no LIMIT. The bound is
// strict: with times 10, 20 and 30, before 30 and limit 1 deletes the row of 10 and gives 1; a
// second call deletes 20, a third nothing. A count below limit means none older was left.
base::Result<int64_t> DeleteSessionsSeenBefore(TX& tx, int64_t before, int64_t limit) {
  return changed(
      tx.Exec("DELETE FROM sessions WHERE SessionID IN "
              "(SELECT SessionID FROM sessions WHERE LastSeenAt<? ORDER BY LastSeenAt LIMIT ?)",
              {before, limit}));
}

// A missing row is an error, while a row whose Key is NULL gives an empty string.
base::Result<std::string> GetSessionKey(TX& tx) {
  Bytes key;
  if (auto r = tx.QueryRow("SELECT Key FROM session_keys WHERE KeyID=1").Scan(key); !r) return base::Fail(r.error());
  return std::move(key).value_or("");
}

// Writes the row GetSessionKey reads. With no ON CONFLICT, a key already stored is not replaced.
base::Result<void> InsertSessionKey(TX& tx, std::string_view key) {
  if (auto r = tx.Exec("INSERT INTO session_keys(KeyID,Key) VALUES(1,?)", {Bytes(std::string(key))}); !r) {
    return base::Fail(r.error());
  }
  return {};
}

// Signing out twice succeeds and keeps the first IssuedAt: recorded at 100 and again at 200, it
// stays 100 and goes once before passes 100.
base::Result<void> InsertSignedOut(TX& tx, std::string_view id, int64_t issuedAt) {
  auto r = tx.Exec("INSERT INTO signed_out(SessionID,IssuedAt) VALUES(?,?) ON CONFLICT(SessionID) DO NOTHING",
                   {id, issuedAt});
  if (!r) return base::Fail(r.error());
  return {};
}

// count(*) gives a row even when nothing matches, so an unknown id is a plain false and an error
// here is a real failure, not a "no".
base::Result<bool> IsSignedOut(TX& tx, std::string_view id) {
  int64_t n = 0;
  if (auto r = tx.QueryRow("SELECT count(*) FROM signed_out WHERE SessionID=?", {id}).Scan(n); !r) {
    return base::Fail(r.error());
  }
  return n > 0;
}

// Picks its rows as DeleteSessionsSeenBefore does, so one issued exactly at before stays.
base::Result<int64_t> DeleteSignedOutIssuedBefore(TX& tx, int64_t before, int64_t limit) {
  return changed(
      tx.Exec("DELETE FROM signed_out WHERE SessionID IN "
              "(SELECT SessionID FROM signed_out WHERE IssuedAt<? ORDER BY IssuedAt LIMIT ?)",
              {before, limit}));
}

namespace {

constexpr std::string_view kPeersOfNetwork =
    "SELECT NetworkID,PeerIP,Version,APIKey,Name,PublicIP,Port,Relay,PubKey,PubSignKey "
    "FROM peers WHERE NetworkID=? ORDER BY PeerIP ASC";

}  // namespace

// The columns stand in the same order here, in kEveryPeer and in GetPeerByAPIKey, all read into a
// Peer; change the three together.
base::Result<std::vector<Peer>> ListPeersOfNetwork(TX& tx, int64_t networkID) {
  return ListPeers(tx, kPeersOfNetwork, {networkID});
}

Seq<Peer> IteratePeersOfNetwork(TX& tx, int64_t networkID) { return IteratePeers(tx, kPeersOfNetwork, {networkID}); }

namespace {

constexpr std::string_view kEveryPeer =
    "SELECT NetworkID,PeerIP,Version,APIKey,Name,PublicIP,Port,Relay,PubKey,PubSignKey "
    "FROM peers ORDER BY NetworkID ASC, PeerIP ASC";

}  // namespace

base::Result<std::vector<Peer>> ListEveryPeer(TX& tx) { return ListPeers(tx, kEveryPeer); }

Seq<Peer> IterateEveryPeer(TX& tx) { return IteratePeers(tx, kEveryPeer); }

// The count is a subquery, so a network without peers is listed with 0; an inner join would drop
// it.
base::Result<std::vector<NetworkPeers>> ListNetworksWithPeers(TX& tx) {
  auto rows = tx.Query(
      "SELECT n.NetworkID, n.Name, n.Network, (SELECT count(*) FROM peers p WHERE p.NetworkID = n.NetworkID) "
      "FROM networks n ORDER BY n.Name ASC");
  if (!rows) return base::Fail(rows.error());
  std::vector<NetworkPeers> out;
  while (rows->Next()) {
    NetworkPeers n;
    if (auto r = rows->Scan(n.network.NetworkID, n.network.Name, n.network.Network, n.Peers); !r) {
      return base::Fail(r.error());
    }
    out.push_back(std::move(n));
  }
  // Next gives false at the end and on failure alike. Without this test a broken read would pass
  // for a short list.
  if (rows->Err()) return base::Fail(rows->Err());
  return out;
}

base::Result<Peer> GetPeerByAPIKey(TX& tx, std::string_view apiKey) {
  return GetPeerWhere(tx,
                      "SELECT NetworkID,PeerIP,Version,APIKey,Name,PublicIP,Port,Relay,PubKey,PubSignKey "
                      "FROM peers WHERE APIKey=?",
                      {apiKey});
}

base::Result<Counts> GetCounts(TX& tx) {
  Counts c;
  auto ok = tx.QueryRow("SELECT Sessions, Networks, Peers, Registered FROM tallies WHERE TallyID = 1", {})
                .Scan(c.Sessions, c.Networks, c.Peers, c.RegisteredPeers);
  if (!ok) return base::Fail(ok.error());
  return c;
}

// No ORDER BY: callers must not rely on the order of the rows.
base::Result<std::vector<Seen>> ListLastSeen(TX& tx) {
  auto rows = tx.Query("SELECT NetworkID, PeerIP, SeenAt FROM last_seen");
  if (!rows) return base::Fail(rows.error());
  std::vector<Seen> out;
  while (rows->Next()) {
    Seen s;
    if (auto r = rows->Scan(s.NetworkID, s.PeerIP, s.SeenAt); !r) return base::Fail(r.error());
    out.push_back(s);
  }
  if (rows->Err()) return base::Fail(rows->Err());
  return out;
}

// When the peer is gone the SELECT yields no row, so nothing is written and the call still
// succeeds. With 100 stored, a time of 90 leaves 100 and 110 replaces it. The network and address
// are passed twice because each mark takes its own argument.
base::Result<void> PutLastSeen(TX& tx, const Seen& seen) {
  // The WHERE of the SELECT is needed for the parser too: it tells the
  // upsert's ON CONFLICT from a join's ON.
  auto done = tx.Exec(
      "INSERT INTO last_seen(NetworkID, PeerIP, SeenAt) SELECT ?, ?, ? "
      "WHERE EXISTS (SELECT 1 FROM peers WHERE NetworkID = ? AND PeerIP = ?) "
      "ON CONFLICT(NetworkID, PeerIP) DO UPDATE SET SeenAt = max(last_seen.SeenAt, excluded.SeenAt)",
      {seen.NetworkID, seen.PeerIP, seen.SeenAt, seen.NetworkID, seen.PeerIP});
  if (!done) return base::Fail(done.error());
  return {};
}

// The outer max picks the greater of two values, the inner one is the aggregate. Over no networks
// the aggregate is NULL, which ifnull turns into 0 so that it cannot hide MaxVersion: 30 and no
// networks gives 30.
base::Result<int64_t> GetLargestID(TX& tx) {
  int64_t last = 0;
  auto ok = tx.QueryRow(
                  "SELECT max(MaxVersion, ifnull((SELECT max(NetworkID) FROM networks), 0)) FROM tallies "
                  "WHERE TallyID = 1",
                  {})
                .Scan(last);
  if (!ok) return base::Fail(ok.error());
  return last;
}

}  // namespace hub::store
