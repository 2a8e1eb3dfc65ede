// The service object: the one door from the web application to the store.
//
// Service owns the store's backend and adds the rules that span records:
// session lifetime, sign-in, the admin password made at first start, new
// identifiers, tokens and versions, and the serialisation of a peer's edit
// and registration. Everything else forwards to the record functions of db.
//
// A session that is not signed in has no row: its ID vouches for itself
// (see sessionid.h), so a stranger's requests store nothing. A session is
// stored when it signs in; sign-out deletes the row and remembers the ID
// as signed out. Expired rows are deleted by the housekeeping thread
// (StartHousekeeping), which also keeps the write-ahead log small.
//
//   auto api = service::Service::New("/srv/hub/db.sqlite3");
//   if (!api) { base::StdLog().Print(api.error().text()); exit(1); }
//   auto session = (*api)->GetSession(cookie);
//
// Every method is safe to call from many threads and blocks on SQLite (and
// bcrypt for sign-in): call them from worker threads, never on an I/O
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hub/service/errors.h"
#include "hub/service/last_seen.h"
#include "hub/service/root_dir.h"
#include "hub/service/session_id.h"
#include "hub/service/view.h"
#include "hub/store/backend.h"
#include "hub/store/store.h"
#include "hub/wire/messages.h"
#include "hub/wire/state_writer.h"
#include "lib/sqliteutil/db.h"
#include "platform/base/fs.h"

namespace hub::service {

// The environment variable that names a PostgreSQL database for the store
// (NewOnPostgres); unset or empty: the SQLite file.
inline constexpr const char* kDatabaseURLEnv = "HUB_DATABASE_URL";

// Sessions not seen for longer than this are replaced by new ones.
inline constexpr int64_t kSessionExpirySeconds = 1814400;  // 21 days
// Sessions not seen for longer than this get LastSeenAt refreshed.
inline constexpr int64_t kSessionRefreshSeconds = 604800;  // 7 days
// Housekeeping deletes expired rows this many at a time, pausing between
// batches, so that no batch holds the write lock for long.
inline constexpr int64_t kSweepBatch = 500;
// How often housekeeping looks for expired rows.
inline constexpr std::chrono::seconds kSweepPeriod{600};
// How often it looks at the size of the write-ahead log (a stat call): a
// log that grows at 100 MB/s is emptied before it passes 30 MB.
inline constexpr std::chrono::milliseconds kLogCheckPeriod{100};
// How often at most housekeeping reads every seen peer's network again
// after outside writes.
inline constexpr std::chrono::seconds kOutsideLookPeriod{5};
// How often housekeeping writes the peers' new last-seen times to the
// store: each peer's at most this often, so a fetch never writes.
inline constexpr std::chrono::seconds kSeenWritePeriod{60};

// Every network and every peer: what moves with the hub to a new host.
struct Contents {
  std::vector<store::Network> networks;  // by NetworkID
  std::vector<store::Peer> peers;        // by NetworkID, then PeerIP
};

// How the peers' states were answered, for the metrics: read them at any
// time from any thread.
struct StateCounters {
  std::atomic<uint64_t> fromView{0};   // states and peers answered from memory
  std::atomic<uint64_t> fromStore{0};  // states and peers read from the store
  std::atomic<int64_t> watches{0};     // watched fetches held now
};

class Service {
 public:
  // Opens the database file at dbPath (with the WAL journal), applies the
  // migrations in one transaction, and makes sure the admin password
  // exists: on the first start it makes one and logs it once, as
  // "Setting password: ...", on base::StdLog().
  //
  // Before it upgrades a database on which migrations are recorded, it
  // copies the database as it was to dbPath + ".before-<first migration to
  // apply>" (mode 0600) and logs that name; a migration that fails then
  // leaves the database as it was and the copy beside it.
  static base::Result<std::unique_ptr<Service>> New(const std::string& dbPath,
                                                    uint64_t viewBytes = View::kDefaultBytes);
  // New with another migration tree, for tests of upgrades.
  static base::Result<std::unique_ptr<Service>> New(const std::string& dbPath, const base::FileTree& tree,
                                                    uint64_t viewBytes = View::kDefaultBytes);
  // The store on the PostgreSQL database that url names (a libpq connection
  // string or URI), which other hubs may share (store::PgBackend): its
  // migrations applied, and the admin password made by the first hub that
  // starts, as New does.
  static base::Result<std::unique_ptr<Service>> NewOnPostgres(const std::string& url,
                                                              uint64_t viewBytes = View::kDefaultBytes);
  // A service on an open backend, with the password made (as New).
  static base::Result<std::unique_ptr<Service>> Start(std::unique_ptr<store::Backend> backend,
                                                      uint64_t viewBytes = View::kDefaultBytes);
  // Stops the housekeeping thread, if it runs.
  ~Service();

