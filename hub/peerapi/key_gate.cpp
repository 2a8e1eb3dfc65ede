#include "hub/peerapi/key_gate.h"

#include <string>

#include "hub/problems/problems.h"
#include "platform/http/auth.h"
#include "platform/http/form.h"

namespace hub::peerapi {

namespace {

// The API key r carries: the password of its Basic credentials.
std::optional<std::string> apiKey(const httpd::Request& r) {
  auto creds = httpd::BasicAuth(r);
  if (!creds) return std::nullopt;
  return std::move(creds->second);
}

// What every request the gate lets in gets, however it was found.
void admit(Context& ctx, int64_t networkID, uint8_t peerIP, httpd::Request& r) {
  ctx.service.NotePeerSeen(networkID, peerIP);
  (void)httpd::ParseForm(r);
}

}  // namespace

httpd::Handler Gate(Context& ctx, Handler fn) {
  return [&ctx, fn](httpd::ResponseWriter& w, httpd::Request& r) {
    auto key = apiKey(r);
    if (!key) {
      problems::AnswerError(w, r, problems::ErrNoCredentials, 401);
      return;
    }
    auto peer = ctx.service.GetPeerByAPIKey(*key);
    if (!peer) {
      // A store that cannot be reached says so (503): the key may be good.
      problems::AnswerError(w, r, service::IsUnavailable(peer.error()) ? peer.error() : problems::ErrNoCredentials,
                            401);
      return;
    }
    admit(ctx, peer->NetworkID, peer->PeerIP, r);
    if (auto done = fn(ctx, *peer, w, r); !done) problems::AnswerError(w, r, done.error(), 500);
  };
}

std::optional<service::Service::Fetch> FromView(Context& ctx, httpd::Request& r) {
  auto key = apiKey(r);
  if (!key) return std::nullopt;
  auto found = ctx.service.FetchFromView(*key);
  if (!found) return std::nullopt;
  admit(ctx, found->networkID, found->peerIP, r);
  return found;
}

}  // namespace hub::peerapi
