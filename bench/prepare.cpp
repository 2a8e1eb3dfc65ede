// Makes a hub root directory for the benchmarks: one network of PEERS
// peers, of which the first REGISTERED have registered random 32-byte keys;
// or, with --networks N, a large store of N networks of PEERS peers each.
//
//   bench_prepare ROOT PEERS REGISTERED
//   bench_prepare ROOT PEERS REGISTERED --networks 10000
//
// ROOT must exist and hold no database yet. One network is written through
// the service object, exactly as the console and the peers would; N
// networks are inserted with SQL in the hub's schema, in one transaction
// (2,550,000 peers through the service would take an hour). Beside the
// database: ROOT/keys.txt (the peers' API keys, one a line, by NetworkID
// then PeerIP, so that line i is a peer of network i / PEERS) and
// ROOT/password.txt (the admin password made at the first start, for the
// sign-in load), both readable by the owner only.
//
// Peers get PeerIP 1..PEERS (0..255 for 256 peers), names of 8 characters
// ("peer0001", with the network's number before it in a large store: the
// names are unique in the whole store) and an IPv4 public endpoint.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <string_view>

#include "hub/service/service.h"
#include "lib/idgen/idgen.h"
#include "lib/sqliteutil/tx.h"
#include "platform/base/log.h"

namespace {

constexpr std::string_view kSetting = "Setting password: ";

std::optional<int> number(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Writes text to path with mode 0600.
bool writePrivate(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = base::WriteAll(fd, text);
  return ::close(fd) == 0 && ok;
}

std::string randomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

int fail(std::string_view what) {
  fmt::print(stderr, "bench_prepare: {}\n", what);
  return 1;
}

}  // namespace

// The peer at index i (of PEERS) as both ways of making a store give it.
hub::store::Peer benchPeer(int64_t networkID, int i, int peers, std::string name) {
  hub::store::Peer p;
  p.NetworkID = networkID;
  p.PeerIP = static_cast<uint8_t>((peers == 256 ? 0 : 1) + i);
  p.Name = std::move(name);
  p.PublicIP = std::string{'\xc6', '\x33', static_cast<char>(i / 200), static_cast<char>(1 + i % 200)};
  p.Port = static_cast<uint16_t>(40000 + i);
  p.Relay = i % 16 == 0;
  return p;
}

// Inserts networks of peers each (the first registered of them with random
// keys) in one transaction, and gives the API keys by network and PeerIP.
base::Result<std::string> insertLarge(hub::service::Service& api, int networks, int peers, int registered) {
  std::mt19937_64 rng(std::random_device{}());
  std::string keys;
  // Identifiers as the hub makes them (idgen's layout: seconds << 26 and a
  // counter), from a second in the past, so that the hub's own count on.
  const int64_t base = (static_cast<int64_t>(std::time(nullptr)) - 60) << 26;
  auto r = sqliteutil::WithTx(
      api.database(),
      [&](sqliteutil::TX& tx) -> base::Result<void> {
        for (int n = 0; n < networks; ++n) {
          const int64_t id = base + n + 1;
          std::string address{'\x0a', static_cast<char>(n / 256), static_cast<char>(n % 256), '\x00'};
          if (auto ok = tx.Exec("INSERT INTO networks(NetworkID,Name,Network) VALUES(?,?,?)",
                                {id, fmt::format("bench{:05d}", n), sqliteutil::Arg::Blob(address)});
              !ok) {
            return base::Fail(ok.error());
          }
          for (int i = 0; i < peers; ++i) {
            hub::store::Peer p = benchPeer(id, i, peers, fmt::format("n{:05d}p{:03d}", n, i));
            p.Version = base + networks + 1 + static_cast<int64_t>(n) * peers + i;
            p.APIKey = idgen::NewToken();
            p.PubKey = i < registered ? randomBytes(rng, 32) : std::string();
            p.PubSignKey = i < registered ? randomBytes(rng, 32) : std::string();
            if (auto ok = hub::store::InsertPeer(tx, p); !ok) return ok;
            keys += p.APIKey;
            keys += '\n';
          }
        }
        return {};
      },
      sqliteutil::TxKind::kImmediate);
  if (!r) return base::Fail(r.error());
  return keys;
}

int main(int argc, char** argv) {
  int networks = 0;
  if (argc == 6 && std::string_view(argv[4]) == "--networks") {
    auto n = number(argv[5]);
    if (!n || *n < 1 || *n > 65536) return fail("--networks must be 1 to 65536");
    networks = *n;
    argc = 4;
  }
  if (argc != 4) return fail("usage: bench_prepare ROOT PEERS REGISTERED [--networks N]");
  std::string root = argv[1];
  auto peers = number(argv[2]);
  auto registered = number(argv[3]);
  if (!peers || *peers < 1 || *peers > 256) return fail("PEERS must be 1 to 256");
  if (!registered || *registered < 0 || *registered > *peers) return fail("REGISTERED must be 0 to PEERS");

  // The first start logs the generated admin password; keep it for the
  // sign-in load instead of printing it.
  std::string password;
  base::StdLog().SetFlags(0);
  base::StdLog().SetOutput([&](std::string_view line) {
    if (line.starts_with(kSetting)) {
      line.remove_prefix(kSetting.size());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      password = line;
    } else {
      fmt::print(stderr, "{}", line);
    }
  });
  auto api = hub::service::Service::New(root + "/db.sqlite3");
  base::StdLog().SetOutput({});
  if (!api) return fail(api.error().text());
  if (password.empty()) return fail(root + " already held a database (no new admin password)");

  if (networks > 0) {
    auto keys = insertLarge(**api, networks, *peers, *registered);
    if (!keys) return fail(keys.error().text());
    if (!writePrivate(root + "/keys.txt", *keys)) return fail("cannot write keys.txt");
    if (!writePrivate(root + "/password.txt", password + "\n")) return fail("cannot write password.txt");
    return 0;
  }

  hub::store::Network n{0, "bench", std::string("\x0a\x07\x00\x00", 4)};
  if (auto r = (*api)->CreateNetwork(n); !r) return fail(fmt::format("create network: {}", r.error().text()));

  std::mt19937_64 rng(std::random_device{}());
  std::string keys;
  int first = *peers == 256 ? 0 : 1;
  for (int i = 0; i < *peers; ++i) {
    hub::store::Peer p = benchPeer(n.NetworkID, i, *peers, fmt::format("peer{:04d}", first + i));
    if (auto r = (*api)->CreateNewPeer(p); !r) return fail(fmt::format("create peer: {}", r.error().text()));
    if (i < *registered) {
      hub::wire::PeerInitArgs args{randomBytes(rng, 32), randomBytes(rng, 32)};
      if (auto r = (*api)->InitPeer(p, args); !r) return fail(fmt::format("register peer: {}", r.error().text()));
    }
    keys += p.APIKey;
    keys += '\n';
  }
  if (!writePrivate(root + "/keys.txt", keys)) return fail("cannot write keys.txt");
  if (!writePrivate(root + "/password.txt", password + "\n")) return fail("cannot write password.txt");
  return 0;
}
