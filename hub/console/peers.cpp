// The peer pages: a new peer, a peer's page, its edit, its deletion, and
// a new API key for it.
#include <string>

#include "hub/console/enrollment.h"
#include "hub/console/forms.h"
#include "hub/console/handlers.h"
#include "hub/console/pages.h"
#include "hub/console/status.h"
#include "hub/problems/problems.h"
#include "hub/service/address.h"
#include "lib/webutil/form_scanner.h"

namespace hub::console {

namespace {

// The peer view's data; with confirmRotate the page asks to confirm a new
// API key instead of offering the action.
tmpl::Value peerViewPage(const service::Service& service, const store::Session& s, const store::Network& network,
                         const store::Peer& peer, bool confirmRotate) {
  return Page(s, {{"Network", PageValue(network)},
                  {"Peer", PageValue(peer)},
                  {"Status", PeerStatus(service, peer)},
                  {"RotateKey", confirmRotate}});
}

// What a refused peer record is about, for the problem's detail: its
// network's name and its address in it, as far as they are known.
base::Error aboutPeer(Context& ctx, base::Error err, const store::Peer& p) {
  problems::Subject subject{.name = p.Name, .addressField = "PublicIP"};
  if (auto network = ctx.service.GetNetwork(p.NetworkID);
      network && network->Network && network->Network->size() == 4) {
    std::string address = *network->Network;
    address[3] = static_cast<char>(p.PeerIP);
    subject.network = network->Name;
    subject.address = service::FormatAddress(address);
  }
  return problems::About(std::move(err), std::move(subject));
}

}  // namespace

// The network's peers come along for the form's script: it offers the
// lowest free address and names the addresses and names already taken.
base::Result<void> PeerCreate(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = FormNetworkPeers(ctx, r);
  if (!found) return base::Fail(found.error());
  auto& [network, peers] = *found;
  return Render(ctx, "/network/peer-create.html", w,
                Page(s, {{"Network", PageValue(network)}, {"Peers", ListValue(peers)}}));
}

base::Result<void> PeerCreateSubmit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  store::Peer p;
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
  auto bytes = service::ParseAddress(publicIP);
  if (!bytes) return base::Fail(problems::AtField(bytes.error(), "PublicIP"));
  p.PublicIP = std::move(*bytes);
  // A peer is never stored for a network that does not exist (it may have
  // been deleted since the page was shown).
  if (auto done = ctx.service.CreatePeerInNetwork(p); !done) return base::Fail(aboutPeer(ctx, done.error(), p));
  ctx.audit.PeerCreate(r.remote_addr, p);
  return Redirect(w, r, "/admin/peer/view/?NetworkID={}&PeerIP={}", p.NetworkID, p.PeerIP);
}

base::Result<void> PeerView(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = FormPeer(ctx, r);
  if (!found) return base::Fail(found.error());
  auto& [network, peer] = *found;
  return Render(ctx, "/network/peer-view.html", w, peerViewPage(ctx.service, s, network, peer, false));
}

// The confirmation step of a new API key: the peer view asking to confirm.
base::Result<void> PeerRotateKey(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = FormPeer(ctx, r);
  if (!found) return base::Fail(found.error());
  auto& [network, peer] = *found;
  return Render(ctx, "/network/peer-view.html", w, peerViewPage(ctx.service, s, network, peer, true));
}

base::Result<void> PeerRotateKeySubmit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = FormPeer(ctx, r);
  if (!found) return base::Fail(found.error());
  auto& [network, peer] = *found;
  auto rotated = ctx.service.RotatePeerKey(network.NetworkID, peer.PeerIP);
  if (!rotated) return base::Fail(rotated.error());
  ctx.audit.PeerRotateKey(r.remote_addr, *rotated);
  return Redirect(w, r, "/admin/peer/view/?NetworkID={}&PeerIP={}", rotated->NetworkID, rotated->PeerIP);
}

base::Result<void> PeerEdit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = FormPeer(ctx, r);
  if (!found) return base::Fail(found.error());
  auto& [network, peer] = *found;
  return Render(ctx, "/network/peer-edit.html", w,
                Page(s, {{"Network", PageValue(network)}, {"Peer", PageValue(peer)}}));
}

base::Result<void> PeerEditSubmit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = FormPeer(ctx, r);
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
  auto bytes = service::ParseAddress(publicIP);
  if (!bytes) return base::Fail(problems::AtField(bytes.error(), "PublicIP"));
  peer.PublicIP = std::move(*bytes);
  if (auto done = ctx.service.UpdatePeer(peer); !done) return base::Fail(aboutPeer(ctx, done.error(), peer));
  ctx.audit.PeerEdit(r.remote_addr, peer);
  return Redirect(w, r, "/admin/peer/view/?NetworkID={}&PeerIP={}", peer.NetworkID, peer.PeerIP);
}

base::Result<void> PeerDelete(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = FormPeer(ctx, r);
  if (!found) return base::Fail(found.error());
  auto& [network, peer] = *found;
  return Render(ctx, "/network/peer-delete.html", w,
                Page(s, {{"Network", PageValue(network)}, {"Peer", PageValue(peer)}}));
}

base::Result<void> PeerDeleteSubmit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = FormPeer(ctx, r);
  if (!found) return base::Fail(found.error());
  auto& [network, peer] = *found;
  if (auto done = ctx.service.DeletePeer(network.NetworkID, peer.PeerIP); !done) return done;
  ctx.audit.PeerDelete(r.remote_addr, peer);
  return Redirect(w, r, "/admin/network/view/?NetworkID={}", network.NetworkID);
}

// The enrollment file, to be saved: it holds the API key, so no copy of it
// is kept on the way (the gate's Cache-Control: no-store).
base::Result<void> PeerEnrollment(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = FormPeer(ctx, r);
  if (!found) return base::Fail(found.error());
  auto& [network, peer] = *found;
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Disposition",
                 fmt::format("attachment; filename=\"enrollment-{}-{}.json\"", network.Name, peer.PeerIP));
  (void)w.WriteString(EnrollmentFile(HubURL(r.tls, r.host), network, peer));
  return {};
}

// The same bytes as a QR code, for the peer's page.
base::Result<void> PeerEnrollmentCode(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = FormPeer(ctx, r);
  if (!found) return base::Fail(found.error());
  auto& [network, peer] = *found;
  auto svg = QRCodeSVG(EnrollmentFile(HubURL(r.tls, r.host), network, peer));
  if (!svg) return base::Fail(svg.error());
  w.Header().Set("Content-Type", "image/svg+xml");
  (void)w.WriteString(std::move(*svg));
  return {};
}

}  // namespace hub::console