  // Config row 1. A missing or unreadable row cannot happen after New: it
  // panics with the error.
  store::Config GetConfig();
  base::Result<void> UpdateConfig(const store::Config& c);
  // Stores a new generated admin password (a token, as at the first start)
  // and signs every session out, in one transaction; gives the password,
  // which is not logged.
  base::Result<std::string> ResetPassword();
  // Reads config row 1: whether the store answers a read, with the error
  // when it does not (where GetConfig would panic). For the health check.
  base::Result<void> ReadConfig();
  // How many sessions, networks, peers and registered peers are stored.
  base::Result<store::Counts> GetCounts();

  // The session with this ID, or a fresh one that is not signed in when the
  // ID is empty, unknown, unreadable or last seen more than 21 days ago.
  // A stored session last seen more than 7 days ago is refreshed to now.
  // An ID issued here within the last 21 days that has no row and did not
  // sign out is a session not signed in, with the same CSRF token as when
  // it was issued. Fresh sessions are not stored; the one error is that of
  // a store that cannot be reached now (IsUnavailable).
  base::Result<store::Session> GetSession(std::string_view sessionID);
  // Checks pwd against the admin password and stores a new session signed
  // in: a new ID, with its own CSRF token, in place of s, whose ID is not
  // signed in afterwards (a stored row of it is deleted and the ID recorded
  // as signed out, as at a sign-out). So an ID that someone else planted in
  // the browser before the sign-in is never signed in. Gives the new session, which the browser gets as its cookie.
  // ErrNotAuthorized for any failed check, with nothing stored; s itself is
  // not changed.
  base::Result<store::Session> SignInSession(const store::Session& s, std::string_view pwd);
  // Sign-out: deletes the session's row (ErrNoRows when there is none) and
  // records the ID as signed out, so that it is no session any more.
  base::Result<void> DeleteSession(std::string_view sessionID);
  // Deletes the rows of every session that can no longer be recognised
  // (not seen for 21 days; signed-out IDs issued more than 21 days ago), in
  // batches of kSweepBatch; gives how many rows went.
  base::Result<int64_t> DeleteExpiredSessions();

  // Stores c (a new password) and signs out every other session than
  // keepSessionID, in one transaction. The others keep their rows. The
  // session keepSessionID, when it is signed in, goes on under a new ID as
  // at a sign-in (its old ID signed out): the new session is given, nothing
  // when keepSessionID is no signed-in session (empty, for instance).
  base::Result<std::optional<store::Session>> ChangePassword(const store::Config& c, std::string_view keepSessionID);

  // Starts the housekeeping thread: every kLogCheckPeriod it empties the
  // write-ahead log once it has grown past sqliteutil::kJournalSizeLimit
  // (a TRUNCATE checkpoint, which completes under steady readers where
  // SQLite's own ones never reset the log), and every sweepEvery it runs
  // DeleteExpiredSessions, and every seenEvery WriteLastSeen
  // (Backend::Tidy for the database's own part). On a shared store it also
  // starts following the other hubs' writes (Backend::Follow): the view
  // drops each network another writer changed, and OnNetworkChange is
  // told. Failures are logged. Call once, after OnNetworkChange is set.
  void StartHousekeeping(std::chrono::milliseconds sweepEvery = kSweepPeriod,
                         std::chrono::milliseconds seenEvery = kSeenWritePeriod);
  // Stops it and waits for its thread, then writes the last-seen times
  // noted since its last round (a graceful stop loses none); at once, and
  // without writing, when it does not run.
  void StopHousekeeping();
  // Writes the last-seen times noted since they were last written to the
  // store (table last_seen), in one transaction on the change watch's
  // connection (it changes no state, so the view stays); a peer deleted
  // meanwhile gets no row. Gives how many were written. New reads the
  // stored ones, so that a restart keeps them.
  base::Result<size_t> WriteLastSeen();
  // One round of the log check (what the thread does every kLogCheckPeriod).
  void TidyLog();
  // One round of the look for outside writes (also every kLogCheckPeriod):
  // when another process committed, and at most every kOutsideLookPeriod,
  // the names and peers that GetOldestSeenByNetwork reports are read again.
  void LookForOutsideWrites();

