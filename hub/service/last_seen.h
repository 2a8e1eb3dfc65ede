// When each peer last made an authenticated request, kept in memory by
// network (for the console's peer status and the metrics' oldest last-seen
// age of each network), with what of it the store holds: the service
// loads the stored times at its start and writes down the new ones from
// time to time (Unwritten, then Written).
//
//   seen.Note({networkID, peerIP}, now);   // a peer's request
//   seen.At({networkID, peerIP});          // its time, or nullopt
//   seen.Oldest();                         // per network: its peer seen longest ago
//
// A peer's time is noted on the I/O threads: under the shared lock of one of
// 64 shards (by network) and an atomic store, so that peers of different
// networks do not meet on a lock; only a network's first peer takes its
// shard's lock alone. Times are whole Unix seconds. Safe for use from many
// threads at once.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hub/service/view.h"

namespace hub::service {

class LastSeen {
 public:
  // Notes a request of the peer at Unix second t.
  void Note(const Place& peer, int64_t t);
  // The second of its last request, or nullopt when it made none.
  std::optional<int64_t> At(const Place& peer) const;
  // The peer is gone: one made later at its place has not been seen.
  void Forget(const Place& peer);
  // The network is gone, and with it its peers.
  void ForgetNetwork(int64_t networkID);
  // Keeps the times of the network's peers at the PeerIPs in present only
  // (the peers there now, after another process changed the store).
  void Keep(int64_t networkID, const std::bitset<256>& present);

  // A time read from the store: noted, and already written.
  void Load(const Place& peer, int64_t t);
  // The times noted since they were last written (or loaded), and, once
  // they are stored, the note that they are. A time noted again meanwhile
  // stays unwritten.
  struct Noted {
    Place place;
    int64_t at = 0;
  };
  std::vector<Noted> Unwritten() const;
  void Written(const std::vector<Noted>& stored);

  // Each network with a peer seen, with the second of the request of its
  // peer seen longest ago.
  std::vector<std::pair<int64_t, int64_t>> Oldest() const;
  // The networks with a peer seen.
  std::vector<int64_t> Networks() const;

 private:
  struct Times {
    std::array<std::atomic<uint32_t>, 256> at{};       // 0: not seen
    std::array<std::atomic<uint32_t>, 256> written{};  // what the store holds of at, as far as known
  };
  struct Shard {
    mutable std::shared_mutex mu;  // guards byNetwork (not the times)
    std::unordered_map<int64_t, std::unique_ptr<Times>> byNetwork;
  };
  static constexpr size_t kShards = 64;
  Shard& shard(int64_t networkID) const;

  mutable std::array<Shard, kShards> shards_;
};

}  // namespace hub::service
