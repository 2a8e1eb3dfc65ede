// Peers: made, registered, edited, given new keys, deleted, found by
// their API key; and when each was last seen.
#include "hub/service/service.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "hub/service/clock.h"
#include "lib/idgen/idgen.h"

namespace hub::service {

base::Result<void> Service::prepareNewPeer(store::Peer& p) {
  auto version = backend_->NextID();
  if (!version) return base::Fail(version.error());
  p.Version = *version;
  p.PubKey = std::string();
  p.PubSignKey = std::string();
  p.APIKey = idgen::NewToken();
  return {};
}

base::Result<void> Service::CreateNewPeer(store::Peer& p) {
  if (auto ok = prepareNewPeer(p); !ok) return ok;
  return stateWrite(p.NetworkID, p.PeerIP, [&](store::TX& tx) { return store::InsertPeer(tx, p); });
}

base::Result<void> Service::CreatePeerInNetwork(store::Peer& p) {
  if (auto ok = prepareNewPeer(p); !ok) return ok;
  return stateWrite(p.NetworkID, p.PeerIP, [&](store::TX& tx) -> base::Result<void> {
    if (auto network = store::GetNetwork(tx, p.NetworkID); !network) return base::Fail(network.error());
    return store::InsertPeer(tx, p);
  });
}

base::Result<store::Peer> Service::rewritePeer(int64_t networkID, uint8_t peerIP,
                                               const std::function<base::Result<void>(store::Peer&)>& change) {
  // The read and the write are one transaction that holds the write lock
  // from the start, so a writer elsewhere can neither slip in between nor
  // make the write fail, and an edit made since the caller last read the
  // peer is kept. The Version is drawn under that lock too: a later commit
  // has a larger one.
  store::Peer stored;
  auto r = stateWrite(networkID, peerIP, [&](store::TX& tx) -> base::Result<void> {
    auto fresh = store::GetPeer(tx, networkID, peerIP);
    if (!fresh) return base::Fail(fresh.error());
    if (auto ok = change(*fresh); !ok) return ok;
    auto version = backend_->NextID();
    if (!version) return base::Fail(version.error());
    fresh->Version = *version;
    if (auto ok = store::UpdatePeerFull(tx, *fresh); !ok) return ok;
    stored = std::move(*fresh);
    return {};
  });
  if (!r) return base::Fail(r.error());
  return stored;
}

base::Result<void> Service::InitPeer(store::Peer& peer, const wire::PeerInitArgs& args) {
  auto stored = rewritePeer(peer.NetworkID, peer.PeerIP, [&](store::Peer& fresh) -> base::Result<void> {
    // Another peer in the same place (the old one deleted, a new one made)
    // is not this peer.
    if (fresh.APIKey != peer.APIKey) return base::Fail(store::ErrNoRows);
    fresh.PubKey = args.EncPubKey;
    fresh.PubSignKey = args.PubSignKey;
    return {};
  });
  if (!stored) return base::Fail(stored.error());
  peer = std::move(*stored);
  return {};
}

base::Result<store::Peer> Service::RotatePeerKey(int64_t networkID, uint8_t peerIP) {
  return rewritePeer(networkID, peerIP, [](store::Peer& fresh) -> base::Result<void> {
    fresh.APIKey = idgen::NewToken();
    return {};
  });
}

base::Result<void> Service::UpdatePeer(store::Peer& p) {
  return stateWrite(p.NetworkID, p.PeerIP, [&](store::TX& tx) -> base::Result<void> {
    auto version = backend_->NextID();
    if (!version) return base::Fail(version.error());
    p.Version = *version;
    return store::UpdatePeer(tx, p);
  });
}

base::Result<void> Service::DeletePeer(int64_t networkID, uint8_t peerIP) {
  std::lock_guard seen(seenWriteMu_);
  auto r = stateWrite(networkID, peerIP, [&](store::TX& tx) { return store::DeletePeer(tx, networkID, peerIP); });
  // A peer made later in the same place has not been seen.
  if (r) lastSeen_.Forget(Place{networkID, peerIP});
  return r;
}

base::Result<std::vector<store::Peer>> Service::ListPeers(int64_t networkID) {
  return store::ListPeersOfNetwork(reads(), networkID);
}

store::Seq<store::Peer> Service::IteratePeers(int64_t networkID) {
  return store::IteratePeersOfNetwork(reads(), networkID);
}

base::Result<store::Peer> Service::GetPeer(int64_t networkID, uint8_t peerIP) {
  return store::GetPeer(reads(), networkID, peerIP);
}

base::Result<store::Peer> Service::GetPeerByAPIKey(std::string_view apiKey) {
  std::optional<View::Ticket> ticket = view_ ? view_->Check() : std::nullopt;
  if (ticket) {
    if (auto held = view_->Peer(apiKey)) {
      counters_.fromView.fetch_add(1, std::memory_order_relaxed);
      return std::move(*held);
    }
  }
  counters_.fromStore.fetch_add(1, std::memory_order_relaxed);
  auto p = store::GetPeerByAPIKey(reads(), apiKey);
  if (p && ticket) view_->KeepPeer(*p, *ticket);
  return p;
}

std::optional<Service::Fetch> Service::FetchFromView(std::string_view apiKey) {
  if (!view_ || !view_->Check()) return std::nullopt;
  auto found = view_->Fetch(apiKey);
  if (!found) return std::nullopt;
  counters_.fromView.fetch_add(1, std::memory_order_relaxed);
  return Fetch{found->place.networkID, found->place.peerIP, std::move(found->state)};
}

std::optional<int64_t> Service::GetStateVersion() {
  if (!view_) return std::nullopt;
  auto ticket = view_->Check();
  if (!ticket) return std::nullopt;
  return ticket->version;
}

// ---- Last seen ----

void Service::NotePeerSeen(int64_t networkID, uint8_t peerIP) {
  int64_t t = now();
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
  if (w.api == serial_ && w.key == key && w.t == t) return;
  lastSeen_.Note(Place{networkID, peerIP}, t);
  w = {serial_, key, t};
}

base::Result<size_t> Service::WriteLastSeen() {
  std::lock_guard seen(seenWriteMu_);
  auto noted = lastSeen_.Unwritten();
  if (noted.empty()) return size_t{0};
  auto done = backend_->QuietTx([&](store::TX& tx) -> base::Result<void> {
    for (const auto& n : noted) {
      if (auto put = store::PutLastSeen(tx, {n.place.networkID, n.place.peerIP, n.at}); !put) return put;
    }
    return {};
  });
  if (!done) return base::Fail(done.error());
  lastSeen_.Written(noted);
  return noted.size();
}

base::Result<void> Service::loadLastSeen() {
  auto stored = store::ListLastSeen(reads());
  if (!stored) return base::Fail(stored.error());
  for (const auto& s : *stored) lastSeen_.Load(Place{s.NetworkID, s.PeerIP}, s.SeenAt);
  return {};
}

std::optional<int64_t> Service::GetPeerLastSeen(int64_t networkID, uint8_t peerIP) const {
  return lastSeen_.At(Place{networkID, peerIP});
}

std::shared_ptr<const std::vector<Service::NetworkSeen>> Service::GetOldestSeenByNetwork() {
  std::lock_guard lock(oldestMu_);
  const auto now = std::chrono::steady_clock::now();
  if (oldest_ && now - oldestAt_ < std::chrono::seconds(1)) return oldest_;
  auto out = std::make_shared<std::vector<NetworkSeen>>();
  {
    std::lock_guard names(namesMu_);
    if (!names_) {
      auto list = ListNetworks();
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

}  // namespace hub::service
