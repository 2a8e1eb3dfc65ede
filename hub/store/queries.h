// The hand-written statements beside the uniform family. The two session
// updates look at no row count: a missing session is not an error here.
#pragma once

#include <string_view>
#include <vector>

#include "hub/store/records.h"

namespace hub::store {

// Sets LastSeenAt of session id to now (Unix seconds); the first form reads
// the wall clock.
base::Result<void> UpdateSessionLastSeenAt(TX& tx, std::string_view id);
base::Result<void> UpdateSessionLastSeenAt(TX& tx, std::string_view id, int64_t now);

// Marks session id signed in.
base::Result<void> SetSessionSignedIn(TX& tx, std::string_view id);

// Stores s signed in: a new row, or SignedIn set on the row of its ID
// (whose CSRF and times stay).
base::Result<void> InsertSignedInSession(TX& tx, const Session& s);

// Marks every session but id signed out; gives how many were signed in.
base::Result<int64_t> SignOutSessionsBut(TX& tx, std::string_view id);

// Deletes up to limit sessions last seen before the time before, oldest
// first; gives how many it deleted.
base::Result<int64_t> DeleteSessionsSeenBefore(TX& tx, int64_t before, int64_t limit);

// The key of the session IDs (row 1 of session_keys), or ErrNoRows.
base::Result<std::string> GetSessionKey(TX& tx);
base::Result<void> InsertSessionKey(TX& tx, std::string_view key);

// The signed-out session IDs: recorded at sign-out, looked up, and deleted
// once issued before the time before (up to limit of them, giving how many).
base::Result<void> InsertSignedOut(TX& tx, std::string_view id, int64_t issuedAt);
base::Result<bool> IsSignedOut(TX& tx, std::string_view id);
base::Result<int64_t> DeleteSignedOutIssuedBefore(TX& tx, int64_t before, int64_t limit);

// The peers of one network by PeerIP ascending; empty for a network without
// peers or one that does not exist.
base::Result<std::vector<Peer>> ListPeersOfNetwork(TX& tx, int64_t networkID);

// The same peers as ListPeersOfNetwork, one record at a time.
Seq<Peer> IteratePeersOfNetwork(TX& tx, int64_t networkID);

// Every peer of every network, by NetworkID and PeerIP ascending.
base::Result<std::vector<Peer>> ListEveryPeer(TX& tx);

// The same peers as ListEveryPeer, one record at a time.
Seq<Peer> IterateEveryPeer(TX& tx);

// A network and how many peers it has.
struct NetworkPeers {
  Network network;
  int64_t Peers = 0;
};
// Every network by Name in byte order, with its peers counted by the store.
base::Result<std::vector<NetworkPeers>> ListNetworksWithPeers(TX& tx);

// The peer whose API key is apiKey, or ErrNoRows.
base::Result<Peer> GetPeerByAPIKey(TX& tx, std::string_view apiKey);

// How many rows the tables hold, for the operations metrics.
struct Counts {
  int64_t Sessions = 0;
  int64_t Networks = 0;
  int64_t Peers = 0;
  int64_t RegisteredPeers = 0;  // peers whose PubKey is not empty
};
// From the tallies that triggers keep (one row read).
base::Result<Counts> GetCounts(TX& tx);

// A peer's last-seen time as stored (table last_seen).
struct Seen {
  int64_t NetworkID = 0;
  uint8_t PeerIP = 0;
  int64_t SeenAt = 0;  // Unix seconds
};
// Every stored last-seen time.
base::Result<std::vector<Seen>> ListLastSeen(TX& tx);
// Stores the time of a peer that is there now (nothing for one that is
// not), keeping a later time already stored.
base::Result<void> PutLastSeen(TX& tx, const Seen& seen);

// The largest identifier stored so far: of every Version a peer has had
// (the tallies keep it) and of the NetworkIDs stored now; 0 for none.
base::Result<int64_t> GetLargestID(TX& tx);

}  // namespace hub::store
