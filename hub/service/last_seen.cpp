/*
 * Keeps, for each network, two arrays of 256 atomic seconds indexed by PeerIP: the time last noted
 * and the time the store is known to hold. Where the two differ, Unwritten reports the noted time,
 * and Written closes the gap once the caller has stored it. Slots change under a shard's shared
 * lock, because they are atomic; adding or erasing a network's entry changes the map itself and
 * takes the lock exclusively.
 */
#include "hub/service/last_seen.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace hub::service {

// The low bits of a product depend only on the low bits of the ID, so the shard comes from bits 32
// and up: IDs that agree in their low six bits can still land on different shards.
LastSeen::Shard& LastSeen::shard(int64_t networkID) const {
  uint64_t h = static_cast<uint64_t>(networkID) * 0x9e3779b97f4a7c15ULL;
  return shards_[(h >> 32) % kShards];
}

void LastSeen::Note(const Place& peer, int64_t t) {
  // 0 is kept for "not seen", so a time of 0 or below is stored as 1, and one too large for 32
  // bits as 4294967295.
  const auto at = static_cast<uint32_t>(std::clamp<int64_t>(t, 1, std::numeric_limits<uint32_t>::max()));
  Shard& s = shard(peer.networkID);
  {
    std::shared_lock lock(s.mu);
    if (auto it = s.byNetwork.find(peer.networkID); it != s.byNetwork.end()) {
      it->second->at[peer.peerIP].store(at, std::memory_order_relaxed);
      return;
    }
  }
  // The shared lock was let go before this one is taken, so another thread may have added the
  // network meanwhile; the null check keeps its Times instead of replacing it.
  std::unique_lock lock(s.mu);
  auto& times = s.byNetwork[peer.networkID];
  if (!times) times = std::make_unique<Times>();
  times->at[peer.peerIP].store(at, std::memory_order_relaxed);
}

std::optional<int64_t> LastSeen::At(const Place& peer) const {
  Shard& s = shard(peer.networkID);
  std::shared_lock lock(s.mu);
  auto it = s.byNetwork.find(peer.networkID);
  if (it == s.byNetwork.end()) return std::nullopt;
  uint32_t at = it->second->at[peer.peerIP].load(std::memory_order_relaxed);
  if (at == 0) return std::nullopt;
  return at;
}

// Both slots are cleared. Were the written one left at 100, a new peer in this place first noted
// at second 100 would pass for already stored.
void LastSeen::Forget(const Place& peer) {
  Shard& s = shard(peer.networkID);
  std::shared_lock lock(s.mu);
  if (auto it = s.byNetwork.find(peer.networkID); it != s.byNetwork.end()) {
    it->second->at[peer.peerIP].store(0, std::memory_order_relaxed);
    it->second->written[peer.peerIP].store(0, std::memory_order_relaxed);
  }
}

void LastSeen::Load(const Place& peer, int64_t t) {
  Note(peer, t);
  Shard& s = shard(peer.networkID);
  std::shared_lock lock(s.mu);
  if (auto it = s.byNetwork.find(peer.networkID); it != s.byNetwork.end()) {
    Times& times = *it->second;
    // Copies the clamped value out of at, not t: a stored time of 0 becomes 1 in both slots and
    // does not show up as unwritten.
    times.written[peer.peerIP].store(times.at[peer.peerIP].load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
}

std::vector<LastSeen::Noted> LastSeen::Unwritten() const {
  std::vector<Noted> out;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const auto& [id, times] : s.byNetwork) {
      for (size_t ip = 0; ip < times->at.size(); ip++) {
        uint32_t at = times->at[ip].load(std::memory_order_relaxed);
        if (at != 0 && at != times->written[ip].load(std::memory_order_relaxed)) {
          out.push_back({Place{id, static_cast<uint8_t>(ip)}, at});
        }
      }
    }
  }
  return out;
}

void LastSeen::Written(const std::vector<Noted>& stored) {
  for (const auto& w : stored) {
    Shard& s = shard(w.place.networkID);
    std::shared_lock lock(s.mu);
    if (auto it = s.byNetwork.find(w.place.networkID); it != s.byNetwork.end()) {
      // Marks the second that was stored, not the one in at now: with 100 stored and 105 noted
      // meanwhile, written becomes 100 and 105 is still reported next time.
      it->second->written[w.place.peerIP].store(static_cast<uint32_t>(w.at), std::memory_order_relaxed);
    }
  }
}

void LastSeen::ForgetNetwork(int64_t networkID) {
  Shard& s = shard(networkID);
  std::unique_lock lock(s.mu);
  s.byNetwork.erase(networkID);
}

void LastSeen::Keep(int64_t networkID, const std::bitset<256>& present) {
  Shard& s = shard(networkID);
  std::shared_lock lock(s.mu);
  auto it = s.byNetwork.find(networkID);
  if (it == s.byNetwork.end()) return;
  for (size_t ip = 0; ip < 256; ip++) {
    if (!present[ip]) {
      it->second->at[ip].store(0, std::memory_order_relaxed);
      it->second->written[ip].store(0, std::memory_order_relaxed);
    }
  }
}

std::vector<std::pair<int64_t, int64_t>> LastSeen::Oldest() const {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const auto& [id, times] : s.byNetwork) {
      // 0 doubles as "none found yet": slots 0, 500 and 300 give 300. A network whose slots are
      // all 0, as after Forget, is left out.
      uint32_t oldest = 0;
      for (const auto& a : times->at) {
        uint32_t v = a.load(std::memory_order_relaxed);
        if (v != 0 && (oldest == 0 || v < oldest)) oldest = v;
      }
      if (oldest != 0) out.emplace_back(id, oldest);
    }
  }
  return out;
}

std::vector<int64_t> LastSeen::Networks() const {
  std::vector<int64_t> out;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const auto& [id, times] : s.byNetwork) out.push_back(id);
  }
  return out;
}

}  // namespace hub::service
