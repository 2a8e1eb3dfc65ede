/*
 * Runs fixed SQL on the caller's tx, with values bound to the ? marks, and passes a database error
 * on through base::Fail. The peer reads hand their text to Peer_List, Peer_Iterate or
 * Peer_GetWhere. Each peer SELECT names the same ten columns in the same order, so a change to one
 * belongs in the others too.
 */
#include "hub/api/db/written.h"

#include <chrono>

#include "hub/api/db/generated.h"

namespace db {

base::Result<void> Session_UpdateLastSeenAt(TX& tx, std::string_view id) {
  // The cast drops the fraction: 1700000000.9 seconds become 1700000000.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return Session_UpdateLastSeenAt(tx, id, now.count());
}

base::Result<void> Session_UpdateLastSeenAt(TX& tx, std::string_view id, int64_t now) {
  if (auto r = tx.Exec("UPDATE sessions SET LastSeenAt=? WHERE SessionID=?", {now, id}); !r) {
    return base::Fail(r.error());
  }
  return {};
}

base::Result<void> Session_SetSignedIn(TX& tx, std::string_view id) {
  if (auto r = tx.Exec("UPDATE sessions SET SignedIn=1 WHERE SessionID=?", {id}); !r) return base::Fail(r.error());
  return {};
}

base::Result<void> Session_SignOutAll(TX& tx) {
  if (auto r = tx.Exec("UPDATE sessions SET SignedIn=0 WHERE SignedIn=1"); !r) return base::Fail(r.error());
  return {};
}

namespace {

// Shared by Peer_ListAll and Peer_IterateAll, so that their filter and order cannot drift apart.
constexpr std::string_view kPeersOfNetwork =
    "SELECT NetworkID,PeerIP,Version,APIKey,Name,PublicIP,Port,Relay,PubKey,PubSignKey "
    "FROM peers WHERE NetworkID=? ORDER BY PeerIP ASC";

}  // namespace

base::Result<std::vector<Peer>> Peer_ListAll(TX& tx, int64_t networkID) {
  return Peer_List(tx, kPeersOfNetwork, {networkID});
}

Seq<Peer> Peer_IterateAll(TX& tx, int64_t networkID) { return Peer_Iterate(tx, kPeersOfNetwork, {networkID}); }

base::Result<std::vector<Peer>> Peer_ListEvery(TX& tx) {
  return Peer_List(tx,
                   "SELECT NetworkID,PeerIP,Version,APIKey,Name,PublicIP,Port,Relay,PubKey,PubSignKey "
                   "FROM peers ORDER BY NetworkID ASC, PeerIP ASC");
}

base::Result<Peer> Peer_GetByAPIKey(TX& tx, std::string_view apiKey) {
  return Peer_GetWhere(tx,
                       "SELECT NetworkID,PeerIP,Version,APIKey,Name,PublicIP,Port,Relay,PubKey,PubSignKey "
                       "FROM peers WHERE APIKey=?",
                       {apiKey});
}

base::Result<Counts> Counts_Get(TX& tx) {
  Counts c;
  // Without a FROM the outer SELECT yields one row even when the tables are empty, then with
  // zeros. Scan fills by position, so its arguments follow the subqueries' order. Of 5 peers, 2
  // with a PubKey, Peers is 5 and RegisteredPeers 2.
  auto ok = tx.QueryRow("SELECT (SELECT count(*) FROM sessions), (SELECT count(*) FROM networks), "
                        "(SELECT count(*) FROM peers), (SELECT count(*) FROM peers WHERE length(PubKey) > 0)",
                        {})
                .Scan(c.Sessions, c.Networks, c.Peers, c.RegisteredPeers);
  if (!ok) return base::Fail(ok.error());
  return c;
}

}  // namespace db
