#include "hub/api/api.h"

#include "hub/api/time.h"
#include "lib/idgen/idgen.h"
#include "lib/sqliteutil/migrate.h"
#include "platform/base/bcrypt.h"
#include "platform/base/log.h"

namespace api {

base::Result<std::unique_ptr<API>> API::New(const std::string& dbPath) {
  auto db = sqliteutil::DB::Open(dbPath + "?_journal=WAL");
  if (!db) return base::Fail(db.error());
  if (auto ok = sqliteutil::Migrate(**db, migrations); !ok) return base::Fail(ok.error());
  // Identifiers count on from the largest stored one, so that a Version or
  // NetworkID made now is larger than every one made before, even by a run
  // that ended within this second or whose clock was ahead.
  int64_t last = 0;
  if (auto ok = (*db)->QueryRow("SELECT max(ifnull((SELECT max(Version) FROM peers), 0), "
                                "ifnull((SELECT max(NetworkID) FROM networks), 0))")
                    .Scan(last);
      !ok) {
    return base::Fail(ok.error());
  }
  idgen::Seen(last);
  auto a = std::make_unique<API>(std::move(*db));
  if (auto ok = a->ensurePassword(); !ok) return base::Fail(ok.error());
  return a;
}

API::API(std::unique_ptr<sqliteutil::DB> db) : db_(std::move(db)) {
  auto changes = sqliteutil::Changes::Open(*db_);
  if (!changes) {
    base::StdLog().Printf("Failed to open the change watch, answering every peer from the store: {}",
                          changes.error().text());
    return;
  }
  changes_ = std::move(*changes);
  view_ = std::make_unique<View>(*changes_);
}

base::Result<void> API::ensurePassword() {
  auto c = db::Config_Get(*db_, 1);
  if (c) return {};
  if (c.error() != db::ErrNoRows) return base::Fail(c.error());
  std::string pwd = idgen::NewToken();
  base::StdLog().Printf("Setting password: {}", pwd);
  auto hash = base::BcryptHash(pwd, base::kBcryptDefaultCost);
  if (!hash) return base::Fail(hash.error());
  return db::Config_Insert(quiet(), db::Config{1, std::move(*hash)});
}

db::Config API::Config_Get() {
  auto c = db::Config_Get(*db_, 1);
  if (!c) base::Panic(c.error().text());
  return std::move(*c);
}

base::Result<void> API::Config_Update(const db::Config& c) { return db::Config_Update(quiet(), c); }

base::Result<db::Session> API::Session_Get(std::string_view sessionID) {
  if (sessionID.empty()) return session_CreatePub();
  auto s = db::Session_Get(*db_, sessionID);
  if (!s) return session_CreatePub();
  if (timeSince(s->LastSeenAt) > kSessionExpirySeconds) return session_CreatePub();
  if (timeSince(s->LastSeenAt) > kSessionRefreshSeconds) {
    s->LastSeenAt = now();
    if (auto ok = db::Session_UpdateLastSeenAt(quiet(), s->SessionID, now()); !ok) {
      base::StdLog().Printf("Failed to update session: {}", ok.error().text());
    }
  }
  return s;
}

base::Result<db::Session> API::session_CreatePub() {
  db::Session s{idgen::NewToken(), idgen::NewToken(), false, now(), now()};
  // The record is of no use to the caller without its row, so a failed
  // insert gives the error alone.
  if (auto ok = db::Session_Insert(quiet(), s); !ok) return base::Fail(ok.error());
  return s;
}

base::Result<void> API::Session_SignIn(const db::Session& s, std::string_view pwd) {
  db::Config c = Config_Get();
  if (!base::BcryptCompare(c.Password.value_or(""), pwd)) return base::Fail(ErrNotAuthorized);
  return db::Session_SetSignedIn(quiet(), s.SessionID);
}

base::Result<void> API::Session_Delete(std::string_view sessionID) { return db::Session_Delete(quiet(), sessionID); }

base::Result<void> API::Network_Create(db::Network& n) {
  n.NetworkID = idgen::NextID(0);
  return db::Network_Insert(*db_, n);
}

base::Result<void> API::stateChanged(base::Result<void> r) {
  if (onStateChange_) onStateChange_();
  return r;
}

base::Result<void> API::Network_Delete(const db::Network& n) {
  return stateChanged(db::Network_Delete(*db_, n.NetworkID));
}

base::Result<void> API::Network_DeleteIfEmpty(const db::Network& n) {
  return stateChanged(sqliteutil::WithTx(*db_, [&](sqliteutil::TX& tx) -> base::Result<void> {
    auto peers = db::Peer_ListAll(tx, n.NetworkID);
    if (!peers) return base::Fail(peers.error());
    if (!peers->empty()) return base::Fail(ErrNetworkHasPeers);
    return db::Network_Delete(tx, n.NetworkID);
  }, sqliteutil::TxKind::kImmediate));
}

base::Result<db::Network> API::Network_Get(int64_t networkID) { return db::Network_Get(*db_, networkID); }

base::Result<std::vector<db::Network>> API::Network_List() {
  return db::Network_List(*db_, "SELECT NetworkID,Name,Network FROM networks ORDER BY Name ASC");
}

void API::peer_PrepareNew(db::Peer& p) {
  p.Version = idgen::NextID(0);
  p.PubKey = std::string();
  p.PubSignKey = std::string();
  p.APIKey = idgen::NewToken();
}

base::Result<void> API::Peer_CreateNew(db::Peer& p) {
  peer_PrepareNew(p);
  return stateChanged(db::Peer_Insert(*db_, p));
}

base::Result<void> API::Peer_CreateInNetwork(db::Peer& p) {
  peer_PrepareNew(p);
  return stateChanged(sqliteutil::WithTx(*db_, [&](sqliteutil::TX& tx) -> base::Result<void> {
    if (auto network = db::Network_Get(tx, p.NetworkID); !network) return base::Fail(network.error());
    return db::Peer_Insert(tx, p);
  }, sqliteutil::TxKind::kImmediate));
}

base::Result<void> API::Peer_Init(db::Peer& peer, const m::PeerInitArgs& args) {
  std::lock_guard guard(lock_);
  peer.Version = idgen::NextID(0);
  peer.PubKey = args.EncPubKey;
  peer.PubSignKey = args.PubSignKey;
  // Write the keys on top of the row as it is now, not as the caller read
  // it before taking the lock, so that a console edit in between is kept.
  // The read and the write are one transaction that holds the write lock
  // from the start, so a writer elsewhere can neither slip in between nor
  // make the write fail.
  db::Peer stored;
  auto r = sqliteutil::WithTx(*db_, [&](sqliteutil::TX& tx) -> base::Result<void> {
    auto fresh = db::Peer_Get(tx, peer.NetworkID, peer.PeerIP);
    if (!fresh) return base::Fail(fresh.error());
    // Another peer in the same place (the old one deleted, a new one made)
    // is not this peer.
    if (fresh->APIKey != peer.APIKey) return base::Fail(db::ErrNoRows);
    fresh->Version = peer.Version;
    fresh->PubKey = peer.PubKey;
    fresh->PubSignKey = peer.PubSignKey;
    if (auto ok = db::Peer_UpdateFull(tx, *fresh); !ok) return ok;
    stored = std::move(*fresh);
    return {};
  }, sqliteutil::TxKind::kImmediate);
  if (r) peer = std::move(stored);
  return stateChanged(std::move(r));
}

base::Result<void> API::Peer_Update(db::Peer& p) {
  std::lock_guard guard(lock_);
  p.Version = idgen::NextID(0);
  return stateChanged(db::Peer_Update(*db_, p));
}

base::Result<void> API::Peer_Delete(int64_t networkID, uint8_t peerIP) {
  auto r = db::Peer_Delete(*db_, networkID, peerIP);
  // A peer made later in the same place has not been seen.
  if (r) {
    std::lock_guard lock(seenMu_);
    seen_.erase(static_cast<uint64_t>(networkID) << 8 | peerIP);
  }
  return stateChanged(std::move(r));
}

base::Result<std::vector<db::Peer>> API::Peer_List(int64_t networkID) { return db::Peer_ListAll(*db_, networkID); }

db::Seq<db::Peer> API::Peer_Iterate(int64_t networkID) { return db::Peer_IterateAll(*db_, networkID); }

base::Result<db::Peer> API::Peer_Get(int64_t networkID, uint8_t peerIP) {
  return db::Peer_Get(*db_, networkID, peerIP);
}

base::Result<db::Peer> API::Peer_GetByAPIKey(std::string_view apiKey) {
  std::optional<int64_t> version = view_ ? view_->Check() : std::nullopt;
  if (version) {
    if (auto held = view_->Peer(apiKey)) {
      counters_.fromView.fetch_add(1, std::memory_order_relaxed);
      return *held;
    }
  }
  counters_.fromStore.fetch_add(1, std::memory_order_relaxed);
  auto p = db::Peer_GetByAPIKey(*db_, apiKey);
  if (p && version) view_->KeepPeer(*p, *version);
  return p;
}

base::Result<void> API::Network_WriteState(int64_t networkID, m::StateWriter& slots) {
  for (auto& [p, err] : Peer_Iterate(networkID)) {
    if (err) return base::Fail(err);
    if (!p.PubKey || p.PubKey->empty()) continue;
    // The listing is ordered by PeerIP, unique within a network.
    if (!slots.Put(p.PeerIP, m::RefOf(p))) {
      return base::Fail(fmt::format("peer {} listed out of order", p.PeerIP));
    }
  }
  return {};
}

base::Result<std::shared_ptr<const State>> API::Network_State(int64_t networkID) {
  std::optional<int64_t> version = view_ ? view_->Check() : std::nullopt;
  if (version) {
    if (auto held = view_->Network(networkID)) {
      counters_.fromView.fetch_add(1, std::memory_order_relaxed);
      return held;
    }
  }
  counters_.fromStore.fetch_add(1, std::memory_order_relaxed);
  auto state = std::make_shared<State>();
  m::StateWriter slots(state->body);
  if (auto filled = Network_WriteState(networkID, slots); !filled) return base::Fail(filled.error());
  slots.Finish();
  state->etag = StateTag(state->body);
  if (version) view_->KeepNetwork(networkID, state, *version);
  return state;
}

std::optional<API::Fetch> API::Peer_ViewFetch(std::string_view apiKey) {
  if (!view_ || !view_->Check()) return std::nullopt;
  Fetch f{view_->Peer(apiKey), nullptr};
  if (!f.peer) return std::nullopt;
  f.state = view_->Network(f.peer->NetworkID);
  if (!f.state) return std::nullopt;
  counters_.fromView.fetch_add(1, std::memory_order_relaxed);
  return f;
}

void API::Peer_Seen(int64_t networkID, uint8_t peerIP) {
  int64_t t = now();
  std::lock_guard lock(seenMu_);
  seen_[static_cast<uint64_t>(networkID) << 8 | peerIP] = t;
}

std::optional<int64_t> API::Peer_LastSeen(int64_t networkID, uint8_t peerIP) const {
  std::lock_guard lock(seenMu_);
  auto it = seen_.find(static_cast<uint64_t>(networkID) << 8 | peerIP);
  if (it == seen_.end()) return std::nullopt;
  return it->second;
}

}  // namespace api
