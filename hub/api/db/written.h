// The hand-written statements beside the uniform family. The two session
// updates look at no row count: a missing session is not an error here.
#pragma once

#include <string_view>
#include <vector>

#include "hub/api/db/records.h"

namespace db {

// Sets LastSeenAt of session id to now (Unix seconds); the first form reads
// the wall clock.
base::Result<void> Session_UpdateLastSeenAt(TX& tx, std::string_view id);
base::Result<void> Session_UpdateLastSeenAt(TX& tx, std::string_view id, int64_t now);

// Marks session id signed in.
base::Result<void> Session_SetSignedIn(TX& tx, std::string_view id);

// Marks every session signed out (their CSRF tokens stay good, so a
// sign-in page already shown still works).
base::Result<void> Session_SignOutAll(TX& tx);

// The peers of one network by PeerIP ascending; empty for a network without
// peers or one that does not exist.
base::Result<std::vector<Peer>> Peer_ListAll(TX& tx, int64_t networkID);

// The same peers as Peer_ListAll, one record at a time.
Seq<Peer> Peer_IterateAll(TX& tx, int64_t networkID);

// Every peer of every network, by NetworkID and PeerIP ascending.
base::Result<std::vector<Peer>> Peer_ListEvery(TX& tx);

// The peer whose API key is apiKey, or ErrNoRows.
base::Result<Peer> Peer_GetByAPIKey(TX& tx, std::string_view apiKey);

// How many rows the tables hold, for the operations metrics.
struct Counts {
  int64_t Sessions = 0;
  int64_t Networks = 0;
  int64_t Peers = 0;
  int64_t RegisteredPeers = 0;  // peers whose PubKey is not empty
};
base::Result<Counts> Counts_Get(TX& tx);

}  // namespace db
