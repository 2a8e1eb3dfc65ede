// The headers every answer gets from how it travels, whichever route
// answers it: over HTTPS, Strict-Transport-Security, so that a client that
// has reached the hub over HTTPS keeps to it.
#pragma once

#include <string_view>

#include "platform/http/http.h"

namespace webutil {

// The Strict-Transport-Security of every answer over HTTPS: a year.
inline constexpr std::string_view kStrictTransportSecurity = "max-age=31536000";

// Sets the transport headers of the answer to r on w.
void SetTransportHeaders(httpd::ResponseWriter& w, const httpd::Request& r);

}  // namespace webutil