  // Gives n a new NetworkID and inserts it (cleaned and checked); n keeps
  // the new ID and the cleaned name whatever the outcome.
  base::Result<void> CreateNetwork(store::Network& n);
  // Deletes n unless it has peers (ErrNetworkHasPeers then). The check and
  // the delete are one write transaction, so a peer created meanwhile is
  // never left without its network.
  base::Result<void> DeleteNetworkIfEmpty(const store::Network& n);
  // Deletes n and every peer of it, in one write transaction, when the
  // network still has the peers the caller showed: as many as peers, the
  // largest Version among them version (0 for none). A peer made, edited,
  // given a new key or deleted since then changes one or the other, and the
  // delete is refused with ErrNetworkChanged, nothing deleted. Gives the
  // peers deleted, by PeerIP.
  base::Result<std::vector<store::Peer>> DeleteNetworkWithPeers(const store::Network& n, size_t peers, int64_t version);
  base::Result<store::Network> GetNetwork(int64_t networkID);
  // Every network by Name in byte order.
  base::Result<std::vector<store::Network>> ListNetworks();

  // Inserts p as a new peer: a new Version and API key, empty keys.
  // NetworkID, PeerIP, Name, PublicIP, Port and Relay are the caller's.
  base::Result<void> CreateNewPeer(store::Peer& p);
  // CreateNewPeer for a network that must exist: the store's no-rows error
  // when it does not. The check and the insert are one write transaction,
  // so a network deleted meanwhile never gets the peer.
  base::Result<void> CreatePeerInNetwork(store::Peer& p);
  // Stores the keys a peer registers, with a new Version, on top of the
  // row as it is now (an edit made since the caller read the peer is
  // kept). ErrNoRows when the peer is gone. On success peer is the stored
  // row.
  base::Result<void> InitPeer(store::Peer& peer, const wire::PeerInitArgs& args);
  // Stores an edit of p (Name, PublicIP, Port, Relay) with a new Version;
  // the API key and the registered keys stay as stored.
  base::Result<void> UpdatePeer(store::Peer& p);
  // Gives the peer a new API key (made as CreateNewPeer makes one) and a
  // new Version; the other fields stay as stored, and the old key finds no
  // peer from the moment this returns. The stored row, or ErrNoRows when
  // the peer is gone.
  base::Result<store::Peer> RotatePeerKey(int64_t networkID, uint8_t peerIP);
  base::Result<void> DeletePeer(int64_t networkID, uint8_t peerIP);
  // The peers of a network by PeerIP ascending.
  base::Result<std::vector<store::Peer>> ListPeers(int64_t networkID);
  // The same peers one record at a time, for a walk that keeps none of them.
  store::Seq<store::Peer> IteratePeers(int64_t networkID);
  base::Result<store::Peer> GetPeer(int64_t networkID, uint8_t peerIP);
  // The peer with this API key, from the view when it holds it (the very
  // record the store would give now), else from the store.
  base::Result<store::Peer> GetPeerByAPIKey(std::string_view apiKey);

  // Every network by Name in byte order, each with how many peers it has,
  // counted by the store (no peer is read).
  base::Result<std::vector<store::NetworkPeers>> ListNetworksWithPeers();

  // Every network and peer, read in one transaction.
  base::Result<Contents> GetContents();
  // The same records, handed one at a time to network (every network by
  // NetworkID) and then to peer (every peer by NetworkID and PeerIP), read
  // in one transaction, so that no list of them is made: an export of any
  // size. A failure of either ends the walk and is its result.
  base::Result<void> WalkContents(const std::function<base::Result<void>(const store::Network&)>& network,
                                  const std::function<base::Result<void>(const store::Peer&)>& peer);

