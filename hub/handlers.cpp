// The console pages with their submit handlers, and the peer API.
#include <string>
#include <vector>

#include "hub/app.h"
#include "hub/util.h"
#include "lib/webutil/formscanner.h"
#include "m/json.h"
#include "platform/base/bcrypt.h"
#include "platform/base/log.h"
#include "platform/http/answers.h"

namespace hub {

namespace {

// Page data: the session plus further named values.
tmpl::Value page(const db::Session& s, std::initializer_list<std::pair<std::string, tmpl::Value>> more = {}) {
  tmpl::Record data{{"Session", pageValue(s)}};
  for (const auto& [name, value] : more) data.Set(name, value);
  return data;
}

tmpl::Value listValue(const auto& records) {
  std::vector<tmpl::Value> out;
  out.reserve(records.size());
  for (const auto& rec : records) out.push_back(pageValue(rec));
  return tmpl::Value(std::move(out));
}

}  // namespace

// ---- Sign-in, sign-out and password ----

base::Result<void> App::_root(db::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  return redirect(w, r, s.SignedIn ? "/admin/network/list/" : "/sign-in/");
}

base::Result<void> App::_signin(db::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  return render("/sign-in.html", w, page(s));
}

base::Result<void> App::_signinSubmit(db::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  std::string password;
  webutil::NewFormScanner(r.form).Scan("Password", &password);
  if (auto done = api->Session_SignIn(s, password); !done) return done;
  return redirect(w, r, "/");
}

base::Result<void> App::_adminSignOut(db::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  return render("/admin-sign-out.html", w, page(s));
}

base::Result<void> App::_adminSignOutSubmit(db::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  if (auto done = api->Session_Delete(s.SessionID); !done) {
    base::StdLog().Printf("Failed to delete session cookie: {}", done.error().text());
  }
  deleteCookie(w, "SessionID");
  return redirect(w, r, "/");
}

base::Result<void> App::_adminPasswordEdit(db::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  return render("/admin-password-edit.html", w, page(s));
}

base::Result<void> App::_adminPasswordSubmit(db::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  db::Config conf = api->Config_Get();
  std::string current, next, repeated;
  webutil::NewFormScanner(r.form)
      .Scan("CurrentPassword", &current)
      .Scan("NewPassword", &next)
      .Scan("NewPassword2", &repeated);
  if (next.size() < 8) return base::Fail("password is too short");
  if (next != repeated) return base::Fail("passwords don't match");
  if (auto ok = base::BcryptCompare(conf.Password.value_or(""), current); !ok) return ok;
  auto hash = base::BcryptHash(next, 10);
  if (!hash) return base::Fail(hash.error());
  conf.Password = std::move(*hash);
  if (auto done = api->Config_Update(conf); !done) return done;
  return redirect(w, r, "/admin/config/");
}

// ---- Networks ----

base::Result<void> App::_adminNetworkList(db::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto networks = api->Network_List();
  if (!networks) return base::Fail(networks.error());
  return render("/admin-network-list.html", w, page(s, {{"Networks", listValue(*networks)}}));
}

base::Result<void> App::_adminNetworkCreate(db::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  return render("/admin-network-create.html", w, page(s));
}

base::Result<void> App::_adminNetworkCreateSubmit(db::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  db::Network n;
  std::string address;
  webutil::NewFormScanner(r.form).Scan("Name", &n.Name).Scan("Network", &address);
  auto bytes = stringToIP(address);
  if (!bytes) return base::Fail(bytes.error());
  n.Network = std::move(*bytes);
  if (auto done = api->Network_Create(n); !done) return done;
  return redirect(w, r, "/admin/network/view/?NetworkID={}", n.NetworkID);
}

base::Result<void> App::_adminNetworkView(db::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = formGetNetworkPeers(r);
  if (!found) return base::Fail(found.error());
  auto& [network, peers] = *found;
  return render("/network/network-view.html", w,
                page(s, {{"Network", pageValue(network)}, {"Peers", listValue(peers)}}));
}

base::Result<void> App::_adminNetworkDelete(db::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = formGetNetworkPeers(r);
  if (!found) return base::Fail(found.error());
  auto& [network, peers] = *found;
  return render("/network/network-delete.html", w,
                page(s, {{"Network", pageValue(network)}, {"Peers", listValue(peers)}}));
}

// A network that still has peers is never deleted: the page offers no form
// then, and a submit that raced with a new peer is refused with the page's
// text.
base::Result<void> App::_adminNetworkDeleteSubmit(db::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto network = formGetNetwork(r);
  if (!network) return base::Fail(network.error());
  if (auto done = api->Network_DeleteIfEmpty(*network); !done) return done;
  return redirect(w, r, "/admin/network/list/");
}

base::Result<void> App::_adminNetworkHosts(db::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = formGetNetworkPeers(r);
  if (!found) return base::Fail(found.error());
  auto& [network, peers] = *found;
  std::string prefix;
  if (network.Network && network.Network->size() == 4) {
    const auto* b = reinterpret_cast<const unsigned char*>(network.Network->data());
    prefix = fmt::format("{}.{}.{}.", b[0], b[1], b[2]);
  }
  std::string listing;
  for (const auto& p : peers) fmt::format_to(std::back_inserter(listing), "{}{} {}\n", prefix, p.PeerIP, p.Name);
  if (!listing.empty()) (void)w.Write(listing);
  return {};
}

// ---- Peers ----

base::Result<void> App::_adminPeerCreate(db::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto network = formGetNetwork(r);
  if (!network) return base::Fail(network.error());
  return render("/network/peer-create.html", w, page(s, {{"Network", pageValue(*network)}}));
}

base::Result<void> App::_adminPeerCreateSubmit(db::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  db::Peer p;
  std::string publicIP;
  auto scanned = webutil::NewFormScanner(r.form)
                     .Scan("NetworkID", &p.NetworkID)
                     .Scan("IP", &p.PeerIP)
                     .Scan("Name", &p.Name)
                     .Scan("PublicIP", &publicIP)
                     .Scan("Port", &p.Port)
                     .Scan("Relay", &p.Relay)
                     .Error();
  if (!scanned) return base::Fail(scanned.error());
  auto bytes = stringToIP(publicIP);
  if (!bytes) return base::Fail(bytes.error());
  p.PublicIP = std::move(*bytes);
  // A peer is never stored for a network that does not exist (it may have
  // been deleted since the page was shown).
  if (auto done = api->Peer_CreateInNetwork(p); !done) return done;
  return redirect(w, r, "/admin/peer/view/?NetworkID={}&PeerIP={}", p.NetworkID, p.PeerIP);
}

base::Result<void> App::_adminPeerView(db::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = formGetPeer(r);
  if (!found) return base::Fail(found.error());
  auto& [network, peer] = *found;
  return render("/network/peer-view.html", w, page(s, {{"Network", pageValue(network)}, {"Peer", pageValue(peer)}}));
}

base::Result<void> App::_adminPeerEdit(db::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = formGetPeer(r);
  if (!found) return base::Fail(found.error());
  auto& [network, peer] = *found;
  return render("/network/peer-edit.html", w, page(s, {{"Network", pageValue(network)}, {"Peer", pageValue(peer)}}));
}

base::Result<void> App::_adminPeerEditSubmit(db::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = formGetPeer(r);
  if (!found) return base::Fail(found.error());
  auto& peer = found->second;
  std::string publicIP;
  auto scanned = webutil::NewFormScanner(r.form)
                     .Scan("Name", &peer.Name)
                     .Scan("PublicIP", &publicIP)
                     .Scan("Port", &peer.Port)
                     .Scan("Relay", &peer.Relay)
                     .Error();
  if (!scanned) return base::Fail(scanned.error());
  auto bytes = stringToIP(publicIP);
  if (!bytes) return base::Fail(bytes.error());
  peer.PublicIP = std::move(*bytes);
  if (auto done = api->Peer_Update(peer); !done) return done;
  return redirect(w, r, "/admin/peer/view/?NetworkID={}&PeerIP={}", peer.NetworkID, peer.PeerIP);
}

base::Result<void> App::_adminPeerDelete(db::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = formGetPeer(r);
  if (!found) return base::Fail(found.error());
  auto& [network, peer] = *found;
  return render("/network/peer-delete.html", w, page(s, {{"Network", pageValue(network)}, {"Peer", pageValue(peer)}}));
}

base::Result<void> App::_adminPeerDeleteSubmit(db::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = formGetPeer(r);
  if (!found) return base::Fail(found.error());
  auto& [network, peer] = *found;
  if (auto done = api->Peer_Delete(network.NetworkID, peer.PeerIP); !done) return done;
  return redirect(w, r, "/admin/network/view/?NetworkID={}", network.NetworkID);
}

// ---- Peer API ----

base::Result<void> App::peersArray(int64_t networkID, m::StateWriter& slots) {
  for (auto& [p, err] : api->Peer_Iterate(networkID)) {
    if (err) return base::Fail(err);
    if (!p.PubKey || p.PubKey->empty()) continue;
    // The listing is ordered by PeerIP, unique within a network.
    if (!slots.Put(p.PeerIP, m::RefOf(p))) {
      return base::Fail(fmt::format("peer {} listed out of order", p.PeerIP));
    }
  }
  return {};
}

base::Result<void> App::_peerInit(db::Peer& peer, httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.body_too_large || r.body.size() > kMaxPeerInitBody) {
    httpd::Error(w, "http: request body too large", 413);
    return {};
  }
  auto args = m::ReadPeerInitArgs(r.body);
  if (!args) return base::Fail(args.error());
  auto network = api->Network_Get(peer.NetworkID);
  if (!network) return base::Fail(network.error());
  if (auto done = api->Peer_Init(peer, *args); !done) return done;
  std::string text;
  m::StateWriter resp(text, peer.PeerIP, network->Network);
  if (auto filled = peersArray(peer.NetworkID, resp); !filled) return filled;
  resp.Finish();
  return sendJSON(w, std::move(text));
}

base::Result<void> App::_peerFetchState(db::Peer& peer, httpd::ResponseWriter& w, httpd::Request& r) {
  std::string text;
  m::StateWriter state(text);
  if (auto filled = peersArray(peer.NetworkID, state); !filled) return filled;
  state.Finish();
  return sendJSON(w, std::move(text));
}

}  // namespace hub
