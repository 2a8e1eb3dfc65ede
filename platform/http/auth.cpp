/*
 * Checks the scheme, decodes the rest and splits it at a colon, giving up with nothing at the
 * first step that fails.
 */
#include "platform/http/auth.h"

#include "platform/base/encoding.h"
#include "platform/base/strings.h"

namespace httpd {

std::optional<std::pair<std::string, std::string>> BasicAuth(const Request& r) {
  constexpr std::string_view kPrefix = "Basic ";
  std::string_view auth = r.header.Get("Authorization");
  // The blank is part of the prefix, so "Basic" followed by a tab fails here.
  if (auth.size() < kPrefix.size() || !base::EqualFoldASCII(auth.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  auto decoded = base::Base64Decode(auth.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace httpd
