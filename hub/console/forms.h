// Reading the network and the peer that a console form names: the fields
// NetworkID and PeerIP, then the records from the service. A field that
// does not scan gives the scanner's error; a record that is not stored, the
// store's no-rows error.
#pragma once

#include <utility>
#include <vector>

#include "hub/console/context.h"

namespace hub::console {

base::Result<store::Network> FormNetwork(Context& ctx, const httpd::Request& r);
// The network with its peers by PeerIP.
base::Result<std::pair<store::Network, std::vector<store::Peer>>> FormNetworkPeers(Context& ctx,
                                                                                   const httpd::Request& r);
base::Result<std::pair<store::Network, store::Peer>> FormPeer(Context& ctx, const httpd::Request& r);

}  // namespace hub::console
