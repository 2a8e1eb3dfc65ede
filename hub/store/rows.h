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

base::Result<void> Config_Insert(TX& tx, const Config& c);
base::Result<void> Config_Update(TX& tx, const Config& c);
base::Result<Config> Config_Get(TX& tx, int64_t ConfigID);

base::Result<void> Session_Insert(TX& tx, const Session& s);
base::Result<void> Session_Delete(TX& tx, std::string_view SessionID);
base::Result<Session> Session_Get(TX& tx, std::string_view SessionID);

base::Result<void> Network_Insert(TX& tx, Network& n);
base::Result<void> Network_Delete(TX& tx, int64_t NetworkID);
base::Result<Network> Network_Get(TX& tx, int64_t NetworkID);
// query selects NetworkID, Name, Network in that order.
Seq<Network> Network_Iterate(TX& tx, std::string_view query, Args args);
Seq<Network> Network_Iterate(TX& tx, std::string_view query, std::initializer_list<Arg> args = {});
base::Result<std::vector<Network>> Network_List(TX& tx, std::string_view query, Args args);
base::Result<std::vector<Network>> Network_List(TX& tx, std::string_view query,
                                                std::initializer_list<Arg> args = {});

base::Result<void> Peer_Insert(TX& tx, Peer& p);
// Writes Version, Name, PublicIP, Port and Relay; the API key and the
// registered keys stay as stored.
base::Result<void> Peer_Update(TX& tx, Peer& p);
// Writes every column but the key (NetworkID, PeerIP).
base::Result<void> Peer_UpdateFull(TX& tx, Peer& p);
base::Result<void> Peer_Delete(TX& tx, int64_t NetworkID, uint8_t PeerIP);
base::Result<Peer> Peer_Get(TX& tx, int64_t NetworkID, uint8_t PeerIP);
// query selects the ten peer columns in the order of the record.
base::Result<Peer> Peer_GetWhere(TX& tx, std::string_view query, Args args);
base::Result<Peer> Peer_GetWhere(TX& tx, std::string_view query, std::initializer_list<Arg> args = {});
Seq<Peer> Peer_Iterate(TX& tx, std::string_view query, Args args);
Seq<Peer> Peer_Iterate(TX& tx, std::string_view query, std::initializer_list<Arg> args = {});
base::Result<std::vector<Peer>> Peer_List(TX& tx, std::string_view query, Args args);
base::Result<std::vector<Peer>> Peer_List(TX& tx, std::string_view query, std::initializer_list<Arg> args = {});

}  // namespace hub::store
