// The uniform record functions: insert, update, delete, get, iterate and
// list for each record, each one exact statement run through any TX.
//
// Inserts of networks and peers, and both peer updates, run Sanitize and
// Validate first (the caller's record is changed by Sanitize even when
// validation then fails). Updates and deletes give ErrNoRows when they touch
// no row and panic with "multiple rows updated" or "multiple rows deleted"
// when they touch more than one. Database errors, SQLite's constraint
// messages among them, pass through unchanged.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "hub/store/records.h"

namespace hub::store {

base::Result<void> InsertConfig(TX& tx, const Config& c);
base::Result<void> UpdateConfig(TX& tx, const Config& c);
base::Result<Config> GetConfig(TX& tx, int64_t ConfigID);

base::Result<void> InsertSession(TX& tx, const Session& s);
base::Result<void> DeleteSession(TX& tx, std::string_view SessionID);
base::Result<Session> GetSession(TX& tx, std::string_view SessionID);

base::Result<void> InsertNetwork(TX& tx, Network& n);
base::Result<void> DeleteNetwork(TX& tx, int64_t NetworkID);
base::Result<Network> GetNetwork(TX& tx, int64_t NetworkID);
// query selects NetworkID, Name, Network in that order.
Seq<Network> IterateNetworks(TX& tx, std::string_view query, Args args);
Seq<Network> IterateNetworks(TX& tx, std::string_view query, std::initializer_list<Arg> args = {});
base::Result<std::vector<Network>> ListNetworks(TX& tx, std::string_view query, Args args);
base::Result<std::vector<Network>> ListNetworks(TX& tx, std::string_view query, std::initializer_list<Arg> args = {});

base::Result<void> InsertPeer(TX& tx, Peer& p);
// Writes Version, Name, PublicIP, Port and Relay; the API key and the
// registered keys stay as stored.
base::Result<void> UpdatePeer(TX& tx, Peer& p);
// Writes every column but the key (NetworkID, PeerIP).
base::Result<void> UpdatePeerFull(TX& tx, Peer& p);
base::Result<void> DeletePeer(TX& tx, int64_t NetworkID, uint8_t PeerIP);
base::Result<Peer> GetPeer(TX& tx, int64_t NetworkID, uint8_t PeerIP);
// query selects the ten peer columns in the order of the record.
base::Result<Peer> GetPeerWhere(TX& tx, std::string_view query, Args args);
base::Result<Peer> GetPeerWhere(TX& tx, std::string_view query, std::initializer_list<Arg> args = {});
Seq<Peer> IteratePeers(TX& tx, std::string_view query, Args args);
Seq<Peer> IteratePeers(TX& tx, std::string_view query, std::initializer_list<Arg> args = {});
base::Result<std::vector<Peer>> ListPeers(TX& tx, std::string_view query, Args args);
base::Result<std::vector<Peer>> ListPeers(TX& tx, std::string_view query, std::initializer_list<Arg> args = {});

}  // namespace hub::store
