/*
 * Reads, sets and deletes the browser's session cookie, with setting and deleting sharing one name
 * and the path "/", because a browser replaces a stored cookie only when name, domain and path
 * agree; a change to either must cover both.
 */
#include "hub/console/session_cookie.h"

#include "platform/http/cookie.h"

namespace hub::console {

namespace {

constexpr std::string_view kName = "SessionID";
// Ten years of 365 days.
constexpr int64_t kMaxAge = int64_t{3650} * 86400;

}  // namespace

std::string SessionCookie(const httpd::Request& r) { return std::string(httpd::CookieValue(r, kName)); }

void SetSessionCookie(const Context& ctx, httpd::ResponseWriter& w, std::string_view sessionID) {
  httpd::Cookie c;
  c.name = kName;
  c.value = sessionID;
  c.path = "/";
  c.max_age = kMaxAge;
  c.http_only = true;
  c.secure = !ctx.insecure;
  c.same_site = httpd::Cookie::kStrict;
  httpd::SetCookie(w, c);
}

void DeleteSessionCookie(httpd::ResponseWriter& w) {
  httpd::Cookie c;
  c.name = kName;
  c.path = "/";
  c.expires = 0;
  httpd::SetCookie(w, c);
}

}  // namespace hub::console
