// The network pages: the list, a new network, a network's page with its
// peers, its deletion, and its hosts listing.
#include <algorithm>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "hub/console/forms.h"
#include "hub/console/handlers.h"
#include "hub/console/pages.h"
#include "hub/console/status.h"
#include "hub/problems/problems.h"
#include "hub/service/address.h"
#include "hub/service/errors.h"
#include "lib/webutil/form_scanner.h"

namespace hub::console {

base::Result<void> NetworkList(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto networks = ctx.service.ListNetworks();
  if (!networks) return base::Fail(networks.error());
  return Render(ctx, "/admin-network-list.html", w, Page(s, {{"Networks", ListValue(*networks)}}));
}

base::Result<void> NetworkCreate(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  return Render(ctx, "/admin-network-create.html", w, Page(s));
}

base::Result<void> NetworkCreateSubmit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  store::Network n;
  std::string address;
  webutil::NewFormScanner(r.form).Scan("Name", &n.Name).Scan("Network", &address);
  // The address is parsed before the service is called, so one that does not parse is reported
  // against the form field Network and nothing is created.
  auto bytes = service::ParseAddress(address);
  if (!bytes) return base::Fail(problems::AtField(bytes.error(), "Network"));
  n.Network = std::move(*bytes);
  // Nothing here sets n.NetworkID: the audit entry and the redirect below rely on CreateNetwork to
  // fill it in. On a refusal the subject names the network by the parsed address, formatted back
  // to text, and by its name.
  if (auto done = ctx.service.CreateNetwork(n); !done) {
    return base::Fail(
        problems::About(done.error(), {.address = service::FormatAddress(n.Network.value_or("")), .name = n.Name}));
  }
  // Reached only once the create has succeeded, so refused attempts leave no entry here.
  ctx.audit.NetworkCreate(r.remote_addr, n);
  return Redirect(w, r, "/admin/network/view/?NetworkID={}", n.NetworkID);
}

base::Result<void> NetworkView(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = FormNetworkPeers(ctx, r);
  if (!found) return base::Fail(found.error());
  // These names refer into found, which therefore has to outlive the Render call.
  auto& [network, peers] = *found;
  return Render(ctx, "/network/network-view.html", w,
                Page(s, {{"Network", PageValue(network)},
                         {"Peers", ListValue(peers)},
                         {"Statuses", PeerStatuses(ctx.service, peers)}}));
}

namespace {

// "1 peer", "2 peers".
std::string peerCount(size_t n) { return fmt::format("{} peer{}", n, n == 1 ? "" : "s"); }

}  // namespace

base::Result<void> NetworkDelete(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = FormNetworkPeers(ctx, r);
  if (!found) return base::Fail(found.error());
  auto& [network, peers] = *found;
  // WithPeers false marks the plain deletion page; NetworkDeleteWithPeers renders the same
  // template with true. The peers are listed so that the page can tell whether the network is
  // empty.
  return Render(ctx, "/network/network-delete.html", w,
                Page(s, {{"Network", PageValue(network)},
                         {"Peers", ListValue(peers)},
                         {"PeerCount", peerCount(peers.size())},
                         {"WithPeers", false}}));
}

// The confirmation carries what it showed (how many peers, the largest
// Version among them), so that a peer made or changed since then is never
// deleted unseen: the service refuses the delete then.
base::Result<void> NetworkDeleteWithPeers(Context& ctx, store::Session& s, httpd::ResponseWriter& w,
                                          httpd::Request& r) {
  auto found = FormNetworkPeers(ctx, r);
  if (!found) return base::Fail(found.error());
  auto& [network, peers] = *found;
  // With no peers there is nothing to confirm here, so the browser goes to the plain deletion
  // page, whose submit handles an empty network.
  if (peers.empty()) return Redirect(w, r, "/admin/network/delete/?NetworkID={}", network.NetworkID);
  // Peers at versions 3, 7 and 5 give a Count of 3 and a Version of 7. The submit expects these
  // two back in the form fields Peers and Version.
  int64_t version = 0;
  for (const auto& p : peers) version = std::max(version, p.Version);
  // The delete page's template, asking to confirm.
  return Render(ctx, "/network/network-delete.html", w,
                Page(s, {{"Network", PageValue(network)},
                         {"WithPeers", true},
                         {"Peers", tmpl::Value(std::vector<tmpl::Value>())},
                         {"Count", static_cast<int64_t>(peers.size())},
                         {"PeerCount", peerCount(peers.size())},
                         {"Version", version}}));
}

base::Result<void> NetworkDeleteWithPeersSubmit(Context& ctx, store::Session& s, httpd::ResponseWriter& w,
                                                httpd::Request& r) {
  auto network = FormNetwork(ctx, r);
  if (!network) return base::Fail(network.error());
  int64_t count = 0, version = 0;
  auto scanned = webutil::NewFormScanner(r.form).Scan("Peers", &count).Scan("Version", &version).Error();
  if (!scanned) return base::Fail(scanned.error());
  // A negative count must be refused before the cast below: as a size_t, -1 would wrap to the
  // largest value there is. It gets the same error as a network that has changed.
  if (count < 0) return base::Fail(problems::About(service::ErrNetworkChanged, {.network = network->Name}));
  // The count and version go along unchecked by this handler: comparing them with the stored peers
  // is left to the service, which returns the peers it deleted.
  auto deleted = ctx.service.DeleteNetworkWithPeers(*network, static_cast<size_t>(count), version);
  if (!deleted) return base::Fail(problems::About(deleted.error(), {.network = network->Name}));
  // The entries come from the list the delete returned, not from an earlier read, so they name the
  // peers that went with the network. Each peer is logged before the network itself.
  for (const auto& p : *deleted) ctx.audit.PeerDelete(r.remote_addr, p);
  ctx.audit.NetworkDelete(r.remote_addr, *network);
  return Redirect(w, r, "/admin/network/list/");
}

// A network that still has peers is never deleted: the page offers no form
// then, and a submit that raced with a new peer is refused with the page's
// text.
base::Result<void> NetworkDeleteSubmit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto network = FormNetwork(ctx, r);
  if (!network) return base::Fail(network.error());
  // One service call both tests for peers and deletes. Counting the peers here first would leave a
  // gap in which a new one could appear.
  if (auto done = ctx.service.DeleteNetworkIfEmpty(*network); !done) {
    return base::Fail(problems::About(done.error(), {.network = network->Name}));
  }
  ctx.audit.NetworkDelete(r.remote_addr, *network);
  return Redirect(w, r, "/admin/network/list/");
}

base::Result<void> NetworkHosts(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  auto found = FormNetworkPeers(ctx, r);
  if (!found) return base::Fail(found.error());
  auto& [network, peers] = *found;
  std::string prefix;
  if (network.Network && network.Network->size() == 4) {
    // The bytes are read as unsigned char because fmt prints a plain char as a character, not as a
    // number such as 192.
    const auto* b = reinterpret_cast<const unsigned char*>(network.Network->data());
    prefix = fmt::format("{}.{}.{}.", b[0], b[1], b[2]);
  }
  std::string listing;
  for (const auto& p : peers) fmt::format_to(std::back_inserter(listing), "{}{} {}\n", prefix, p.PeerIP, p.Name);
  // Written even when empty: the answer, and its access-log line, say 200.
  (void)w.WriteString(std::move(listing));
  return {};
}

}  // namespace hub::console
