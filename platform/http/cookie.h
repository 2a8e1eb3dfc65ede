// Reading the Cookie header and writing Set-Cookie headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/http/wire.h"  // HTTPDate

namespace httpd {

// The value of the first cookie named exactly name (letter case counts)
// among all of r's Cookie headers, skipping pairs whose name is not a token
// or whose value holds bytes a cookie may not carry; surrounding double
// quotes are removed. Empty for no such cookie or an empty name. The view
// points into r's header.
std::string_view CookieValue(const Request& r, std::string_view name);

// A cookie to set. An optional attribute is sent only when it has a value.
struct Cookie {
  std::string name{}, value{}, path{}, domain{};
  std::optional<int64_t> max_age{};  // seconds; 0 or less sends "Max-Age=0"
  std::optional<int64_t> expires{};  // Unix seconds, sent as an HTTP date
  bool http_only = false, secure = false;
  enum SameSite { kDefault, kLax, kStrict, kNone } same_site = kDefault;
};

// The Set-Cookie value for c, attributes in the order Path, Domain, Expires,
// Max-Age, HttpOnly, Secure, SameSite:
//   "SessionID=abc; Path=/; Max-Age=315360000; HttpOnly; Secure; SameSite=Strict"
// A value holding a blank or a comma is quoted; bytes a value or path may
// not hold are dropped; an invalid domain is left out. Empty text when the
// name is not a valid token.
std::string CookieString(const Cookie& c);

// Adds one Set-Cookie header for c (none when the name is invalid).
void SetCookie(ResponseWriter& w, const Cookie& c);

}  // namespace httpd
