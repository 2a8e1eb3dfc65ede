/*
 * Answers a peer's state fetch: the worker's handler and the I/O thread's path each find the
 * state, then hand it to AnswerState, which picks the full state, a held watch or a 304.
 */
#include "hub/peerapi/fetch_state.h"

#include "hub/peerapi/answers.h"
#include "hub/peerapi/key_gate.h"
#include "hub/peerapi/watches.h"
#include "lib/webutil/access_log.h"
#include "lib/webutil/transport.h"
#include "platform/http/conditional.h"

namespace hub::peerapi {

base::Result<void> FetchState(Context& ctx, store::Peer& peer, httpd::ResponseWriter& w, httpd::Request& r) {
  auto state = ctx.service.GetNetworkState(peer.NetworkID);
  if (!state) return base::Fail(state.error());
  AnswerState(ctx, w, r, peer.NetworkID, std::move(*state));
  return {};
}

void AnswerState(Context& ctx, httpd::ResponseWriter& w, httpd::Request& r, int64_t networkID,
                 std::shared_ptr<const service::State> state) {
  w.Header().Set("ETag", state->etag);
  if (!httpd::NoneMatch(r, state->etag)) {
    SendState(w, std::move(state));
    return;
  }
  if (auto wait = ParseWait(r.form.Get("wait"))) {
    // Without a hold, a fetch that asked to wait falls through to the plain 304 below.
    if (auto held = w.Hold()) {
      ctx.watches.Add(networkID, state->etag, *wait, std::move(held), webutil::AccessLogger(r));
      return;
    }
  }
  w.WriteHeader(304);
}

bool FetchStateOnIo(Context& ctx, httpd::ResponseWriter& w, httpd::Request& r) {
  if ((r.method != "GET" && r.method != "HEAD") || r.path != "/peer/fetch-state/" || r.raw_path != r.path) {
    return false;
  }
  // FromView has also parsed the query by the time it returns a fetch; AnswerState relies on that
  // when it reads "wait" from r.form.
  auto found = FromView(ctx, r);
  if (!found) return false;
  webutil::SetTransportHeaders(w, r);
  webutil::LogAccess(r, w, [&](httpd::ResponseWriter& lw) { AnswerState(ctx, lw, r, found->networkID, found->state); });
  return true;
}

}  // namespace hub::peerapi
