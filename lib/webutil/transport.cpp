/*
 * Sets the HSTS header on TLS requests only; browsers ignore it over plain HTTP.
 */
#include "lib/webutil/transport.h"

#include <string>

namespace webutil {

void SetTransportHeaders(httpd::ResponseWriter& w, const httpd::Request& r) {
  if (r.tls) w.Header().Set("Strict-Transport-Security", std::string(kStrictTransportSecurity));
}

}  // namespace webutil
