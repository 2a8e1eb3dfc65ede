// The console pages with their submit handlers, and the peer API.
#include <string>
#include <vector>

#include "hub/service/clock.h"
#include "hub/app.h"
#include "hub/status.h"
#include "hub/pages.h"
#include "hub/service/address.h"
#include "lib/webutil/formscanner.h"
#include "lib/webutil/middleware-logging.h"
#include "hub/wire/init_reader.h"
#include "hub/wire/state_writer.h"
#include "platform/base/bcrypt.h"
#include "platform/base/log.h"
#include "platform/http/answers.h"
#include "platform/http/auth.h"
#include "platform/http/conditional.h"
#include "platform/http/form.h"

namespace hub {

namespace {

// Page data: the session plus further named values.
tmpl::Value page(const hub::store::Session& s, std::initializer_list<std::pair<std::string, tmpl::Value>> more = {}) {
  // Session goes into the data of each page built here. The further values are copied in, since
  // the elements of an initializer_list are const and can't be moved from.
  tmpl::Record data{{"Session", pageValue(s)}};
  for (const auto& [name, value] : more) data.Set(name, value);
  return data;
}

// Takes any sized range whose elements have a pageValue overload. The order of the records is
// kept, and no records give an empty list value, not an absent one.
tmpl::Value listValue(const auto& records) {
  std::vector<tmpl::Value> out;
  out.reserve(records.size());
  for (const auto& rec : records) out.push_back(pageValue(rec));
  return tmpl::Value(std::move(out));
}

// The stored record doesn't carry the status: it is worked out at each call from the service's
// last-seen value and the current time, so two renders of the same peer can differ.
tmpl::Value statusValue(const hub::service::Service& service, const hub::store::Peer& p) {
  return peerStatusValue(p, service.Peer_LastSeen(p.NetworkID, p.PeerIP), hub::service::now());
}

// Entry i belongs to peers[i]. The network view hands this list to the page beside
// listValue(peers), so both must keep the same length and order; skipping a peer in one would
// shift the statuses of those after it.
tmpl::Value statusList(const hub::service::Service& service, const std::vector<hub::store::Peer>& peers) {
  std::vector<tmpl::Value> out;
  out.reserve(peers.size());
  for (const auto& p : peers) out.push_back(statusValue(service, p));
  return tmpl::Value(std::move(out));
}

// The peer view's data; with confirmRotate the page asks to confirm a new
// API key instead of offering the action.
tmpl::Value peerViewPage(const hub::service::Service& service, const hub::store::Session& s, const hub::store::Network& network,
                         const hub::store::Peer& peer, bool confirmRotate) {
  return page(s, {{"Network", pageValue(network)},
                  {"Peer", pageValue(peer)},
                  {"Status", statusValue(service, peer)},
                  {"RotateKey", confirmRotate}});
}

}  // namespace

// ---- Sign-in, sign-out and password ----

base::Result<void> App::_root(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  // The meeting point of the redirects to "/": handleSignedIn sends signed-out sessions there,
  // handleNotSignedIn sends signed-in ones, and the sign-in and sign-out submits end there too.
  // Only this line decides where each goes next.
  return redirect(w, r, s.SignedIn ? "/admin/network/list/" : "/sign-in/");
}

base::Result<void> App::_signin(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  return render("/sign-in.html", w, page(s));
}

base::Result<void> App::_signinSubmit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string from = ClientAddress(r.remote_addr);
  // Admit comes before the password is read or checked. A value means the address has to wait, and
  // that value is the time left, so a refused attempt costs no password check.
  if (auto wait = signins.Admit(from)) {
    w.Header().Set("Retry-After", std::to_string(wait->count()));
    httpd::Error(w, "Too many failed sign-ins", 429);
    // The 429 is already written, so this reports success; an error returned here would make the
    // session gate write a 500 on top of it.
    return {};
  }
  std::string password;
  webutil::NewFormScanner(r.form).Scan("Password", &password);
  auto done = api->Session_SignIn(s, password);
  audit->SignIn(r.remote_addr, done.has_value());
  // Done runs for each admitted attempt, ahead of the early return below. Only ErrNotAuthorized
  // counts as a failed sign-in; another error, such as one from the store, is passed as
  // kNotChecked, so that it isn't taken for a wrong password.
  signins.Done(from, done ? SignInThrottle::kSucceeded
                          : done.error() == hub::service::ErrNotAuthorized ? SignInThrottle::kFailed : SignInThrottle::kNotChecked);
  if (!done) return base::Fail(done.error());
  // The signed-in session has an ID of its own: the one the browser came
  // with (which another may have planted) stays signed out.
  setCookie(w, "SessionID", done->SessionID);
  return redirect(w, r, "/");
}