  // What an import (ImportContents) hands its records to, one at a time.
  // Each is cleaned, checked and inserted as the console's inserts are,
  // and checked as the hub makes its own: a NetworkID and Version from 1 to
  // idgen::Latest() (ErrInvalidID), an API key of NewToken's form
  // (ErrInvalidAPIKey), a peer's network inserted before it
  // (ErrNoSuchNetwork). Identifiers, versions and API keys are kept as
  // given, so that peers go on with their keys.
  class ContentsSink {
   public:
    virtual base::Result<void> Network(store::Network& n) = 0;
    virtual base::Result<void> Peer(store::Peer& p) = 0;

   protected:
    ~ContentsSink() = default;
  };
  // Runs fill with a sink inside one write transaction, into a store that
  // holds no network and no peer (ErrNotEmpty otherwise): what fill handed
  // over is committed when it succeeds, and nothing when it or a record
  // fails (its error is the result). Identifiers made here afterwards count
  // on from the largest imported.
  base::Result<void> ImportContents(const std::function<base::Result<void>(ContentsSink&)>& fill);
  // ImportContents of c, whose records keep what cleaning made of them.
  base::Result<void> InsertContents(Contents& c);

  // Writes the 256 state slots of a network from its stored peers: each
  // registered one (a non-empty PubKey) into the slot of its PeerIP, as it
  // is read, so that no list of records is made on the way.
  base::Result<void> WriteNetworkState(int64_t networkID, wire::StateWriter& slots);
  // The state a fetch answers for the network: from the view when it holds
  // it, else read from the store now (and kept).
  base::Result<std::shared_ptr<const State>> GetNetworkState(int64_t networkID);

  // Where the peer with this API key is, and its network's state, from the
  // view alone, without waiting for SQLite (for an I/O thread): nothing when
  // the view does not hold both now, and the caller asks the methods above.
  struct Fetch {
    int64_t networkID = 0;
    uint8_t peerIP = 0;
    std::shared_ptr<const State> state;
  };
  std::optional<Fetch> FetchFromView(std::string_view apiKey);
  // The data version of the store as the view sees it (View::Check): a
  // value that moved means that another connection or process committed,
  // and any state may have changed. The writes of this service leave it
  // as it is (they tell OnNetworkChange instead). Never waits.
  std::optional<int64_t> GetStateVersion();
  // fn runs after every write of this service that may change a state (on
  // the writing thread; it must not block). Set once, before serving.
  void OnStateChange(std::function<void()> fn) { onStateChange_ = std::move(fn); }
  // The same with the network whose state the write may have changed.
  void OnNetworkChange(std::function<void(int64_t networkID)> fn) { onNetworkChange_ = std::move(fn); }
  // What the view holds, and its bound.
  View::Stats GetViewStats() const { return view_ ? view_->stats() : View::Stats{}; }
  // The view holds at most bytes from now on (HUB_VIEW_BYTES).
  void SetViewLimit(uint64_t bytes) {
    if (view_) view_->SetLimit(bytes);
  }

  // Notes an authenticated request of the peer now, in memory (never
  // waits for the store: called on the I/O threads); WriteLastSeen stores it.
  void NotePeerSeen(int64_t networkID, uint8_t peerIP);
  // Unix seconds of the peer's last authenticated request as noted since
  // the start or stored before, or nullopt when it made none.
  std::optional<int64_t> GetPeerLastSeen(int64_t networkID, uint8_t peerIP) const;
  // Each network with a peer seen since the start, by Name, with the Unix
  // second of the last request of its peer seen longest ago: from memory
  // (the peers' times, and the networks' names read once and kept as the
  // hub writes them), made at most once a second and shared meanwhile.
  // After another process changed the store, housekeeping reads the names
  // again and forgets the times of peers no longer there.
  struct NetworkSeen {
    int64_t networkID = 0;
    std::string name;
    int64_t oldest = 0;
  };
  std::shared_ptr<const std::vector<NetworkSeen>> GetOldestSeenByNetwork();

