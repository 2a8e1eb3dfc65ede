// Choosing the listener from the server's address.
#pragma once

#include <functional>

#include "platform/base/error.h"
#include "platform/http/http.h"
#include "platform/http/server.h"

namespace acme {
class Manager;
}  // namespace acme

namespace webutil {

// Serves srv until serving fails and gives that failure. An address of the
// form "<host name>:https" (the suffix exactly so, letter case included)
// serves HTTPS on port 443 for that one host name, with certificates
// obtained and renewed over ACME; ":https" alone is the error "https
// requires a hostname". Every other address is plain HTTP on the port it
// names, ":443" and ":http" included. options are the server's limits and
// hooks, for either. With a stop, a requested stop drains the listener
// (httpd::Listener::Drain) and success is returned after it. Under HTTPS,
// tls (when set) is given the certificate manager while the listener
// serves, and nullptr before it goes away.
base::Result<void> ListenAndServe(const httpd::Server& srv, const httpd::ServerOptions& options = {},
                                  httpd::StopRequest* stop = nullptr,
                                  const std::function<void(acme::Manager*)>& tls = {});

}  // namespace webutil
