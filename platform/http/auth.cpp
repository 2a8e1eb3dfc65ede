/*
 * Turns an Authorization header into a user and password pair, giving nothing as soon as one step
 * of the parse fails.
 */
#include "platform/http/auth.h"

#include "platform/base/encoding.h"
#include "platform/base/strings.h"

namespace httpd {

std::optional<std::pair<std::string, std::string>> BasicAuth(const Request& r) {
  constexpr std::string_view kPrefix = "Basic ";
  std::string_view auth = r.header.Get("Authorization");
  if (auth.size() < kPrefix.size() || !base::EqualFoldASCII(auth.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  auto decoded = base::Base64Decode(auth.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  std::string& text = *decoded;
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // The password keeps the decoded text's storage.
  std::string user = text.substr(0, colon);
  // The user must be copied out before this erase. From "ann:a:b" it drops four bytes and leaves
  // "a:b" as the password.
  text.erase(0, colon + 1);
  return std::pair{std::move(user), std::move(text)};
}

}  // namespace httpd
