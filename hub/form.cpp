// Reading the network and the peer that a console form names.
#include "hub/app.h"
#include "lib/webutil/formscanner.h"

namespace hub {

base::Result<hub::store::Network> App::formGetNetwork(const httpd::Request& r) {
  int64_t networkID = 0;
  // The scan's result is false on failure, so !e is the error branch. The store is asked only once
  // NetworkID has been read.
  if (auto e = webutil::NewFormScanner(r.form).Scan("NetworkID", &networkID).Error(); !e) {
    return base::Fail(e.error());
  }
  return api->Network_Get(networkID);
}

base::Result<std::pair<hub::store::Network, std::vector<hub::store::Peer>>> App::formGetNetworkPeers(const httpd::Request& r) {
  // A failed network lookup returns here, so peers are listed only for a network that was found.
  auto network = formGetNetwork(r);
  if (!network) return base::Fail(network.error());
  auto peers = api->Peer_List(network->NetworkID);
  if (!peers) return base::Fail(peers.error());
  return std::pair{std::move(*network), std::move(*peers)};
}

base::Result<std::pair<hub::store::Network, hub::store::Peer>> App::formGetPeer(const httpd::Request& r) {
  auto network = formGetNetwork(r);
  if (!network) return base::Fail(network.error());
  // The scan target is one byte, so an address within a network runs from 0 to 255. It names a
  // peer only together with the NetworkID, hence both go into the lookup.
  uint8_t peerIP = 0;
  if (auto e = webutil::NewFormScanner(r.form).Scan("PeerIP", &peerIP).Error(); !e) return base::Fail(e.error());
  auto peer = api->Peer_Get(network->NetworkID, peerIP);
  if (!peer) return base::Fail(peer.error());
  return std::pair{std::move(*network), std::move(*peer)};
}

}  // namespace hub
