/*
 * Keeps the hub's data: New opens and migrates the database and makes sure a password and a
 * session key exist, which the session methods rely on. Changes to single networks and peers pass
 * through stateWrite, which announces them to the in-memory view and calls the change callbacks.
 * Peer lookups by API key and network states are answered from the view when it can vouch for
 * itself, else from the store, whose answer is then offered to the view. A housekeeping thread
 * shortens the log, looks for outside writes and deletes expired sessions.
 */
#include "hub/api/api.h"

#include <array>
#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "hub/api/time.h"
#include "lib/idgen/idgen.h"
#include "lib/sqliteutil/backup.h"
#include "lib/sqliteutil/migrate.h"
#include "platform/base/bcrypt.h"
#include "platform/base/log.h"
#include "platform/base/random.h"

namespace api {

// Works on the text alone and touches no disk: "/srv/hub" and "../x.db" give "/srv/x.db". An
// absolute name replaces rootDir, as the path operator / does.
std::string RootFile(std::string_view rootDir, std::string_view name) {
  return (std::filesystem::path(rootDir) / name).lexically_normal().string();
}

base::Result<std::unique_ptr<API>> API::New(const std::string& dbPath, uint64_t viewBytes) {
  return New(dbPath, hub::store::migrations, viewBytes);
}

// The order matters: the schema is migrated before anything is read from it, the identifier
// generator is moved forward before the API exists, and the password and key are stored last. A
// failure at any step returns its error and no API.
base::Result<std::unique_ptr<API>> API::New(const std::string& dbPath, const base::FileTree& tree,
                                            uint64_t viewBytes) {
  auto db = sqliteutil::DB::Open(dbPath + "?_journal=WAL");
  if (!db) return base::Fail(db.error());
  // Handed to Migrate to copy the database next to the original: for dbPath "hub.db" and migration
  // "x" the copy is "hub.db.before-x". A failed copy is returned as an error that names the
  // migration.
  auto snapshot = [&](std::string_view migration) -> base::Result<void> {
    std::string copy = fmt::format("{}.before-{}", dbPath, migration);
    if (auto ok = sqliteutil::Backup(**db, copy); !ok) {
      return base::Fail(base::Wrap(fmt::format("Failed to copy the database before migration {}: {}", migration,
                                               ok.error().text()),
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
  auto last = hub::store::ID_Largest(**db);
  if (!last) return base::Fail(last.error());
  idgen::Seen(*last);
  auto a = std::make_unique<API>(std::move(*db), viewBytes);
  if (auto ok = a->ensurePassword(); !ok) return base::Fail(ok.error());
  if (auto ok = a->ensureSessionKey(); !ok) return base::Fail(ok.error());
  return a;
}

// The thread uses this object's members, so it has to be joined before they are destroyed;
// destroying a joinable std::thread would also end the process.
API::~API() { StopHousekeeping(); }

// Does nothing if no thread was started or it has been joined already, so an explicit call
// followed by the destructor works.
void API::StopHousekeeping() {
  if (!housekeeper_.joinable()) return;
  {
    // Set under the mutex, so the change cannot fall between the housekeeper's test of stopping_
    // and its sleep, where the notification would be missed.
    std::lock_guard guard(housekeeping_mu_);
    stopping_ = true;
  }
  housekeeping_cv_.notify_all();
  housekeeper_.join();
}

// Loads the stored key, or makes one on the first start. Because the key is stored, session IDs
// handed out before a restart are still recognised after it.
base::Result<void> API::ensureSessionKey() {
  auto key = hub::store::SessionKey_Get(*db_);
  if (!key && key.error() == hub::store::ErrNoRows) {
    // Two first starts at once: the one that loses the insert reads the
    // winner's key.
    (void)hub::store::SessionKey_Insert(*db_, base::RandomBytes(SessionMint::kKeySize));
    key = hub::store::SessionKey_Get(*db_);
  }
  // The second read decides, which is why the insert's own result is ignored: if the insert failed
  // and nobody else stored a key, the error shows here.
  if (!key) return base::Fail(key.error());
  mint_ = std::make_unique<SessionMint>(std::move(*key));
  return {};
}

namespace {

// Numbers the API objects of this process from 1. Peer_Seen uses the number to tell them apart,
// and 0 marks a slot that was never written.
std::atomic<uint64_t> apiSerials{0};

}  // namespace

// Without a change watch both changes_ and view_ stay null and the API still works; code that uses
// either has to test for null first.
API::API(std::unique_ptr<sqliteutil::DB> db, uint64_t viewBytes) : db_(std::move(db)), serial_(++apiSerials) {
  auto changes = sqliteutil::Changes::Open(*db_);
  if (!changes) {
    base::StdLog().Printf("Failed to open the change watch, answering every peer from the store: {}",
                          changes.error().text());
    return;
  }
  changes_ = std::move(*changes);
  view_ = std::make_unique<View>(*changes_, viewBytes);
}

// Makes a password only when the config row is absent. Any other read error is returned, so a
// passing failure does not lead to a new password.
base::Result<void> API::ensurePassword() {
  auto c = hub::store::Config_Get(*db_, 1);
  if (c) return {};
  if (c.error() != hub::store::ErrNoRows) return base::Fail(c.error());
  std::string pwd = idgen::NewToken();
  base::StdLog().Printf("Setting password: {}", pwd);
  auto hash = base::BcryptHash(pwd, base::kBcryptDefaultCost);
  if (!hash) return base::Fail(hash.error());
  return hub::store::Config_Insert(quiet(), hub::store::Config{1, std::move(*hash)});
}

// Panics instead of returning an error, since New has made sure that row 1 exists. Config_Read
// does the same read for callers that want the failure back.
hub::store::Config API::Config_Get() {
  auto c = hub::store::Config_Get(*db_, 1);
  if (!c) base::Panic(c.error().text());
  return std::move(*c);
}

base::Result<void> API::Config_Update(const hub::store::Config& c) { return hub::store::Config_Update(quiet(), c); }

// Returns the new password in plain text, as the store receives only its hash.
base::Result<std::string> API::Config_ResetPassword() {
  std::string pwd = idgen::NewToken();
  auto hash = base::BcryptHash(pwd, base::kBcryptDefaultCost);
  if (!hash) return base::Fail(hash.error());
  // No session has the empty ID: every one is signed out.
  if (auto ok = Config_ChangePassword(hub::store::Config{1, std::move(*hash)}, ""); !ok) return base::Fail(ok.error());
  return pwd;
}

base::Result<void> API::Config_Read() {
  if (auto c = hub::store::Config_Get(*db_, 1); !c) return base::Fail(c.error());
  return {};
}

base::Result<hub::store::Counts> API::Counts_Get() { return hub::store::Counts_Get(*db_); }

// Hands back a usable session on every path: an empty, unknown, expired or unreadable ID gets a
// fresh signed-out session, not an error.
base::Result<hub::store::Session> API::Session_Get(std::string_view sessionID) {
  if (sessionID.empty()) return session_CreatePub();
  auto s = hub::store::Session_Get(*db_, sessionID);
  if (!s) {
    // Not stored: one of the IDs handed out here that has not signed in,
    // or nothing.
    if (s.error() != hub::store::ErrNoRows) return session_CreatePub();
    // A signed-out session has no row. Its ID carries the issue time and its CSRF value is derived
    // from the ID, so the whole record can be rebuilt here.
    auto issued = mint_->IssuedAt(sessionID);
    if (!issued || timeSince(*issued) > kSessionExpirySeconds) return session_CreatePub();
    // An ID that was signed out still looks properly issued, so it would come back as a valid
    // signed-out session without this lookup. If the lookup fails, the ID is replaced too.
    auto out = hub::store::SignedOut_Has(*db_, sessionID);
    if (!out || *out) return session_CreatePub();
    return hub::store::Session{std::string(sessionID), mint_->CSRF(sessionID), false, *issued, *issued};
  }
  if (timeSince(s->LastSeenAt) > kSessionExpirySeconds) return session_CreatePub();
  // The time is written only once it is older than kSessionRefreshSeconds, which spares the
  // database a write at every request. A failed write is logged and the session stays usable.
  if (timeSince(s->LastSeenAt) > kSessionRefreshSeconds) {
    s->LastSeenAt = now();
    if (auto ok = hub::store::Session_UpdateLastSeenAt(quiet(), s->SessionID, now()); !ok) {
      base::StdLog().Printf("Failed to update session: {}", ok.error().text());
    }
  }
  return s;
}

// Writes nothing to the store. The same t goes into the ID and the record, so Session_Get later
// rebuilds the same times.
hub::store::Session API::session_CreatePub() {
  int64_t t = now();
  std::string id = mint_->NewID(t);
  std::string csrf = mint_->CSRF(id);
  return hub::store::Session{std::move(id), std::move(csrf), false, t, t};
}

// Moves a sign-in to a new ID: the old row is deleted, the old ID recorded as signed out, and a
// fresh signed-in session inserted. The caller must switch to the returned ID.
base::Result<hub::store::Session> API::session_Renew(sqliteutil::TX& tx, std::string_view id) {
  // The old ID goes first: a failure after it leaves no session signed in
  // rather than the old one. An ID that was never stored (the sign-in
  // page's) was never signed in and needs nothing written.
  if (auto gone = hub::store::Session_Delete(tx, id); gone) {
    // An ID the mint does not recognise needs no record, because Session_Get turns it away anyway
    // once its row is gone.
    if (auto issued = mint_->IssuedAt(id)) {
      if (auto ok = hub::store::SignedOut_Insert(tx, id, *issued); !ok) return base::Fail(ok.error());
    }
  } else if (gone.error() != hub::store::ErrNoRows) {
    return base::Fail(gone.error());
  }
  hub::store::Session fresh = session_CreatePub();
  fresh.SignedIn = true;
  if (auto ok = hub::store::Session_InsertSignedIn(tx, fresh); !ok) return base::Fail(ok.error());
  return fresh;
}

// The password is compared before anything is written, so a wrong one leaves the given session as
// it was.
base::Result<hub::store::Session> API::Session_SignIn(const hub::store::Session& s, std::string_view pwd) {
  hub::store::Config c = Config_Get();
  if (!base::BcryptCompare(c.Password.value_or(""), pwd)) return base::Fail(ErrNotAuthorized);
  return session_Renew(quiet(), s.SessionID);
}

// The ID is recorded as signed out before its row goes; the other way round, a failure in between
// would let the ID return as a fresh signed-out session. ErrNoRows can come back for an ID that
// never signed in.
base::Result<void> API::Session_Delete(std::string_view sessionID) {
  if (auto issued = mint_->IssuedAt(sessionID)) {
    if (auto ok = hub::store::SignedOut_Insert(quiet(), sessionID, *issued); !ok) return ok;
  }
  return hub::store::Session_Delete(quiet(), sessionID);
}

// Sweeps two tables with one cutoff and returns the rows deleted from both. A signed-out record
// may go once its ID is past the expiry time, since Session_Get then refuses the ID by age alone.
base::Result<int64_t> API::Session_DeleteExpired() {
  const int64_t before = now() - kSessionExpirySeconds;
  int64_t total = 0;
  for (auto del : {&hub::store::Session_DeleteSeenBefore, &hub::store::SignedOut_DeleteIssuedBefore}) {
    for (;;) {
      auto n = del(quiet(), before, kSweepBatch);
      if (!n) return base::Fail(n.error());
      total += *n;
      // A batch that is not full was the last. Were kSweepBatch 100, 250 rows would take passes of
      // 100, 100 and 50, and 200 rows a third pass that finds none.
      if (*n < kSweepBatch) break;
      // Let the writers that waited for this batch go first.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return total;
}

// Changes the password and signs out the other sessions in one transaction, so neither happens
// alone. The kept session is renewed under a new ID and returned; the result is empty if there was
// none to keep.
base::Result<std::optional<hub::store::Session>> API::Config_ChangePassword(const hub::store::Config& c,
                                                                    std::string_view keepSessionID) {
  std::optional<hub::store::Session> renewed;
  auto r = quietTx([&](sqliteutil::TX& tx) -> base::Result<void> {
    if (auto ok = hub::store::Config_Update(tx, c); !ok) return ok;
    if (auto n = hub::store::Session_SignOutAllBut(tx, keepSessionID); !n) return base::Fail(n.error());
    if (keepSessionID.empty()) return {};
    auto kept = hub::store::Session_Get(tx, keepSessionID);
    // A kept session that is gone or not signed in is no failure: the password change still
    // commits.
    if (!kept) return kept.error() == hub::store::ErrNoRows ? base::Result<void>() : base::Fail(kept.error());
    if (!kept->SignedIn) return {};
    auto fresh = session_Renew(tx, keepSessionID);
    if (!fresh) return base::Fail(fresh.error());
    renewed = std::move(*fresh);
    return {};
  }, sqliteutil::TxKind::kImmediate);
  if (!r) return base::Fail(r.error());
  return renewed;
}

// For writes to passwords and sessions, which the view does not hold. They use the change watch's
// connection if there is one, else the main one.
base::Result<void> API::quietTx(const TxFn& fn, sqliteutil::TxKind kind) {
  return changes_ ? changes_->WithTx(fn, kind) : sqliteutil::WithTx(*db_, fn, kind);
}

// The common path for changes to one network or peer. The callbacks run after the transaction has
// ended, and also when it failed, so they must cope with nothing having changed.
base::Result<void> API::stateWrite(int64_t networkID, std::optional<uint8_t> peerIP, const TxFn& fn) {
  base::Result<void> r;
  if (view_) {
    // The guard lives until the end of this block and so covers the whole transaction, commit
    // included. Ending it earlier would leave the commit unannounced to the view.
    auto writing = peerIP ? view_->Writing({networkID}, {Place{networkID, *peerIP}}) : view_->Writing({networkID}, {});
    r = changes_->WithTx(fn, sqliteutil::TxKind::kImmediate);
  } else {
    r = sqliteutil::WithTx(*db_, fn, sqliteutil::TxKind::kImmediate);
  }
  if (onStateChange_) onStateChange_();
  if (onNetworkChange_) onNetworkChange_(networkID);
  return r;
}

void API::TidyLog() {
  std::error_code ec;
  auto size = std::filesystem::file_size(db_->path() + "-wal", ec);
  // A log file that cannot be measured, for instance because it does not exist, counts as nothing
  // to do.
  if (ec || size <= static_cast<uintmax_t>(sqliteutil::kJournalSizeLimit)) return;
  // On the change watch's connection: a log restarted there is no change
  // that empties the view.
  auto done = changes_ ? changes_->Checkpoint(sqliteutil::CheckpointMode::kTruncate)
                       : db_->Checkpoint(sqliteutil::CheckpointMode::kTruncate);
  if (!done) {
    base::StdLog().Printf("Failed to checkpoint the database: {}", done.error().text());
  }
}

// Must not be called while a housekeeper runs, as assigning to a joinable std::thread ends the
// process. Nor does it restart a stopped one: stopping_ stays set and the new thread would leave
// its loop at once.
void API::StartHousekeeping(std::chrono::milliseconds sweepEvery) {
  housekeeper_ = std::thread([this, sweepEvery] { housekeep(sweepEvery); });
}

void API::housekeep(std::chrono::milliseconds sweepEvery) {
  using Clock = std::chrono::steady_clock;
  // Wakes at the shorter of the two periods. Were kLogCheckPeriod 10 s and sweepEvery 60 s, the
  // log would be checked about every 10 s and sessions swept about every 60 s, the first time at
  // once.
  const auto tick = std::min<std::chrono::milliseconds>(sweepEvery, kLogCheckPeriod);
  auto nextSweep = Clock::now();
  std::unique_lock guard(housekeeping_mu_);
  while (!stopping_) {
    // The work runs without the lock, so StopHousekeeping can set stopping_ meanwhile; its join
    // still waits for the current pass to end.
    guard.unlock();
    TidyLog();
    LookForOutsideWrites();
    if (Clock::now() >= nextSweep) {
      if (auto n = Session_DeleteExpired(); !n) {
        base::StdLog().Printf("Failed to delete expired sessions: {}", n.error().text());
      }
      // Counted from the end of the sweep, so one that takes longer than sweepEvery is not
      // followed by another straight away.
      nextSweep = Clock::now() + sweepEvery;
    }
    guard.lock();
    // The condition is tested before sleeping, so a stop requested during the work ends the loop
    // without waiting for a tick.
    housekeeping_cv_.wait_for(guard, tick, [this] { return stopping_; });
  }
}

// Overwrites the caller's NetworkID with a new one.
base::Result<void> API::Network_Create(hub::store::Network& n) {
  n.NetworkID = idgen::NextID(0);
  auto r = stateWrite(n.NetworkID, std::nullopt, [&](sqliteutil::TX& tx) { return hub::store::Network_Insert(tx, n); });
  if (r) {
    std::lock_guard lock(namesMu_);
    // Names not loaded yet need no update: Network_OldestSeen reads the full list when it first
    // needs it.
    if (names_) (*names_)[n.NetworkID] = n.Name;
  }
  return r;
}

// The search for peers and the deletion share one immediate transaction, so no peer can be added
// between them. Seen times and the name are dropped only after success.
base::Result<void> API::Network_DeleteIfEmpty(const hub::store::Network& n) {
  auto r = stateWrite(n.NetworkID, std::nullopt, [&](sqliteutil::TX& tx) -> base::Result<void> {
    auto peers = hub::store::Peer_ListAll(tx, n.NetworkID);
    if (!peers) return base::Fail(peers.error());
    if (!peers->empty()) return base::Fail(ErrNetworkHasPeers);
    return hub::store::Network_Delete(tx, n.NetworkID);
  });
  if (r) {
    lastSeen_.ForgetNetwork(n.NetworkID);
    std::lock_guard lock(namesMu_);
    if (names_) names_->erase(n.NetworkID);
  }
  return r;
}

base::Result<hub::store::Network> API::Network_Get(int64_t networkID) { return hub::store::Network_Get(*db_, networkID); }

base::Result<std::vector<hub::store::Network>> API::Network_List() {
  return hub::store::Network_List(*db_, "SELECT NetworkID,Name,Network FROM networks ORDER BY Name ASC");
}

// The empty keys mark a peer that has not called in yet; Network_WriteState leaves it out until
// Peer_Init stores a key.
void API::peer_PrepareNew(hub::store::Peer& p) {
  p.Version = idgen::NextID(0);
  p.PubKey = std::string();
  p.PubSignKey = std::string();
  p.APIKey = idgen::NewToken();
}

base::Result<void> API::Peer_CreateNew(hub::store::Peer& p) {
  peer_PrepareNew(p);
  return stateWrite(p.NetworkID, p.PeerIP, [&](sqliteutil::TX& tx) { return hub::store::Peer_Insert(tx, p); });
}

// Unlike Peer_CreateNew, looks the network up first, in the same transaction, so it cannot be
// deleted between the check and the insert.
base::Result<void> API::Peer_CreateInNetwork(hub::store::Peer& p) {
  peer_PrepareNew(p);
  return stateWrite(p.NetworkID, p.PeerIP, [&](sqliteutil::TX& tx) -> base::Result<void> {
    if (auto network = hub::store::Network_Get(tx, p.NetworkID); !network) return base::Fail(network.error());
    return hub::store::Peer_Insert(tx, p);
  });
}

// Applies change to the peer as stored now. An error from change returns before anything is
// written, and the caller gets the stored record with its new Version only if the transaction
// succeeded.
base::Result<hub::store::Peer> API::peer_Rewrite(int64_t networkID, uint8_t peerIP,
                                         const std::function<base::Result<void>(hub::store::Peer&)>& change) {
  // The read and the write are one transaction that holds the write lock
  // from the start, so a writer elsewhere can neither slip in between nor
  // make the write fail, and an edit made since the caller last read the
  // peer is kept. The Version is drawn under that lock too: a later commit
  // has a larger one.
  hub::store::Peer stored;
  auto r = stateWrite(networkID, peerIP, [&](sqliteutil::TX& tx) -> base::Result<void> {
    auto fresh = hub::store::Peer_Get(tx, networkID, peerIP);
    if (!fresh) return base::Fail(fresh.error());
    if (auto ok = change(*fresh); !ok) return ok;
    fresh->Version = idgen::NextID(0);
    if (auto ok = hub::store::Peer_UpdateFull(tx, *fresh); !ok) return ok;
    stored = std::move(*fresh);
    return {};
  });
  if (!r) return base::Fail(r.error());
  return stored;
}

// The API key serves as the peer's identity, since a place can be reused. The caller's peer is
// replaced by the stored one on success and left alone on failure.
base::Result<void> API::Peer_Init(hub::store::Peer& peer, const hub::wire::PeerInitArgs& args) {
  auto stored = peer_Rewrite(peer.NetworkID, peer.PeerIP, [&](hub::store::Peer& fresh) -> base::Result<void> {
    // Another peer in the same place (the old one deleted, a new one made)
    // is not this peer.
    if (fresh.APIKey != peer.APIKey) return base::Fail(hub::store::ErrNoRows);
    fresh.PubKey = args.EncPubKey;
    fresh.PubSignKey = args.PubSignKey;
    return {};
  });
  if (!stored) return base::Fail(stored.error());
  peer = std::move(*stored);
  return {};
}

base::Result<hub::store::Peer> API::Peer_RotateKey(int64_t networkID, uint8_t peerIP) {
  return peer_Rewrite(networkID, peerIP, [](hub::store::Peer& fresh) -> base::Result<void> {
    fresh.APIKey = idgen::NewToken();
    return {};
  });
}

// Writes the caller's record without reading the stored one first, unlike peer_Rewrite, so the
// fields it saves are as fresh as the caller's copy.
base::Result<void> API::Peer_Update(hub::store::Peer& p) {
  return stateWrite(p.NetworkID, p.PeerIP, [&](sqliteutil::TX& tx) {
    // Drawn under the write lock, so of two updates the one that commits later has the larger
    // Version.
    p.Version = idgen::NextID(0);
    return hub::store::Peer_Update(tx, p);
  });
}

base::Result<void> API::Peer_Delete(int64_t networkID, uint8_t peerIP) {
  auto r = stateWrite(networkID, peerIP, [&](sqliteutil::TX& tx) { return hub::store::Peer_Delete(tx, networkID, peerIP); });
  // A peer made later in the same place has not been seen.
  if (r) lastSeen_.Forget(Place{networkID, peerIP});
  return r;
}

base::Result<std::vector<hub::store::Peer>> API::Peer_List(int64_t networkID) { return hub::store::Peer_ListAll(*db_, networkID); }

hub::store::Seq<hub::store::Peer> API::Peer_Iterate(int64_t networkID) { return hub::store::Peer_IterateAll(*db_, networkID); }

base::Result<hub::store::Peer> API::Peer_Get(int64_t networkID, uint8_t peerIP) {
  return hub::store::Peer_Get(*db_, networkID, peerIP);
}

base::Result<std::vector<hub::store::NetworkPeers>> API::Network_ListWithPeers() { return hub::store::Network_ListWithPeers(*db_); }

// Both listings run in one transaction, so the peers match the networks. Networks come first, the
// order an import needs, and an error from either callback ends the walk.
base::Result<void> API::Contents_Walk(const std::function<base::Result<void>(const hub::store::Network&)>& network,
                                      const std::function<base::Result<void>(const hub::store::Peer&)>& peer) {
  return sqliteutil::WithTx(*db_, [&](sqliteutil::TX& tx) -> base::Result<void> {
    for (auto& [n, err] : hub::store::Network_Iterate(tx, "SELECT NetworkID,Name,Network FROM networks ORDER BY NetworkID ASC")) {
      if (err) return base::Fail(err);
      if (auto ok = network(n); !ok) return ok;
    }
    for (auto& [p, err] : hub::store::Peer_IterateEvery(tx)) {
      if (err) return base::Fail(err);
      if (auto ok = peer(p); !ok) return ok;
    }
    return {};
  });
}

// Collects the whole walk in memory; Contents_Walk suits a caller that can handle one record at a
// time.
base::Result<Contents> API::Contents_Get() {
  Contents c;
  auto r = Contents_Walk(
      [&](const hub::store::Network& n) -> base::Result<void> {
        c.networks.push_back(n);
        return {};
      },
      [&](const hub::store::Peer& p) -> base::Result<void> {
        c.peers.push_back(p);
        return {};
      });
  if (!r) return base::Fail(r.error());
  return c;
}

namespace {

// The records of an import, inserted into the transaction tx.
class Importer final : public API::ContentsSink {
 public:
  explicit Importer(sqliteutil::TX& tx) : tx_(tx), latest_(idgen::Latest()) {}

  base::Result<void> Network(hub::store::Network& n) override {
    if (!inRange(n.NetworkID)) return base::Fail(ErrInvalidID);
    if (auto ok = hub::store::Network_Insert(tx_, n); !ok) return ok;
    largest_ = std::max(largest_, n.NetworkID);
    return {};
  }

  // The Version and API key are checked before the database is asked. Networks must be handed in
  // before their peers, or the lookup ends in ErrNoSuchNetwork.
  base::Result<void> Peer(hub::store::Peer& p) override {
    if (!inRange(p.Version)) return base::Fail(ErrInvalidID);
    if (!idgen::IsToken(p.APIKey)) return base::Fail(ErrInvalidAPIKey);
    // A peer's network is looked up once for the run of its peers (an
    // export lists them by network).
    if (p.NetworkID != network_) {
      // Peers of networks 5, 5, 5, 8 take two lookups; in the order 5, 8, 5 they take three, as
      // only the last network is remembered.
      auto found = hub::store::Network_Get(tx_, p.NetworkID);
      if (!found) return base::Fail(found.error() == hub::store::ErrNoRows ? ErrNoSuchNetwork : found.error());
      network_ = p.NetworkID;
    }
    if (auto ok = hub::store::Peer_Insert(tx_, p); !ok) return ok;
    largest_ = std::max(largest_, p.Version);
    return {};
  }

  int64_t largest() const { return largest_; }

 private:
  // Bounds are inclusive: were latest_ 1000, then 1 and 1000 pass while 0 and 1001 are refused.
  bool inRange(int64_t id) const { return id >= 1 && id <= latest_; }

  sqliteutil::TX& tx_;
  const int64_t latest_;
  int64_t network_ = 0;  // a NetworkID known to be stored; 0: none yet
  int64_t largest_ = 0;
};

}  // namespace

// Loads records into an empty database, all or nothing: the emptiness test and every insert share
// one immediate transaction. It does not go through stateWrite, so the change callbacks are not
// called.
base::Result<void> API::Contents_Import(const std::function<base::Result<void>(ContentsSink&)>& fill) {
  int64_t largest = 0;
  auto r = sqliteutil::WithTx(*db_, [&](sqliteutil::TX& tx) -> base::Result<void> {
    bool used = false;
    if (auto ok = tx.QueryRow("SELECT EXISTS(SELECT 1 FROM networks) OR EXISTS(SELECT 1 FROM peers)").Scan(used); !ok) {
      return ok;
    }
    if (used) return base::Fail(ErrNotEmpty);
    // The unique indexes of the peers take their keys in no order: a
    // larger page cache than a connection's own keeps more of them at
    // hand (16 MiB: a tenth less time for 2.5 million peers; a larger one
    // gains little more), for this transaction only.
    int64_t cache = 0;
    if (auto ok = tx.QueryRow("PRAGMA cache_size").Scan(cache); !ok) return ok;
    // SQLite takes a negative cache size as KiB, so -16384 means 16 MiB; a positive one would
    // count pages.
    if (auto ok = tx.Exec("PRAGMA cache_size=-16384"); !ok) return base::Fail(ok.error());
    Importer importer(tx);
    // The result is examined only after the old cache size is back, so that a failed fill restores
    // it too.
    auto filled = fill(importer);
    (void)tx.Exec(fmt::format("PRAGMA cache_size={}", cache));
    if (!filled) return filled;
    largest = importer.largest();
    return {};
  }, sqliteutil::TxKind::kImmediate);
  if (!r) return r;
  // Identifiers made by this process from now on count on from the largest.
  idgen::Seen(largest);
  return {};
}

// Inserts networks before peers, because the sink refuses a peer whose network is not stored yet.
base::Result<void> API::Contents_Insert(Contents& c) {
  return Contents_Import([&](ContentsSink& sink) -> base::Result<void> {
    for (auto& n : c.networks) {
      if (auto ok = sink.Network(n); !ok) return ok;
    }
    for (auto& p : c.peers) {
      if (auto ok = sink.Peer(p); !ok) return ok;
    }
    return {};
  });
}

// The ticket is taken before the store is read and handed over with the peer, so the view can
// relate the answer to the time before the read. A failed lookup is not kept, so an unknown key
// asks the store again each time.
base::Result<hub::store::Peer> API::Peer_GetByAPIKey(std::string_view apiKey) {
  std::optional<View::Ticket> ticket = view_ ? view_->Check() : std::nullopt;
  if (ticket) {
    if (auto held = view_->Peer(apiKey)) {
      counters_.fromView.fetch_add(1, std::memory_order_relaxed);
      return std::move(*held);
    }
  }
  counters_.fromStore.fetch_add(1, std::memory_order_relaxed);
  auto p = hub::store::Peer_GetByAPIKey(*db_, apiKey);
  if (p && ticket) view_->KeepPeer(*p, *ticket);
  return p;
}

base::Result<void> API::Network_WriteState(int64_t networkID, hub::wire::StateWriter& slots) {
  for (auto& [p, err] : Peer_Iterate(networkID)) {
    if (err) return base::Fail(err);
    // A peer without a public key has not been initialised and is left out of the state.
    if (!p.PubKey || p.PubKey->empty()) continue;
    // The listing is ordered by PeerIP, unique within a network.
    if (!slots.Put(p.PeerIP, hub::wire::RefOf(p))) {
      return base::Fail(fmt::format("peer {} listed out of order", p.PeerIP));
    }
  }
  return {};
}

// The state is shared and read-only, so the view and several callers can hold the same one. As
// with peers, the ticket comes before the read, and a state that could not be read completely is
// never kept.
base::Result<std::shared_ptr<const State>> API::Network_State(int64_t networkID) {
  std::optional<View::Ticket> ticket = view_ ? view_->Check() : std::nullopt;
  if (ticket) {
    if (auto held = view_->Network(networkID)) {
      counters_.fromView.fetch_add(1, std::memory_order_relaxed);
      return held;
    }
  }
  counters_.fromStore.fetch_add(1, std::memory_order_relaxed);
  auto state = std::make_shared<State>();
  hub::wire::StateWriter slots(state->body);
  if (auto filled = Network_WriteState(networkID, slots); !filled) return base::Fail(filled.error());
  // Has to come before the size test and the tag below, which both need the complete body.
  slots.Finish();
  // The writer makes room for a full network at its first peer: a state
  // kept in memory keeps only what it uses.
  if (state->body.capacity() - state->body.size() > state->body.size() / 8) state->body.shrink_to_fit();
  state->etag = StateTag(state->body);
  if (ticket) view_->KeepNetwork(networkID, state, *ticket);
  return state;
}

// Answers from the view alone and never asks the store. An empty result does not mean the key is
// unknown, only that the caller has to take the ordinary path.
std::optional<API::Fetch> API::Peer_ViewFetch(std::string_view apiKey) {
  if (!view_ || !view_->Check()) return std::nullopt;
  auto found = view_->Fetch(apiKey);
  if (!found) return std::nullopt;
  counters_.fromView.fetch_add(1, std::memory_order_relaxed);
  return Fetch{found->place.networkID, found->place.peerIP, std::move(found->state)};
}

std::optional<int64_t> API::State_Version() {
  if (!view_) return std::nullopt;
  auto ticket = view_->Check();
  if (!ticket) return std::nullopt;
  return ticket->version;
}


void API::Peer_Seen(int64_t networkID, uint8_t peerIP) {
  int64_t t = now();
  // Network 3 and PeerIP 12 give 3 * 256 + 12 = 780. Mixing in the upper part picks slot (780 ^ 3)
  // % 256 = 15, so equal PeerIPs of neighbouring networks land in different slots.
  const uint64_t key = static_cast<uint64_t>(networkID) << 8 | peerIP;
  // A thread writes a peer's time once a second at most: the threads that
  // answer fetches then meet on the lock a few times a second per peer,
  // not at every request.
  struct Written {
    uint64_t api = 0, key = 0;
    int64_t t = -1;
  };
  thread_local std::array<Written, 256> written;
  Written& w = written[(key ^ key >> 8) % written.size()];
  // Two peers that share a slot push each other out, which costs an extra Note but loses no time.
  // The serial keeps an entry left by another API object from matching.
  if (w.api == serial_ && w.key == key && w.t == t) return;
  lastSeen_.Note(Place{networkID, peerIP}, t);
  w = {serial_, key, t};
}

std::optional<int64_t> API::Peer_LastSeen(int64_t networkID, uint8_t peerIP) const {
  return lastSeen_.At(Place{networkID, peerIP});
}

// The list is rebuilt at most once a second and shared between callers. The locks are taken in the
// order oldestMu_, namesMu_; taking them the other way round elsewhere could deadlock.
std::shared_ptr<const std::vector<API::NetworkSeen>> API::Network_OldestSeen() {
  std::lock_guard lock(oldestMu_);
  const auto now = std::chrono::steady_clock::now();
  if (oldest_ && now - oldestAt_ < std::chrono::seconds(1)) return oldest_;
  auto out = std::make_shared<std::vector<NetworkSeen>>();
  {
    std::lock_guard names(namesMu_);
    if (!names_) {
      auto list = Network_List();
      // Falls back to the previous list, or an empty one at first. oldestAt_ stays as it was, so
      // the next call tries again.
      if (!list) return oldest_ ? oldest_ : out;
      names_.emplace();
      for (auto& n : *list) names_->emplace(n.NetworkID, std::move(n.Name));
    }
    for (auto [id, oldest] : lastSeen_.Oldest()) {
      // A network deleted since its peers were seen has no name here.
      if (auto it = names_->find(id); it != names_->end()) out->push_back({id, it->second, oldest});
    }
  }
  std::sort(out->begin(), out->end(), [](const NetworkSeen& a, const NetworkSeen& b) { return a.name < b.name; });
  oldest_ = std::move(out);
  oldestAt_ = now;
  return oldest_;
}

void API::LookForOutsideWrites() {
  if (!view_) return;
  // A commit of another process shows here even while no peer asks.
  (void)view_->Check();
  const uint64_t drops = view_->stats().drops;
  const auto now = std::chrono::steady_clock::now();
  // A drop noticed before the period has passed is not lost: outsideSeen_ keeps its old value, so
  // a later call still sees the difference.
  if (drops == outsideSeen_ || now < nextOutsideLook_) return;
  // The count was taken before the queries below, so a write that arrives during them shows up as
  // a new drop and leads to another look.
  outsideSeen_ = drops;
  nextOutsideLook_ = now + kOutsideLookPeriod;
  if (auto list = Network_List()) {
    std::unordered_map<int64_t, std::string> names;
    for (auto& n : *list) names.emplace(n.NetworkID, std::move(n.Name));
    std::lock_guard lock(namesMu_);
    names_ = std::move(names);
  }
  for (int64_t networkID : lastSeen_.Networks()) {
    // One bit for each possible PeerIP. A network that has been deleted yields no rows and so an
    // empty set.
    std::bitset<256> present;
    auto rows = db_->Query("SELECT PeerIP FROM peers WHERE NetworkID = ?", {networkID});
    if (!rows) return;
    while (rows->Next()) {
      uint8_t ip = 0;
      if (rows->Scan(ip)) present.set(ip);
    }
    // A listing that broke off must not reach Keep, where the peers it missed would look deleted.
    if (rows->Err()) return;
    lastSeen_.Keep(networkID, present);
  }
}

}  // namespace api