base::Result<void> App::_adminSignOut(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  return render("/admin-sign-out.html", w, page(s));
}

base::Result<void> App::_adminSignOutSubmit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  // A failed delete is logged but doesn't stop the sign-out: the audit entry, the removal of the
  // cookie and the redirect follow either way.
  if (auto done = api->Session_Delete(s.SessionID); !done) {
    base::StdLog().Printf("Failed to delete session cookie: {}", done.error().text());
  }
  audit->SignOut(r.remote_addr);
  deleteCookie(w, "SessionID");
  return redirect(w, r, "/");
}

base::Result<void> App::_adminPasswordEdit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  return render("/admin-password-edit.html", w, page(s));
}

base::Result<void> App::_adminPasswordSubmit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  hub::store::Config conf = api->Config_Get();
  // The checks and the store call sit in one lambda so that each of their early returns lands in
  // the same result. That gives one audit entry per attempt, whether it was refused, failed or
  // went through.
  auto change = [&]() -> base::Result<void> {
    std::string current, next, repeated;
    webutil::NewFormScanner(r.form)
        .Scan("CurrentPassword", &current)
        .Scan("NewPassword", &next)
        .Scan("NewPassword2", &repeated);
    // size() counts bytes, not characters: in UTF-8, six plain letters and one two-byte letter
    // make 8 and pass. Both this check and the comparison below come before the costly bcrypt
    // calls.
    if (next.size() < 8) return base::Fail("password is too short");
    if (next != repeated) return base::Fail("passwords don't match");
    if (auto ok = base::BcryptCompare(conf.Password.value_or(""), current); !ok) return ok;
    // The cost is an exponent: 10 means 2^10 = 1024 rounds, and 11 would double the time of this
    // call and of each later comparison with the hash.
    auto hash = base::BcryptHash(next, 10);
    if (!hash) return base::Fail(hash.error());
    conf.Password = std::move(*hash);
    // Whoever knew the old password is signed out everywhere but here,
    // and here goes on under a new session ID.
    auto renewed = api->Config_ChangePassword(conf, s.SessionID);
    if (!renewed) return base::Fail(renewed.error());
    // There are two layers here: the outer result says whether the change was stored, the inner
    // value holds the renewed session if there is one. Without one the browser keeps the cookie it
    // has.
    if (*renewed) setCookie(w, "SessionID", (*renewed)->SessionID);
    return {};
  };
  auto changed = change();
  // An empty Error stands for success, so one call records both outcomes. It has to run before the
  // return below, or refused attempts would leave no entry.
  audit->PasswordChange(r.remote_addr, changed ? base::Error() : changed.error());
  if (!changed) return changed;
  return redirect(w, r, "/admin/config/");
}

// ---- Networks ----

base::Result<void> App::_adminNetworkList(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto networks = api->Network_List();
  if (!networks) return base::Fail(networks.error());
  return render("/admin-network-list.html", w, page(s, {{"Networks", listValue(*networks)}}));
}

base::Result<void> App::_adminNetworkCreate(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  return render("/admin-network-create.html", w, page(s));
}

base::Result<void> App::_adminNetworkCreateSubmit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  hub::store::Network n;
  std::string address;
  webutil::NewFormScanner(r.form).Scan("Name", &n.Name).Scan("Network", &address);
  // The address is parsed before anything is stored, so text that can't be read as an address
  // creates no network.
  auto bytes = service::ParseAddress(address);
  if (!bytes) return base::Fail(bytes.error());
  n.Network = std::move(*bytes);
  // The form supplies no NetworkID. The redirect below reads it from n after this call, so neither
  // the redirect nor the audit entry may move ahead of it.
  if (auto done = api->Network_Create(n); !done) return done;
  audit->NetworkCreate(r.remote_addr, n);
  return redirect(w, r, "/admin/network/view/?NetworkID={}", n.NetworkID);
}

