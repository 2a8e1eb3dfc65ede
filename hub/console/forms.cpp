/*
 * Turns the IDs in a request's parsed form into stored records, each scanned and then fetched
 * through ctx.service. The two pair-returning functions both start with FormNetwork, so a bad or
 * unknown network ends the lookup before any peer is read. They use r.form, which the gate must
 * have filled first.
 */
#include "hub/console/forms.h"

#include "lib/webutil/form_scanner.h"

namespace hub::console {

base::Result<store::Network> FormNetwork(Context& ctx, const httpd::Request& r) {
  int64_t networkID = 0;
  if (auto e = webutil::NewFormScanner(r.form).Scan("NetworkID", &networkID).Error(); !e) {
    return base::Fail(e.error());
  }
  return ctx.service.GetNetwork(networkID);
}

base::Result<std::pair<store::Network, std::vector<store::Peer>>> FormNetworkPeers(Context& ctx,
                                                                                   const httpd::Request& r) {
  auto network = FormNetwork(ctx, r);
  if (!network) return base::Fail(network.error());
  auto peers = ctx.service.ListPeers(network->NetworkID);
  if (!peers) return base::Fail(peers.error());
  return std::pair{std::move(*network), std::move(*peers)};
}

base::Result<std::pair<store::Network, store::Peer>> FormPeer(Context& ctx, const httpd::Request& r) {
  auto network = FormNetwork(ctx, r);
  if (!network) return base::Fail(network.error());
  uint8_t peerIP = 0;
  if (auto e = webutil::NewFormScanner(r.form).Scan("PeerIP", &peerIP).Error(); !e) return base::Fail(e.error());
  // The key is the fetched network's own NetworkID, so the pair always belongs together.
  auto peer = ctx.service.GetPeer(network->NetworkID, peerIP);
  if (!peer) return base::Fail(peer.error());
  return std::pair{std::move(*network), std::move(*peer)};
}

}  // namespace hub::console
