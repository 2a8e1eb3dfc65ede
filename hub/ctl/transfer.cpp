// export and import: the networks and peers as JSON, for a move to a new
// host.
//
//   {"Networks":[{"NetworkID":1,"Name":"home","Network":"10.1.2.0"}],
//    "Peers":[{"NetworkID":1,"PeerIP":7,"Version":2,"APIKey":"...","Name":"web",
//              "PublicIP":"1.2.3.4","Port":51820,"Relay":false,
//              "PubKey":"<base64>","PubSignKey":"<base64>"}]}
//
// Addresses are text as in the console; the registered keys are Base64.
// The export holds the peers' API keys: keep it as secret as the database.
#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "hub/ctl/command.h"
#include "hub/util.h"
#include "platform/base/encoding.h"

namespace ctl {
namespace {

// Both arrays are built in memory before anything is printed, so a failed read of the store prints
// no half of an export.
base::Result<void> exportContents(const Call& call) {
  auto store = OpenStore(call);
  if (!store) return base::Fail(store.error());
  auto c = (*store)->Contents_Get();
  if (!c) return base::Fail(c.error());
  boost::json::array networks, peers;
  for (const auto& n : c->networks) {
    // Boost.JSON turns a braced list into an object when each element is itself a pair that starts
    // with a string. The key names must stay the same as those parseContents() asks for, or an
    // import reports them as missing.
    networks.push_back(
        {{"NetworkID", n.NetworkID}, {"Name", n.Name}, {"Network", hub::ipBytesTostring(n.Network.value_or(""))}});
  }
  for (const auto& p : c->peers) {
    // value_or("") writes a null column like an empty one, so the file can't tell the two apart
    // and an import stores a value in both cases.
    peers.push_back({{"NetworkID", p.NetworkID},
                     {"PeerIP", p.PeerIP},
                     {"Version", p.Version},
                     {"APIKey", p.APIKey},
                     {"Name", p.Name},
                     {"PublicIP", hub::ipBytesTostring(p.PublicIP.value_or(""))},
                     {"Port", p.Port},
                     {"Relay", p.Relay},
                     {"PubKey", base::Base64Encode(p.PubKey.value_or(""))},
                     {"PubSignKey", base::Base64Encode(p.PubSignKey.value_or(""))}});
  }
  boost::json::object out{{"Networks", std::move(networks)}, {"Peers", std::move(peers)}};
  return Print(boost::json::serialize(out) + "\n");
}

// Reads the fields of one JSON object, naming the first wrong one in its
// error: "Peers[2].Port: want an integer from 0 to 65535".
class Fields {
 public:
  // Keeps a pointer into v, so v must outlive this object. If v is no object, obj_ stays null and
  // the error is already set: later reads return their defaults and leave it as it is.
  Fields(const boost::json::value& v, std::string where) : where_(std::move(where)) {
    if (!v.is_object()) err_ = fmt::format("{}: want an object", where_);
    else obj_ = &v.get_object();
  }

  int64_t integer(std::string_view key, int64_t min, int64_t max) {
    const auto* v = find(key);
    // Both bounds are included. A number written as 7.0 or 1e3 is parsed as a double and refused,
    // even though its value is whole.
    if (v && v->is_int64() && v->get_int64() >= min && v->get_int64() <= max) return v->get_int64();
    if (v && v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(max) && min <= 0) {
      return static_cast<int64_t>(v->get_uint64());
    }
    fail(key, fmt::format("want an integer from {} to {}", min, max));
    // The 0 is a filler and may lie outside the range (NetworkID starts at 1), so callers must
    // look at error() before they use the value.
    return 0;
  }
  std::string text(std::string_view key) {
    const auto* v = find(key);
    if (v && v->is_string()) return std::string(v->get_string());
    fail(key, "want a string");
    return {};
  }
  bool boolean(std::string_view key) {
    const auto* v = find(key);
    if (v && v->is_bool()) return v->get_bool();
    fail(key, "want true or false");
    return false;
  }
  // An address as text, of one of the lengths in sizes.
  std::string address(std::string_view key, std::initializer_list<size_t> sizes) {
    // If text() fails, its error is the one that stays, whatever stringToIP() makes of the empty
    // string, because fail() keeps the first.
    std::string s = text(key);
    auto ip = hub::stringToIP(s);
    // The lengths are bytes of the parsed address: 4 for IPv4, 16 for IPv6, 0 for none.
    if (ip && std::find(sizes.begin(), sizes.end(), ip->size()) != sizes.end()) return *ip;
    // Text that parses to a length not in sizes, such as an IPv6 address for a network, gets the
    // fixed message; text that doesn't parse gets the parser's own.
    fail(key, ip ? "want an IPv4 address" : ip.error().text());
    return {};
  }
  std::string base64(std::string_view key) {
    auto b = base::Base64Decode(text(key));
    if (b) return *b;
    fail(key, b.error().text());
    return {};
  }
  // Empty as long as each read has succeeded, so one check after the last field covers the whole
  // record.
  const std::string& error() const { return err_; }