base::Result<void> App::_adminNetworkView(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = formGetNetworkPeers(r);
  if (!found) return base::Fail(found.error());
  // The names refer into found and copy nothing, so found has to stay alive until the page is
  // rendered.
  auto& [network, peers] = *found;
  return render("/network/network-view.html", w,
                page(s, {{"Network", pageValue(network)},
                         {"Peers", listValue(peers)},
                         {"Statuses", statusList(*api, peers)}}));
}

base::Result<void> App::_adminNetworkDelete(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = formGetNetworkPeers(r);
  if (!found) return base::Fail(found.error());
  auto& [network, peers] = *found;
  return render("/network/network-delete.html", w,
                page(s, {{"Network", pageValue(network)}, {"Peers", listValue(peers)}}));
}

// A network that still has peers is never deleted: the page offers no form
// then, and a submit that raced with a new peer is refused with the page's
// text.
base::Result<void> App::_adminNetworkDeleteSubmit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  // Only the network is loaded here. Peers read at this point could be out of date by the time of
  // the delete, so the test for emptiness is left to Network_DeleteIfEmpty.
  auto network = formGetNetwork(r);
  if (!network) return base::Fail(network.error());
  if (auto done = api->Network_DeleteIfEmpty(*network); !done) return done;
  // The entry is written from the record read before the delete, as the store no longer has it.
  audit->NetworkDelete(r.remote_addr, *network);
  return redirect(w, r, "/admin/network/list/");
}

base::Result<void> App::_adminNetworkHosts(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = formGetNetworkPeers(r);
  if (!found) return base::Fail(found.error());
  auto& [network, peers] = *found;
  std::string prefix;
  if (network.Network && network.Network->size() == 4) {
    // Read as unsigned char, the bytes are formatted as numbers from 0 to 255; fmt would print a
    // plain char as a character.
    const auto* b = reinterpret_cast<const unsigned char*>(network.Network->data());
    prefix = fmt::format("{}.{}.{}.", b[0], b[1], b[2]);
  }
  std::string listing;
  for (const auto& p : peers) fmt::format_to(std::back_inserter(listing), "{}{} {}\n", prefix, p.PeerIP, p.Name);
  // Written even when empty: the answer, and its access-log line, say 200.
  (void)w.WriteString(std::move(listing));
  return {};
}

// ---- Peers ----

// The network's peers come along for the form's script: it offers the
// lowest free address and names the addresses and names already taken.
base::Result<void> App::_adminPeerCreate(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = formGetNetworkPeers(r);
  if (!found) return base::Fail(found.error());
  auto& [network, peers] = *found;
  return render("/network/peer-create.html", w,
                page(s, {{"Network", pageValue(network)}, {"Peers", listValue(peers)}}));
}

base::Result<void> App::_adminPeerCreateSubmit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  hub::store::Peer p;
  std::string publicIP;
  auto scanned = webutil::NewFormScanner(r.form)
                     .Scan("NetworkID", &p.NetworkID)
                     .Scan("IP", &p.PeerIP)
                     .Scan("Name", &p.Name)
                     .Scan("PublicIP", &publicIP)
                     .Scan("Port", &p.Port)
                     .Scan("Relay", &p.Relay)
                     .Error();
  // One check covers the whole chain of scans, and it comes before the address is parsed, so a bad
  // field ends the request with nothing stored.
  if (!scanned) return base::Fail(scanned.error());
  auto bytes = service::ParseAddress(publicIP);
  if (!bytes) return base::Fail(bytes.error());
  p.PublicIP = std::move(*bytes);
  // A peer is never stored for a network that does not exist (it may have
  // been deleted since the page was shown).
  if (auto done = api->Peer_CreateInNetwork(p); !done) return done;
  audit->PeerCreate(r.remote_addr, p);
  return redirect(w, r, "/admin/peer/view/?NetworkID={}&PeerIP={}", p.NetworkID, p.PeerIP);
}

