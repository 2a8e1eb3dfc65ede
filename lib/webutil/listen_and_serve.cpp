/*
 * Picks HTTPS or plain HTTP by the ending of the server's address, then stays in the chosen serve
 * call and hands its result back.
 */
#include "lib/webutil/listen_and_serve.h"

#include <string_view>

#include "lib/webutil/https.h"
#include "platform/http/server.h"

namespace webutil {

base::Result<void> ListenAndServe(const httpd::Server& srv, const httpd::ServerOptions& options,
                                  httpd::StopRequest* stop, const std::function<void(acme::Manager*)>& tls) {
  constexpr std::string_view kSuffix = ":https";
  std::string_view addr = srv.addr;
  // "example.org:https" leaves the host "example.org"; ":https" leaves nothing and fails before a
  // listener is opened.
  if (addr.size() >= kSuffix.size() && addr.ends_with(kSuffix)) {
    std::string_view host = addr.substr(0, addr.size() - kSuffix.size());
    if (host.empty()) return base::Fail("https requires a hostname");
    return ListenAndServeHttps(host, srv.handler, options, stop, tls);
  }
  auto listener = httpd::Listener::Listen(srv.addr, srv.handler, options);
  if (!listener) return base::Fail(listener.error());
  if (stop) return stop->Serve(**listener);
  return (*listener)->Serve();
}

}  // namespace webutil
