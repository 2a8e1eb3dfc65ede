/*
 * Runs the SQL statements behind the record functions and turns what the database answers into a
 * result, a list or a sequence. A write binds the record's fields in the order of the
 * placeholders, then passes the outcome through done or oneRow; a read scans the selected columns
 * by position into a fresh record. Column lists, bound values and scan targets must therefore
 * change together, since nothing but their order ties them to each other. No state is kept between
 * calls: the work goes through the caller's TX, so grouping several calls into one unit is up to
 * the caller.
 */
#include "hub/store/rows.h"

#include "hub/store/checks.h"

namespace hub::store {
namespace {

// Wraps the braced arguments by pointer and length. The array behind an initializer list lasts
// only for the caller's full expression, so the result is for use within that call and not for
// keeping.
Args span(std::initializer_list<Arg> args) { return Args(args.begin(), args.size()); }

// For inserts: a plain INSERT of one row of VALUES either adds it or fails, so the row count is
// not looked at.
base::Result<void> done(const base::Result<sqlcore::ExecResult>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

// The row-count rule of updates and deletes.
base::Result<void> oneRow(const base::Result<sqlcore::ExecResult>& r, const char* many) {
  // The error comes first because a failed statement has no row count to read.
  if (!r) return base::Fail(r.error());
  if (r->rows_affected == 0) return base::Fail(ErrNoRows);
  // With a count of 1 the check falls through to success; with 2 it ends here. The statement has
  // already run by then, so the panic itself does not undo the change.
  if (r->rows_affected > 1) base::Panic(many);
  return {};
}

// The tests compare these panic texts word for word.
constexpr const char* kManyUpdated = "multiple rows updated";
constexpr const char* kManyDeleted = "multiple rows deleted";

// Callers hand the record over with std::move, so T is the plain record type; a named record
// passed without it would make T a reference. When the scan failed, the record, perhaps partly
// filled, is dropped and only the error goes on.
template <typename T>
base::Result<T> got(const base::Result<void>& r, T&& record) {
  if (!r) return base::Fail(r.error());
  return std::forward<T>(record);
}

// Has the signature of Seq's ScanFn, so that the same function serves both the sequence and the
// list.
base::Result<void> scanNetwork(sqlcore::Rows& rows, Network& n) { return rows.Scan(n.NetworkID, n.Name, n.Network); }

// The targets follow the column order that callers of the peer queries must select. Every field is
// a target, which matters because Seq scans each row over the record of the one before.
base::Result<void> scanPeer(sqlcore::Rows& rows, Peer& p) {
  return rows.Scan(p.NetworkID, p.PeerIP, p.Version, p.APIKey, p.Name, p.PublicIP, p.Port, p.Relay, p.PubKey,
                   p.PubSignKey);
}

// Every row of a query as a record, each scanned in its place in the list,
// which starts with room for expect records.
template <typename T>
base::Result<std::vector<T>> list(base::Result<sqlcore::Rows> rows, base::Result<void> (*scan)(sqlcore::Rows&, T&),
                                  size_t expect) {
  // The cursor was passed by value, so it belongs to this function and goes away on every return,
  // the early ones too.
  if (!rows) return base::Fail(rows.error());
  std::vector<T> out;
  out.reserve(expect);
  while (rows->Next()) {
    // The record is added before it is scanned. When the scan fails the whole list is discarded,
    // so a half-read record never reaches the caller.
    if (auto r = scan(*rows, out.emplace_back()); !r) return base::Fail(r.error());
  }
  // Next gives false both at the end and when the cursor fails; without this check a list cut
  // short would pass for a complete one.
  if (rows->Err()) return base::Fail(rows->Err());
  return out;
}

}  // namespace

base::Result<void> InsertConfig(TX& tx, const Config& c) {
  return done(tx.Exec("INSERT INTO config(ConfigID,Password) VALUES(?,?)", {c.ConfigID, c.Password}));
}

base::Result<void> UpdateConfig(TX& tx, const Config& c) {
  // Password is bound first because SET comes before WHERE in the statement.
  return oneRow(tx.Exec("UPDATE config SET Password=? WHERE ConfigID=?", {c.Password, c.ConfigID}), kManyUpdated);
}

base::Result<Config> GetConfig(TX& tx, int64_t ConfigID) {
  Config c;
  auto r =
      tx.QueryRow("SELECT ConfigID,Password FROM config WHERE ConfigID=?", {ConfigID}).Scan(c.ConfigID, c.Password);
  // The scan finished in the statement above, so the record is complete before it is moved out.
  return got(r, std::move(c));
}

base::Result<void> InsertSession(TX& tx, const Session& s) {
  return done(tx.Exec("INSERT INTO sessions(SessionID,CSRF,SignedIn,CreatedAt,LastSeenAt) VALUES(?,?,?,?,?)",
                      {s.SessionID, s.CSRF, s.SignedIn, s.CreatedAt, s.LastSeenAt}));
}

base::Result<void> DeleteSession(TX& tx, std::string_view SessionID) {
  return oneRow(tx.Exec("DELETE FROM sessions WHERE SessionID=?", {SessionID}), kManyDeleted);
}

base::Result<Session> GetSession(TX& tx, std::string_view SessionID) {
  Session s;
  auto r = tx.QueryRow("SELECT SessionID,CSRF,SignedIn,CreatedAt,LastSeenAt FROM sessions WHERE SessionID=?",
                       {SessionID})
               .Scan(s.SessionID, s.CSRF, s.SignedIn, s.CreatedAt, s.LastSeenAt);
  return got(r, std::move(s));
}

base::Result<void> InsertNetwork(TX& tx, Network& n) {
  // Cleaning goes before checking, so that the check and the statement see the same values: \"
  // lab1 \" is checked and stored as \"lab1\".
  SanitizeNetwork(n);
  if (auto ok = ValidateNetwork(n); !ok) return ok;
  return done(tx.Exec("INSERT INTO networks(NetworkID,Name,Network) VALUES(?,?,?)", {n.NetworkID, n.Name, n.Network}));
}

base::Result<void> DeleteNetwork(TX& tx, int64_t NetworkID) {
  return oneRow(tx.Exec("DELETE FROM networks WHERE NetworkID=?", {NetworkID}), kManyDeleted);
}

base::Result<Network> GetNetwork(TX& tx, int64_t NetworkID) {
  Network n;
  auto r = tx.QueryRow("SELECT NetworkID,Name,Network FROM networks WHERE NetworkID=?", {NetworkID})
               .Scan(n.NetworkID, n.Name, n.Network);
  return got(r, std::move(n));
}

Seq<Network> IterateNetworks(TX& tx, std::string_view query, Args args) {
  // A failed query is not reported here; the sequence carries the error as its item, so the caller
  // meets it inside the loop.
  return Seq<Network>(tx.Query(query, args), scanNetwork);
}

Seq<Network> IterateNetworks(TX& tx, std::string_view query, std::initializer_list<Arg> args) {
  return IterateNetworks(tx, query, span(args));
}

base::Result<std::vector<Network>> ListNetworks(TX& tx, std::string_view query, Args args) {
  return list<Network>(tx.Query(query, args), scanNetwork, 0);
}

base::Result<std::vector<Network>> ListNetworks(TX& tx, std::string_view query, std::initializer_list<Arg> args) {
  return ListNetworks(tx, query, span(args));
}

base::Result<void> InsertPeer(TX& tx, Peer& p) {
  SanitizePeer(p);
  if (auto ok = ValidatePeer(p); !ok) return ok;
  return done(tx.Exec(
      "INSERT INTO peers(NetworkID,PeerIP,Version,APIKey,Name,PublicIP,Port,Relay,PubKey,PubSignKey) "
      "VALUES(?,?,?,?,?,?,?,?,?,?)",
      {p.NetworkID, p.PeerIP, p.Version, p.APIKey, p.Name, p.PublicIP, p.Port, p.Relay, p.PubKey, p.PubSignKey}));
}

// The key columns appear only in the WHERE clause, so an update cannot move a peer to another
// place. PubKey and PubSignKey are not bound and may be absent in the record.
base::Result<void> UpdatePeer(TX& tx, Peer& p) {
  SanitizePeer(p);
  if (auto ok = ValidatePeer(p); !ok) return ok;
  return oneRow(tx.Exec("UPDATE peers SET Version=?,Name=?,PublicIP=?,Port=?,Relay=? WHERE NetworkID=? AND PeerIP=?",
                        {p.Version, p.Name, p.PublicIP, p.Port, p.Relay, p.NetworkID, p.PeerIP}),
                kManyUpdated);
}

// Here the registered keys are bound as well, so an absent one reaches the database as NULL and
// the update is refused.
base::Result<void> UpdatePeerFull(TX& tx, Peer& p) {
  SanitizePeer(p);
  if (auto ok = ValidatePeer(p); !ok) return ok;
  return oneRow(tx.Exec("UPDATE peers SET Version=?,APIKey=?,Name=?,PublicIP=?,Port=?,Relay=?,PubKey=?,PubSignKey=? "
                        "WHERE NetworkID=? AND PeerIP=?",
                        {p.Version, p.APIKey, p.Name, p.PublicIP, p.Port, p.Relay, p.PubKey, p.PubSignKey, p.NetworkID,
                         p.PeerIP}),
                kManyUpdated);
}

base::Result<void> DeletePeer(TX& tx, int64_t NetworkID, uint8_t PeerIP) {
  return oneRow(tx.Exec("DELETE FROM peers WHERE NetworkID=? AND PeerIP=?", {NetworkID, PeerIP}), kManyDeleted);
}

base::Result<Peer> GetPeer(TX& tx, int64_t NetworkID, uint8_t PeerIP) {
  // The select list has to keep the order in which GetPeerWhere scans.
  return GetPeerWhere(tx,
                      "SELECT NetworkID,PeerIP,Version,APIKey,Name,PublicIP,Port,Relay,PubKey,PubSignKey "
                      "FROM peers WHERE NetworkID=? AND PeerIP=?",
                      {NetworkID, PeerIP});
}

base::Result<Peer> GetPeerWhere(TX& tx, std::string_view query, Args args) {
  Peer p;
  auto r = tx.QueryRow(query, args)
               .Scan(p.NetworkID, p.PeerIP, p.Version, p.APIKey, p.Name, p.PublicIP, p.Port, p.Relay, p.PubKey,
                     p.PubSignKey);
  return got(r, std::move(p));
}

base::Result<Peer> GetPeerWhere(TX& tx, std::string_view query, std::initializer_list<Arg> args) {
  return GetPeerWhere(tx, query, span(args));
}

Seq<Peer> IteratePeers(TX& tx, std::string_view query, Args args) { return Seq<Peer>(tx.Query(query, args), scanPeer); }

Seq<Peer> IteratePeers(TX& tx, std::string_view query, std::initializer_list<Arg> args) {
  return IteratePeers(tx, query, span(args));
}

base::Result<std::vector<Peer>> ListPeers(TX& tx, std::string_view query, Args args) {
  // Room for a whole network's peers (one per final address byte), so that
  // listing one does not grow the list step by step.
  return list<Peer>(tx.Query(query, args), scanPeer, 256);
}

base::Result<std::vector<Peer>> ListPeers(TX& tx, std::string_view query, std::initializer_list<Arg> args) {
  return ListPeers(tx, query, span(args));
}

}  // namespace hub::store
