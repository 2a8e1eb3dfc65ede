// The messages that pass between the hub and the peers. Their JSON form
// (state_writer.h, init_reader.h) is the contract with every peer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace hub::wire {

// A byte string is absent (std::nullopt) or present, and a present one may
// be empty; the two differ on the wire (null vs "").
using Bytes = std::optional<std::string>;

// One registered peer of a network.
struct Peer {
  uint8_t PeerIP = 0;
  int64_t Version = 0;
  std::string Name;
  Bytes PublicIP;
  uint16_t Port = 0;
  bool Relay = false;
  Bytes PubKey;
  Bytes PubSignKey;
};

// The state of one network: slot i holds the registered peer whose PeerIP is i.
struct NetworkState {
  std::array<std::optional<Peer>, 256> Peers;
};

// The registration request of a peer.
struct PeerInitArgs {
  Bytes EncPubKey;
  Bytes PubSignKey;
};

// The answer to a registration.
struct PeerInitResp {
  uint8_t PeerIP = 0;
  Bytes Network;
  wire::NetworkState NetworkState;
};

}  // namespace hub::wire
