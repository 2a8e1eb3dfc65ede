// The peers' API keys for the load generators: the keys.txt that
// bench_prepare writes (one key a line, by NetworkID then PeerIP), and the
// Authorization header value that a key gives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bench {

// The non-empty lines of path; empty when it cannot be read.
std::vector<std::string> ReadKeys(const std::string& path);

// Standard padded Base64 of in.
std::string Base64(std::string_view in);

// "Basic ..." for the user "bench" with key as its password.
std::string BasicAuth(std::string_view key);

}  // namespace bench
