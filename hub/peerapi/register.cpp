#include "hub/peerapi/register.h"

#include <string>

#include "hub/peerapi/answers.h"
#include "hub/problems/problems.h"
#include "hub/wire/init_reader.h"
#include "hub/wire/state_writer.h"
#include "platform/base/strings.h"

namespace hub::peerapi {

namespace {

// Whether r came with a form's media type, whose body the gate's form
// reader took.
bool formBody(const httpd::Request& r) {
  std::string_view type = r.header.Get("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return base::EqualFoldASCII(type, "application/x-www-form-urlencoded") ||
         base::EqualFoldASCII(type, "multipart/form-data");
}

}  // namespace

base::Result<void> Register(Context& ctx, store::Peer& peer, httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.body_too_large || r.body.size() > kMaxRegistrationBody) {
    problems::AnswerError(w, r, problems::ErrBodyTooLarge, 413);
    return {};
  }
  auto args = wire::ReadPeerInitArgs(r.body);
  if (!args) {
    // A form body was taken by the form reader: what is left is no JSON.
    if (formBody(r)) return base::Fail(base::Wrap(args.error().text(), problems::ErrFormBody));
    return base::Fail(args.error());
  }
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
