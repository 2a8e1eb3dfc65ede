// networks and peers: what the console lists, as text or JSON.
#include <boost/json.hpp>

#include <string_view>

#include <fmt/format.h>

#include "hub/ctl/command.h"
#include "hub/service/address.h"
#include "platform/base/strings.h"

namespace hub::ctl {
namespace {

// A blank cell would make the columns after it look shifted, both to a reader and to a tool that
// splits rows at blanks.
std::string orDash(std::string s) { return s.empty() ? "-" : s; }

// A name of the store as a cell of a table: control bytes and invalid
// UTF-8 escaped, so that no name can move the cursor or forge a row.
std::string cell(std::string_view name) { return base::Escape(name); }

// The whole list is read before anything is printed, so a store error leaves standard output
// empty. With no networks, JSON output is [] and the table is its heading alone.
base::Result<void> networks(const Call& call) {
  auto store = OpenStore(call);
  if (!store) return base::Fail(store.error());
  auto all = (*store)->ListNetworksWithPeers();  // the peers counted by the store
  if (!all) return base::Fail(all.error());
  if (call.json) {
    boost::json::array out;
    for (size_t i = 0; i < all->size(); i++) {
      const auto& [n, peers] = (*all)[i];
      // Names go through ValidText and not cell here: the serializer escapes control characters
      // itself, but needs valid UTF-8. The lambda gives the element's zero-based place for the
      // note, such as "[2].Name".
      out.push_back({{"NetworkID", n.NetworkID},
                     {"Name", ValidText(call, n.Name, [i] { return fmt::format("[{}].Name", i); })},
                     {"Network", service::FormatAddress(n.Network.value_or(""))},
                     {"Peers", peers}});
    }
    return Print(boost::json::serialize(out) + "\n");
  }
  std::vector<std::vector<std::string>> rows{{"NAME", "NETWORK", "PEERS", "NETWORKID"}};
  for (const auto& [n, peers] : *all) {
    rows.push_back({cell(n.Name), service::FormatAddress(n.Network.value_or("")) + "/24", std::to_string(peers),
                    std::to_string(n.NetworkID)});
  }
  return Print(Table(rows));
}

// args[0] exists because runCommand has compared the argument count with the 1 in kPeers.
// FindNetwork tries names first, so a network named "12" is chosen over the one whose NetworkID is
// 12.
base::Result<void> peers(const Call& call) {
  auto store = OpenStore(call);
  if (!store) return base::Fail(store.error());
  auto network = FindNetwork(**store, call.args[0]);
  if (!network) return base::Fail(network.error());
  auto list = (*store)->ListPeers(network->NetworkID);
  if (!list) return base::Fail(list.error());
  // A null PubKey and an empty one both count as not registered. Only this yes or no is shown, not
  // the key.
  auto registered = [](const store::Peer& p) { return !p.PubKey.value_or("").empty(); };
  if (call.json) {
    boost::json::array out;
    for (size_t i = 0; i < list->size(); i++) {
      const auto& p = (*list)[i];
      out.push_back({{"PeerIP", p.PeerIP},
                     {"Name", ValidText(call, p.Name, [i] { return fmt::format("[{}].Name", i); })},
                     {"PublicIP", service::FormatAddress(p.PublicIP.value_or(""))},
                     {"Port", p.Port},
                     {"Relay", p.Relay},
                     {"Registered", registered(p)}});
    }
    return Print(boost::json::serialize(out) + "\n");
  }
  std::vector<std::vector<std::string>> rows{{"PEERIP", "NAME", "PUBLICIP", "PORT", "RELAY", "REGISTERED"}};
  for (const auto& p : *list) {
    // std::to_string promotes the one-byte PeerIP to int, so 7 is printed as "7" and not as a
    // control character.
    rows.push_back({std::to_string(p.PeerIP), cell(p.Name), orDash(service::FormatAddress(p.PublicIP.value_or(""))),
                    std::to_string(p.Port), p.Relay ? "T" : "F", registered(p) ? "yes" : "no"});
  }
  return Print(Table(rows));
}

}  // namespace

// The extern declaration in command.h gives this const external linkage; without it the name would
// be local to this source file. The empty help text makes -h show just the synopsis, the summary
// and the -json flag.
const Command kNetworks{
    "networks", "[-json]", "list the networks by name", "", 0, true, networks,
};

const Command kPeers{
    "peers",
    "[-json] NETWORK",
    "list the peers of a network by PeerIP",
    "NETWORK is the network's name or its NetworkID. Each peer has its address\n"
    "byte PeerIP, its name, public address and port, its relay flag, and whether\n"
    "it has registered its keys.",
    1,
    true,
    peers,
};

}  // namespace hub::ctl