base::Result<void> App::_adminPeerView(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = formGetPeer(r);
  if (!found) return base::Fail(found.error());
  auto& [network, peer] = *found;
  return render("/network/peer-view.html", w, peerViewPage(*api, s, network, peer, false));
}

// The confirmation step of a new API key: the peer view asking to confirm.
base::Result<void> App::_adminPeerRotateKey(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  // This step changes nothing: the key is replaced only by the submit handler below, so opening or
  // reloading the page leaves the peer's current key in use.
  auto found = formGetPeer(r);
  if (!found) return base::Fail(found.error());
  auto& [network, peer] = *found;
  return render("/network/peer-view.html", w, peerViewPage(*api, s, network, peer, true));
}

base::Result<void> App::_adminPeerRotateKeySubmit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = formGetPeer(r);
  if (!found) return base::Fail(found.error());
  auto& [network, peer] = *found;
  auto rotated = api->Peer_RotateKey(network.NetworkID, peer.PeerIP);
  if (!rotated) return base::Fail(rotated.error());
  // From here on rotated is used, not peer, which still holds the record as it was before the new
  // key.
  audit->PeerRotateKey(r.remote_addr, *rotated);
  return redirect(w, r, "/admin/peer/view/?NetworkID={}&PeerIP={}", rotated->NetworkID, rotated->PeerIP);
}

base::Result<void> App::_adminPeerEdit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = formGetPeer(r);
  if (!found) return base::Fail(found.error());
  auto& [network, peer] = *found;
  return render("/network/peer-edit.html", w, page(s, {{"Network", pageValue(network)}, {"Peer", pageValue(peer)}}));
}

base::Result<void> App::_adminPeerEditSubmit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = formGetPeer(r);
  if (!found) return base::Fail(found.error());
  // The form is scanned over the stored record, so what it doesn't name, such as the API key,
  // keeps its stored value. NetworkID and PeerIP only find the peer; this form can't move it to
  // another address.
  auto& peer = found->second;
  std::string publicIP;
  auto scanned = webutil::NewFormScanner(r.form)
                     .Scan("Name", &peer.Name)
                     .Scan("PublicIP", &publicIP)
                     .Scan("Port", &peer.Port)
                     .Scan("Relay", &peer.Relay)
                     .Error();
  if (!scanned) return base::Fail(scanned.error());
  auto bytes = service::ParseAddress(publicIP);
  if (!bytes) return base::Fail(bytes.error());
  peer.PublicIP = std::move(*bytes);
  // The update comes after all the parsing, so a bad port or address leaves the stored peer as it
  // was, even though the copy here may be partly changed.
  if (auto done = api->Peer_Update(peer); !done) return done;
  audit->PeerEdit(r.remote_addr, peer);
  return redirect(w, r, "/admin/peer/view/?NetworkID={}&PeerIP={}", peer.NetworkID, peer.PeerIP);
}

base::Result<void> App::_adminPeerDelete(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = formGetPeer(r);
  if (!found) return base::Fail(found.error());
  auto& [network, peer] = *found;
  return render("/network/peer-delete.html", w, page(s, {{"Network", pageValue(network)}, {"Peer", pageValue(peer)}}));
}

base::Result<void> App::_adminPeerDeleteSubmit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = formGetPeer(r);
  if (!found) return base::Fail(found.error());
  auto& [network, peer] = *found;
  if (auto done = api->Peer_Delete(network.NetworkID, peer.PeerIP); !done) return done;
  audit->PeerDelete(r.remote_addr, peer);
  // Back to the network, since the peer's own view would no longer find its record.
  return redirect(w, r, "/admin/network/view/?NetworkID={}", network.NetworkID);
}

// ---- Peer API ----

