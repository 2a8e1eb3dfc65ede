/*
 * Reads, sets and clears the App's cookies; clearing repeats the path used for setting, since a
 * browser replaces a stored cookie only when name, domain and path match.
 */
#include "hub/app.h"
#include "platform/http/cookie.h"

namespace hub {

// Ten years of 365 days.
constexpr int64_t kSessionCookieMaxAge = int64_t{3650} * 86400;

std::string App::getCookie(const httpd::Request& r, std::string_view name) const {
  return std::string(httpd::CookieValue(r, name));
}

void App::setCookie(httpd::ResponseWriter& w, std::string_view name, std::string_view value) const {
  httpd::Cookie c;
  c.name = name;
  c.value = value;
  c.path = "/";
  c.max_age = kSessionCookieMaxAge;
  c.http_only = true;
  // Browsers do not send a Secure cookie over plain HTTP, so insecure mode leaves it off.
  c.secure = !insecure;
  c.same_site = httpd::Cookie::kStrict;
  httpd::SetCookie(w, c);
}

void App::deleteCookie(httpd::ResponseWriter& w, std::string_view name) const {
  httpd::Cookie c;
  c.name = name;
  c.path = "/";
  c.expires = 0;
  httpd::SetCookie(w, c);
}

}  // namespace hub
