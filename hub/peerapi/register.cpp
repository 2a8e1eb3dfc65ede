#include "hub/peerapi/register.h"

#include <string>

#include "hub/peerapi/answers.h"
#include "hub/wire/init_reader.h"
#include "hub/wire/state_writer.h"
#include "platform/http/answers.h"

namespace hub::peerapi {

base::Result<void> Register(Context& ctx, store::Peer& peer, httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.body_too_large || r.body.size() > kMaxRegistrationBody) {
    httpd::Error(w, "http: request body too large", 413);
    return {};
  }
  auto args = wire::ReadPeerInitArgs(r.body);
  if (!args) return base::Fail(args.error());
  auto network = ctx.service.GetNetwork(peer.NetworkID);
  if (!network) return base::Fail(network.error());
  // The keys as the gate read them: a registration that keeps them is no
  // change for the audit trail.
  bool first = peer.PubKey.value_or("").empty() && peer.PubSignKey.value_or("").empty();
  bool changed = peer.PubKey != args->EncPubKey || peer.PubSignKey != args->PubSignKey;
  if (auto done = ctx.service.InitPeer(peer, *args); !done) return done;
  if (changed) ctx.audit.PeerRegister(r.remote_addr, peer, first);
  // The state as a fetch now reads it, which fetches after this one then
  // find in memory.
  auto state = ctx.service.GetNetworkState(peer.NetworkID);
  if (!state) return base::Fail(state.error());
  std::string text;
  wire::AppendInitResp(text, peer.PeerIP, network->Network, (*state)->body);
  SendJSON(w, std::move(text));
  return {};
}

}  // namespace hub::peerapi
