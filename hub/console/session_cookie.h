// The session cookie "SessionID": read, set for ten years (HttpOnly,
// SameSite=Strict, Secure unless the hub runs with -insecure), deleted.
#pragma once

#include <string>
#include <string_view>

#include "hub/console/context.h"
#include "platform/http/http.h"

namespace hub::console {

// The value of r's session cookie, or the empty text.
std::string SessionCookie(const httpd::Request& r);
void SetSessionCookie(const Context& ctx, httpd::ResponseWriter& w, std::string_view sessionID);
void DeleteSessionCookie(httpd::ResponseWriter& w);

}  // namespace hub::console
