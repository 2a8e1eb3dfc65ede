// Networks, and the state of a network as the peers fetch it.
#include "hub/service/service.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "hub/service/errors.h"

namespace hub::service {

// The ID is drawn before the transaction and stays in n even when the insert fails.
base::Result<void> Service::CreateNetwork(store::Network& n) {
  auto id = backend_->NextID();
  if (!id) return base::Fail(id.error());
  n.NetworkID = *id;
  auto r = stateWrite(n.NetworkID, std::nullopt, [&](store::TX& tx) { return store::InsertNetwork(tx, n); });
  if (r) {
    std::lock_guard lock(namesMu_);
    // An unset names_ means that the list has not been loaded. Starting it here with one name
    // would make GetOldestSeenByNetwork take it for complete and drop the other networks.
    if (names_) (*names_)[n.NetworkID] = n.Name;
  }
  return r;
}

base::Result<void> Service::DeleteNetworkIfEmpty(const store::Network& n) {
  // Held across the transaction and ForgetNetwork. WriteLastSeen takes the same mutex, so it
  // cannot collect times before the delete and store them after it.
  std::lock_guard seen(seenWriteMu_);
  auto r = stateWrite(n.NetworkID, std::nullopt, [&](store::TX& tx) -> base::Result<void> {
    // Listed inside the deleting transaction, so that the check and the delete rest on the same
    // set of peers.
    auto peers = store::ListPeersOfNetwork(tx, n.NetworkID);
    if (!peers) return base::Fail(peers.error());
    if (!peers->empty()) return base::Fail(ErrNetworkHasPeers);
    return store::DeleteNetwork(tx, n.NetworkID);
  });
  if (r) {
    lastSeen_.ForgetNetwork(n.NetworkID);
    std::lock_guard lock(namesMu_);
    if (names_) names_->erase(n.NetworkID);
  }
  return r;
}

// The caller passes the number of peers it showed and their largest Version, 0 and 0 for an empty
// network. The deleted peers are returned only once the transaction has succeeded.
base::Result<std::vector<store::Peer>> Service::DeleteNetworkWithPeers(const store::Network& n, size_t peers,
                                                                       int64_t version) {
  // Every place of the network: its peers are known only inside the
  // transaction.
  std::array<Place, 256> places;
  for (size_t ip = 0; ip < places.size(); ip++) places[ip] = Place{n.NetworkID, static_cast<uint8_t>(ip)};
  std::vector<store::Peer> deleted;
  std::lock_guard seen(seenWriteMu_);
  auto r = stateWrite(n.NetworkID, places, [&](store::TX& tx) -> base::Result<void> {
    auto stored = store::ListPeersOfNetwork(tx, n.NetworkID);
    if (!stored) return base::Fail(stored.error());
    int64_t largest = 0;
    for (const auto& p : *stored) largest = std::max(largest, p.Version);
    // The count alone would miss a swap. If 3 peers with largest Version 90 were shown, then one
    // was deleted and another made with Version 95, the count is still 3, but 95 differs from 90
    // and nothing is deleted.
    if (stored->size() != peers || largest != version) return base::Fail(ErrNetworkChanged);
    for (const auto& p : *stored) {
      if (auto done = store::DeletePeer(tx, p.NetworkID, p.PeerIP); !done) return done;
    }
    if (auto done = store::DeleteNetwork(tx, n.NetworkID); !done) return done;
    deleted = std::move(*stored);
    return {};
  });
  if (!r) return base::Fail(r.error());
  lastSeen_.ForgetNetwork(n.NetworkID);
  std::lock_guard lock(namesMu_);
  if (names_) names_->erase(n.NetworkID);
  return deleted;
}

base::Result<store::Network> Service::GetNetwork(int64_t networkID) { return store::GetNetwork(reads(), networkID); }

base::Result<std::vector<store::Network>> Service::ListNetworks() {
  return store::ListNetworks(reads(), "SELECT NetworkID,Name,Network FROM networks ORDER BY Name ASC");
}

base::Result<std::vector<store::NetworkPeers>> Service::ListNetworksWithPeers() {
  return store::ListNetworksWithPeers(reads());
}

base::Result<void> Service::WriteNetworkState(int64_t networkID, wire::StateWriter& slots) {
  for (auto& [p, err] : IteratePeers(networkID)) {
    if (err) return base::Fail(err);
    // A peer has an empty PubKey from prepareNewPeer until InitPeer sets it; until then it is left
    // out of the state.
    if (!p.PubKey || p.PubKey->empty()) continue;
    // The listing is ordered by PeerIP, unique within a network.
    if (!slots.Put(p.PeerIP, wire::RefOf(p))) {
      return base::Fail(fmt::format("peer {} listed out of order", p.PeerIP));
    }
  }
  return {};
}

base::Result<std::shared_ptr<const State>> Service::GetNetworkState(int64_t networkID) {
  // The ticket is taken before the store is read and handed to KeepNetwork with the result, so the
  // state is never filed under a ticket newer than its data. Without a ticket the view is neither
  // asked nor filled.
  std::optional<View::Ticket> ticket = view_ ? view_->Check() : std::nullopt;
  if (ticket) {
    if (auto held = view_->Network(networkID)) {
      counters_.fromView.fetch_add(1, std::memory_order_relaxed);
      return held;
    }
  }
  counters_.fromStore.fetch_add(1, std::memory_order_relaxed);
  auto state = std::make_shared<State>();
  wire::StateWriter slots(state->body);
  if (auto filled = WriteNetworkState(networkID, slots); !filled) return base::Fail(filled.error());
  slots.Finish();
  // The writer makes room for a full network at its first peer: a state
  // kept in memory keeps only what it uses.
  if (state->body.capacity() - state->body.size() > state->body.size() / 8) state->body.shrink_to_fit();
  // The tag is computed from the body, so this has to come after Finish. From KeepNetwork on, the
  // view may share this State with the caller: change nothing in it later.
  state->etag = StateTag(state->body);
  if (ticket) view_->KeepNetwork(networkID, state, *ticket);
  return state;
}

}  // namespace hub::service
