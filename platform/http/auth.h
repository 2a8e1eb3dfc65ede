// HTTP Basic credentials.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/http/http.h"

namespace httpd {

// The user name and password of r's first Authorization header: a value
// that begins with "Basic" (letter case ignored) and exactly one blank,
// followed by standard padded Base64 of "user:password", split at the first
// colon. The password may hold further colons; either part may be empty.
// Nothing for a missing header, another scheme, bad Base64 or no colon.
std::optional<std::pair<std::string, std::string>> BasicAuth(const Request& r);

}  // namespace httpd
