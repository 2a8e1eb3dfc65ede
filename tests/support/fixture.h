// What the process tests share beyond the hub and its clients: networks and
// peers made through the service, registration bodies, sizes the stress
// runs scale up through the environment, and threads run at once.
//
//   auto hub = hubtest::HubProcess::Start({.root = dir.dir().string()});
//   hubtest::Fixture fx = hubtest::MakeNetwork(*(*hub)->openAPI(), "net", 3);
//   hubtest::Parallel(8, [&](int i) { ... fx.peers[i % 3] ... });
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/service/service.h"
#include "tests/support/client.h"
#include "tests/support/hub.h"

namespace hubtest {

// Whether this is a sanitizer build, whose hub is many times slower and
// holds far more memory (shadow memory, freed blocks kept in quarantine)
// than the one that ships: tests scale down and leave out their bounds on
// resident memory there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
inline constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool kSanitized = false;
#endif

// A whole number from the environment variable name, or def when it is unset
// or not a number. The stress runs scale the tests up with these.
int64_t EnvInt(const char* name, int64_t def);

// A registration body with the two keys as given (they are Base64-encoded).
std::string InitBody(std::string_view encKey, std::string_view signKey);

// A network and its peers made through the service on the hub's database.
struct Fixture {
  hub::store::Network network;
  std::vector<hub::store::Peer> peers;
};
// Makes a network named name at 10.<a>.<b>.0 with count peers at 1..count,
// named "<name>-p<i>".
Fixture MakeNetwork(hub::service::Service& service, std::string_view name, int count);

// Runs fn on n threads at once and joins them.
void Parallel(int n, const std::function<void(int)>& fn);

}  // namespace hubtest