base::Result<void> App::_peerInit(hub::store::Peer& peer, httpd::ResponseWriter& w, httpd::Request& r) {
  // Either sign is enough: the flag set on the request or the measured size. The 413 is written
  // here and success returned, so that the API-key gate doesn't add a 500.
  if (r.body_too_large || r.body.size() > kMaxPeerInitBody) {
    httpd::Error(w, "http: request body too large", 413);
    return {};
  }
  auto args = hub::wire::ReadPeerInitArgs(r.body);
  if (!args) return base::Fail(args.error());
  // Read before Peer_Init, so that a failed lookup ends the request before the registration is
  // stored.
  auto network = api->Network_Get(peer.NetworkID);
  if (!network) return base::Fail(network.error());
  // The keys as the gate read them: a registration that keeps them is no
  // change for the audit trail.
  bool first = peer.PubKey.value_or("").empty() && peer.PubSignKey.value_or("").empty();
  // One differing key is enough. A peer that keeps PubKey but sends a new PubSignKey is audited
  // with first false; first is true only when both stored keys were unset or empty. Both values
  // must be taken before Peer_Init stores the new keys.
  bool changed = peer.PubKey != args->EncPubKey || peer.PubSignKey != args->PubSignKey;
  if (auto done = api->Peer_Init(peer, *args); !done) return done;
  if (changed) audit->PeerRegister(r.remote_addr, peer, first);
  // The state as a fetch now reads it, which fetches after this one then
  // find in memory.
  auto state = api->Network_State(peer.NetworkID);
  if (!state) return base::Fail(state.error());
  std::string text;
  // state is a result around a shared pointer, hence the double dereference. Its ready-made body
  // is appended to the answer, not built again for this peer.
  hub::wire::AppendInitResp(text, peer.PeerIP, network->Network, (*state)->body);
  return sendJSON(w, std::move(text));
}

base::Result<void> App::_peerFetchState(hub::store::Peer& peer, httpd::ResponseWriter& w, httpd::Request& r) {
  // The route through the API-key gate; fetchStateFromView is the shorter one. Both end in
  // answerState, so a client gets the same kind of answer from either.
  auto state = api->Network_State(peer.NetworkID);
  if (!state) return base::Fail(state.error());
  answerState(w, r, peer.NetworkID, std::move(*state));
  return {};
}

// Picks one of three answers. Say the current ETag is "A": a client that sends "B" or no tag gets
// the state at once, one that sends "A" with a usable wait is held, and one that sends "A" without
// it gets a 304.
void App::answerState(httpd::ResponseWriter& w, httpd::Request& r, int64_t networkID,
                      std::shared_ptr<const hub::service::State> state) {
  // Set before the branches, so the full answer and the 304 both name the current version.
  w.Header().Set("ETag", state->etag);
  if (!httpd::NoneMatch(r, state->etag)) {
    SendState(w, std::move(state));
    return;
  }
  if (auto wait = ParseWait(r.form.Get("wait"))) {
    // Hold may give nothing. The request then falls through to the plain 304, as if no wait had
    // been asked for.
    if (auto held = w.Hold()) {
      // The handler returns before the held request is answered, so the watch takes over the
      // writer and the access logger, along with the tag of the version the client already has.
      watches->Add(networkID, state->etag, *wait, std::move(held), webutil::AccessLogger(r));
      return;
    }
  }
  w.WriteHeader(304);
}

// Returns false with nothing written, so the caller can still send the request down the normal
// route; true means it has been answered or is being held. The raw_path test leaves a path that
// was written in another form, such as with escapes, to that route.
bool App::fetchStateFromView(httpd::ResponseWriter& w, httpd::Request& r) {
  if ((r.method != "GET" && r.method != "HEAD") || r.path != "/peer/fetch-state/" || r.raw_path != r.path) {
    return false;
  }
  auto creds = httpd::BasicAuth(r);
  // Missing or unknown credentials aren't refused here: the 401 is left to the API-key gate.
  if (!creds) return false;
  auto found = api->Peer_ViewFetch(creds->second);
  if (!found) return false;
  // From here the steps of the API-key gate are repeated by hand, as this path doesn't pass
  // through it: mark the peer as seen, then parse the form, which answerState needs for wait. A
  // change to the gate may be needed here too.
  api->Peer_Seen(found->networkID, found->peerIP);
  setTransportHeaders(w, r);
  (void)httpd::ParseForm(r);
  webutil::LogAccess(r, w, [&](httpd::ResponseWriter& lw) { answerState(lw, r, found->networkID, found->state); });
  return true;
}

}  // namespace hub
