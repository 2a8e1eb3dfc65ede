// networks and peers: what the console lists, as text or JSON.
#include <boost/json.hpp>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "hub/ctl/command.h"
#include "hub/util.h"

namespace ctl {
namespace {

// Keeps a column from looking blank, so that each row shows a value under every heading.
std::string orDash(std::string s) { return s.empty() ? "-" : s; }

base::Result<void> networks(const Call& call) {
  auto store = OpenStore(call);
  if (!store) return base::Fail(store.error());
  auto c = (*store)->Contents_Get();  // networks and peers of one moment
  if (!c) return base::Fail(c.error());
  auto& all = c->networks;
  // Compares bytes, so upper case sorts before lower case: "Zoo" comes before "attic". The sort
  // works in place on the contents fetched by this call.
  std::sort(all.begin(), all.end(), [](const db::Network& a, const db::Network& b) { return a.Name < b.Name; });
  // Only networks with peers get an entry while counting. The lookups by peers[n.NetworkID] below
  // add a zero for the others, so an empty network is listed with 0.
  std::map<int64_t, size_t> peers;
  for (const auto& p : c->peers) peers[p.NetworkID]++;
  if (call.json) {
    boost::json::array out;
    for (const auto& n : all) {
      // Boost.JSON makes an object of a list whose elements are all pairs starting with a string.
      // Without networks the array stays empty and the output is [], not nothing.
      out.push_back({{"NetworkID", n.NetworkID},
                     {"Name", n.Name},
                     {"Network", hub::ipBytesTostring(n.Network.value_or(""))},
                     {"Peers", peers[n.NetworkID]}});
    }
    return Print(boost::json::serialize(out) + "\n");
  }
  std::vector<std::vector<std::string>> rows{{"NAME", "NETWORK", "PEERS", "NETWORKID"}};
  for (const auto& n : all) {
    // Three bytes of the address are common to the network and the fourth is the PeerIP, hence
    // /24.
    rows.push_back({n.Name, hub::ipBytesTostring(n.Network.value_or("")) + "/24", std::to_string(peers[n.NetworkID]),
                    std::to_string(n.NetworkID)});
  }
  return Print(Table(rows));
}

base::Result<void> peers(const Call& call) {
  auto store = OpenStore(call);
  if (!store) return base::Fail(store.error());
  auto network = FindNetwork(**store, call.args[0]);
  if (!network) return base::Fail(network.error());
  auto list = (*store)->Peer_List(network->NetworkID);
  if (!list) return base::Fail(list.error());
  // An unset key and an empty one both count as not registered.
  auto registered = [](const db::Peer& p) { return !p.PubKey.value_or("").empty(); };
  if (call.json) {
    boost::json::array out;
    for (const auto& p : *list) {
      out.push_back({{"PeerIP", p.PeerIP},
                     {"Name", p.Name},
                     {"PublicIP", hub::ipBytesTostring(p.PublicIP.value_or(""))},
                     {"Port", p.Port},
                     {"Relay", p.Relay},
                     {"Registered", registered(p)}});
    }
    return Print(boost::json::serialize(out) + "\n");
  }
  std::vector<std::vector<std::string>> rows{{"PEERIP", "NAME", "PUBLICIP", "PORT", "RELAY", "REGISTERED"}};
  for (const auto& p : *list) {
    rows.push_back({std::to_string(p.PeerIP), p.Name, orDash(hub::ipBytesTostring(p.PublicIP.value_or(""))),
                    std::to_string(p.Port), p.Relay ? "T" : "F", registered(p) ? "yes" : "no"});
  }
  // A network without peers still prints the heading line, and the command succeeds.
  return Print(Table(rows));
}

}  // namespace

const Command kNetworks{
    "networks",
    "[-json]",
    "list the networks by name",
    "",
    0,
    true,
    networks,
};

// The count of 1 below is what lets peers() read call.args[0] unchecked, and the true after it is
// what makes runCommand accept -json.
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

}  // namespace ctl