 private:
  // Returns null both for a missing key and for a value that is no object. It records the missing
  // key itself, so the caller's fail() that follows doesn't replace "missing" with "want a
  // string".
  const boost::json::value* find(std::string_view key) {
    if (!obj_) return nullptr;
    const auto* v = obj_->if_contains(key);
    if (!v && err_.empty()) err_ = fmt::format("{}.{}: missing", where_, key);
    return v;
  }
  // The first error wins, so the message names the first wrong field in the order of the reads.
  void fail(std::string_view key, std::string_view why) {
    if (err_.empty()) err_ = fmt::format("{}.{}: {}", where_, key, why);
  }

  std::string where_;
  // Points into the parsed document and isn't owned; null when the value is no object.
  const boost::json::object* obj_ = nullptr;
  std::string err_;
};

// The list under key of top, with the error naming what is wrong.
base::Result<const boost::json::array*> listOf(const boost::json::value& top, std::string_view key) {
  // The result points into top, which must stay alive and unchanged while the list is read.
  const auto* v = top.is_object() ? top.get_object().if_contains(key) : nullptr;
  if (!v || !v->is_array()) return base::Fail(fmt::format("{}: want a list", key));
  return &v->get_array();
}

// All or nothing: the first wrong record ends the parse and no partial contents come back. Records
// are checked one by one, so a duplicate, or a peer whose network isn't listed, passes here.
base::Result<api::Contents> parseContents(std::string_view text) {
  boost::system::error_code ec;
  // With an error code, parse() reports bad JSON there instead of throwing.
  boost::json::value top = boost::json::parse(text, ec);
  if (ec) return base::Fail(fmt::format("not JSON: {}", ec.message()));
  if (!top.is_object()) return base::Fail("want an object with Networks and Peers");
  auto networks = listOf(top, "Networks");
  if (!networks) return base::Fail(networks.error());
  auto peers = listOf(top, "Peers");
  if (!peers) return base::Fail(peers.error());
  api::Contents c;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (size_t i = 0; i < (*networks)->size(); i++) {
    Fields f((**networks)[i], fmt::format("Networks[{}]", i));
    // Braces evaluate their elements from left to right, which settles which wrong field is
    // reported first.
    db::Network n{f.integer("NetworkID", 1, kMax), f.text("Name"), f.address("Network", {4})};
    if (!f.error().empty()) return base::Fail(f.error());
    c.networks.push_back(std::move(n));
  }
  for (size_t i = 0; i < (*peers)->size(); i++) {
    Fields f((**peers)[i], fmt::format("Peers[{}]", i));
    db::Peer p;
    p.NetworkID = f.integer("NetworkID", 1, kMax);
    // The cast loses nothing: integer() has held the value to 0 to 255, or returned 0 with an
    // error set. The same goes for Port below.
    p.PeerIP = static_cast<uint8_t>(f.integer("PeerIP", 0, 255));
    p.Version = f.integer("Version", 1, kMax);
    p.APIKey = f.text("APIKey");
    p.Name = f.text("Name");
    p.PublicIP = f.address("PublicIP", {0, 4, 16});
    p.Port = static_cast<uint16_t>(f.integer("Port", 0, 65535));
    p.Relay = f.boolean("Relay");
    p.PubKey = f.base64("PubKey");
    p.PubSignKey = f.base64("PubSignKey");
    // Checked before the push, so the fillers of a failed read don't get into c.
    if (!f.error().empty()) return base::Fail(f.error());
    c.peers.push_back(std::move(p));
  }
  return c;
}

base::Result<void> importContents(const Call& call) {
  const std::string& file = call.args[0];
  std::ifstream in(file, std::ios::binary);
  if (!in) return base::Fail(fmt::format("open {}: {}", file, std::strerror(errno)));
  std::ostringstream text;
  // An empty file leaves text empty, which the parser then refuses as not JSON.
  text << in.rdbuf();
  // The whole file is checked before the database is opened or made, so a wrong file leaves the
  // root directory untouched.
  auto c = parseContents(text.str());
  if (!c) return base::Fail(fmt::format("{}: {}", file, c.error().text()));
  // A fresh root gets its database (and admin password) here, as at a
  // first start of the hub.
  auto store = api::API::New(RootFile(call, api::kDBFile));
  if (!store) return base::Fail(store.error());
  if (auto ok = (*store)->Contents_Insert(*c); !ok) return ok;
  return Print(fmt::format("Imported {} networks and {} peers\n", c->networks.size(), c->peers.size()));
}

}  // namespace

const Command kExport{
    "export",
    "",
    "write every network and peer as JSON to standard output",
    "For a move to a new host: \"hubctl -root-dir NEW import FILE\" takes it. The\n"
    "peers' API keys are in it, so that they go on working: keep the file secret.\n"
    "Sessions and the admin password stay behind.",
    0,
    false,
    exportContents,
};

// importContents() makes no check for an empty database itself: that promise rests on
// Contents_Insert().
const Command kImport{
    "import",
    "FILE",
    "add the networks and peers of an export to an empty database",
    "The root directory may be empty: the database is made as at the hub's first\n"
    "start, which prints the new admin password (\"Setting password: ...\") on\n"
    "standard error. A database that holds networks or peers already is left\n"
    "alone, and so is every record when one of them is refused.",
    1,
    false,
    importContents,
};

}  // namespace ctl
