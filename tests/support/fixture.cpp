/*
 * Helpers that fill a hub's store through its service and run test code on many threads. A service
 * error while making a network or peer ends the program through Panic.
 */
#include "tests/support/fixture.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "platform/base/encoding.h"

namespace hubtest {

int64_t EnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  // Trailing characters give def: "12" yields 12, "12x" yields def.
  return *end == '\0' ? n : def;
}

std::string InitBody(std::string_view encKey, std::string_view signKey) {
  return fmt::format(R"({{"EncPubKey":"{}","PubSignKey":"{}"}})", base::Base64Encode(encKey),
                     base::Base64Encode(signKey));
}

Fixture MakeNetwork(hub::service::Service& service, std::string_view name, int count) {
  static std::atomic<int> counter{0};
  int n = ++counter;
  Fixture f;
  f.network.Name = std::string(name);
  f.network.Network = std::string{10, static_cast<char>(100 + n / 256), static_cast<char>(n % 256), 0};
  if (auto done = service.CreateNetwork(f.network); !done) base::Panic(done.error().text());
  for (int i = 1; i <= count; ++i) {
    hub::store::Peer p;
    p.NetworkID = f.network.NetworkID;
    // The address is one byte, so count must stay at 255 or below.
    p.PeerIP = static_cast<uint8_t>(i);
    p.Name = fmt::format("{}-p{}", name, i);
    p.PublicIP = std::string();
    p.Port = 456;
    if (auto done = service.CreateNewPeer(p); !done) base::Panic(done.error().text());
    f.peers.push_back(std::move(p));
  }
  return f;
}

void Parallel(int n, const std::function<void(int)>& fn) {
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) threads.emplace_back(fn, i);
  for (auto& t : threads) t.join();
}

}  // namespace hubtest