  const StateCounters& GetStateCounters() const { return counters_; }
  StateCounters& GetStateCounters() { return counters_; }

  // The store's backend.
  store::Backend& backend() { return *backend_; }
  // The SQLite database handle, for tests and benchmarks: a store on
  // SQLite only (it panics otherwise).
  sqliteutil::DB& database();

  // A service on the backend. The view, which holds at most viewBytes,
  // follows the backend's feed; without one every answer is read from the
  // store.
  explicit Service(std::unique_ptr<store::Backend> backend, uint64_t viewBytes = View::kDefaultBytes);
  // A service on an SQLite handle (store::SqliteBackend), whose change
  // watch's connection runs this service's own writes.
  explicit Service(std::unique_ptr<sqliteutil::DB> db, uint64_t viewBytes = View::kDefaultBytes);

 private:
  // Reads, a statement at a time.
  store::TX& reads() { return backend_->Reads(); }
  // Where the writes go that can never change a state or a peer (sessions,
  // the admin password): they then leave the view as it is.
  store::TX& quiet() { return backend_->Quiet(); }
  using TxFn = store::TxFn;
  // fn in one write transaction (Backend::StateTx) that may change the
  // state of the network and the peer at peerIP in it, with the view told
  // first (View::Writing), and the watchers told after (OnStateChange,
  // OnNetworkChange). A write here is never taken for another
  // connection's.
  base::Result<void> stateWrite(int64_t networkID, std::optional<uint8_t> peerIP, const TxFn& fn);
  // The same for a write that may change the peers at places.
  base::Result<void> stateWrite(int64_t networkID, std::span<const Place> places, const TxFn& fn);

  base::Result<void> ensurePassword();
  base::Result<void> ensureSessionKey();
  store::Session createPubSession();
  // Stores a new session signed in on tx, in place of the session id
  // (signed out there).
  base::Result<store::Session> renewSession(store::TX& tx, std::string_view id);
  void housekeep(std::chrono::milliseconds sweepEvery, std::chrono::milliseconds seenEvery);
  // Reads the stored last-seen times into lastSeen_ (at the start).
  base::Result<void> loadLastSeen();
  // Gives p what a new peer starts with: a Version, an API key, empty keys.
  base::Result<void> prepareNewPeer(store::Peer& p);
  // Reads the peer's row, lets change edit it (a failure of change is the
  // result), and writes it back whole with a new Version: one write
  // transaction. The stored row on success.
  base::Result<store::Peer> rewritePeer(int64_t networkID, uint8_t peerIP,
                                        const std::function<base::Result<void>(store::Peer&)>& change);

  std::unique_ptr<store::Backend> backend_;
  std::unique_ptr<SessionMint> mint_;  // set by New
  std::unique_ptr<View> view_;         // null: no view
  StateCounters counters_;
  std::function<void()> onStateChange_;
  std::function<void(int64_t)> onNetworkChange_;
  LastSeen lastSeen_;
  // Held by WriteLastSeen and by the deletes of peers, with what they
  // forget: a time read before a peer was deleted is never written for a
  // peer made later at its place.
  std::mutex seenWriteMu_;
  // The networks' names for GetOldestSeenByNetwork: read once, then kept as
  // this service writes networks, and read again after outside writes.
  std::mutex namesMu_;  // guards names_
  std::optional<std::unordered_map<int64_t, std::string>> names_;
  std::mutex oldestMu_;  // guards oldest_ and oldestAt_
  std::shared_ptr<const std::vector<NetworkSeen>> oldest_;
  std::chrono::steady_clock::time_point oldestAt_;
  // What housekeeping saw of outside writes (View::Stats::drops), and when it
  // may next read the names and the peers again.
  uint64_t outsideSeen_ = 0;
  std::chrono::steady_clock::time_point nextOutsideLook_;
  const uint64_t serial_;  // this Service among those of the process, for what threads remember of it

  std::mutex housekeeping_mu_;  // guards stopping_
  std::condition_variable housekeeping_cv_;
  bool stopping_ = false;
  std::thread housekeeper_;
};

}  // namespace hub::service
