// The web application: the service, the router, the page templates, and
// every gate and handler of the console and the peer API.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hub/service/service.h"
#include "hub/service/audit.h"
#include "hub/main.h"
#include "hub/metrics.h"
#include "hub/signinthrottle.h"
#include "hub/watch.h"
#include "lib/webutil/template.h"
#include "hub/wire/messages.h"
#include "platform/base/error.h"
#include "platform/base/fs.h"
#include "platform/http/http.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/tmpl/template.h"

namespace hub {

// A console handler: the request's session, the response, the request with
// its form already parsed. An error becomes a 500 answer with its text.
using handlerFunc = std::function<base::Result<void>(hub::store::Session&, httpd::ResponseWriter&, httpd::Request&)>;
// A peer handler: the authenticated stored peer, the response, the request.
using peerHandlerFunc = std::function<base::Result<void>(hub::store::Peer&, httpd::ResponseWriter&, httpd::Request&)>;

// The compiled-in trees: templates/ (the pages), static/ (the stylesheets
// and the script) and peer/ (the peer API's OpenAPI description).
extern const base::EmbeddedTree templateFS;
extern const base::EmbeddedTree staticFS;
extern const base::EmbeddedTree peerDocFS;
// The functions the pages may call: "ipToString".
extern const tmpl::FuncMap templateFuncs;

class App {
 public:
  App(std::unique_ptr<hub::service::Service> api, webutil::TemplateSet tmpl, bool insecure);

  // The router as the server's handler.
  httpd::Handler handler() const;
  // The answers the server may give on its I/O threads (fetchStateFromView).
  httpd::IoHandler ioHandler();
  // The body bytes the route of r reads (httpd::ServerOptions::body_limit):
  // the registration kMaxPeerInitBody, a console form kMaxConsoleFormBody,
  // every other route none.
  std::uint64_t BodyLimit(const httpd::Request& r) const { return mux.BodyLimit(r); }

  // Registers the whole route table on mux.
  void registerRoutes();
  // The session gate around fn, in the access log, registered under pattern.
  void handlePub(std::string_view pattern, handlerFunc fn);
  // The API-key gate around fn, in the access log, registered under pattern.
  void handlePeer(std::string_view pattern, peerHandlerFunc fn);
  // fn for signed-in sessions; others get 303 to "/".
  handlerFunc handleSignedIn(handlerFunc fn);
  // fn for sessions that are not signed in; others get 303 to "/".
  handlerFunc handleNotSignedIn(handlerFunc fn);

  // Cookies.
  std::string getCookie(const httpd::Request& r, std::string_view name) const;
  void setCookie(httpd::ResponseWriter& w, std::string_view name, std::string_view value) const;
  void deleteCookie(httpd::ResponseWriter& w, std::string_view name) const;

  // Form readers shared by the network and peer pages.
  base::Result<hub::store::Network> formGetNetwork(const httpd::Request& r);
  base::Result<std::pair<hub::store::Network, std::vector<hub::store::Peer>>> formGetNetworkPeers(const httpd::Request& r);
  base::Result<std::pair<hub::store::Network, hub::store::Peer>> formGetPeer(const httpd::Request& r);

  // Answers.
  base::Result<void> render(std::string_view name, httpd::ResponseWriter& w, const tmpl::Value& data);
  base::Result<void> redirect(httpd::ResponseWriter& w, const httpd::Request& r, std::string_view url);
  template <typename... Args>
  base::Result<void> redirect(httpd::ResponseWriter& w, const httpd::Request& r,
                              fmt::format_string<Args...> url, Args&&... args) {
    return redirect(w, r, std::string_view(fmt::format(url, std::forward<Args>(args)...)));
  }
  // Answers with text, the JSON of a message as m's writers make it.
  base::Result<void> sendJSON(httpd::ResponseWriter& w, std::string text);

  // Console handlers.
  base::Result<void> _root(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _signin(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _signinSubmit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _adminSignOut(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _adminSignOutSubmit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _adminPasswordEdit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _adminPasswordSubmit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _adminNetworkList(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _adminNetworkCreate(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _adminNetworkCreateSubmit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _adminNetworkView(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _adminNetworkDelete(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _adminNetworkDeleteSubmit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _adminNetworkHosts(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _adminPeerCreate(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _adminPeerCreateSubmit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _adminPeerView(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _adminPeerEdit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _adminPeerEditSubmit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _adminPeerDelete(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _adminPeerDeleteSubmit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _adminPeerRotateKey(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _adminPeerRotateKeySubmit(hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);

  // Peer handlers.
  base::Result<void> _peerInit(hub::store::Peer& peer, httpd::ResponseWriter& w, httpd::Request& r);
  base::Result<void> _peerFetchState(hub::store::Peer& peer, httpd::ResponseWriter& w, httpd::Request& r);
  // Answers a fetch with state: 304 when If-None-Match names its tag, or a
  // watch held until the state changes when "wait" asks for one; else the
  // state.
  void answerState(httpd::ResponseWriter& w, httpd::Request& r, int64_t networkID,
                   std::shared_ptr<const hub::service::State> state);
  // GET /peer/fetch-state/ answered from the view on the connection's I/O
  // thread, with its access-log line: false, having written nothing, when
  // the view does not hold the peer or its state (the route then serves it
  // on a worker) or the request is not exactly that one.
  bool fetchStateFromView(httpd::ResponseWriter& w, httpd::Request& r);

  std::unique_ptr<hub::service::Service> api;
  httpd::ServeMux mux;
  webutil::TemplateSet tmpl;
  bool insecure;
  // The operations metrics and the audit trail (audit.log in the root
  // directory), both set up by NewApp.
  Metrics metrics;
  std::unique_ptr<hub::service::Audit> audit;
  SignInThrottle signins;  // of _signinSubmit
  // The held watched fetches; answered 304 when the App goes.
  std::unique_ptr<Watches> watches;
};

// Opens the database in cfg.RootDir, loads the templates and registers the
// routes.
base::Result<std::unique_ptr<App>> NewApp(const Config& cfg);

// The Content-Security-Policy of console pages: the hub's own styles,
// script and images, forms and script requests to the hub only.
inline constexpr std::string_view kConsoleContentSecurityPolicy =
    "default-src 'none'; style-src 'self'; script-src 'self'; connect-src 'self'; img-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
// The Strict-Transport-Security of every answer over HTTPS: a year.
inline constexpr std::string_view kStrictTransportSecurity = "max-age=31536000";

// Strict-Transport-Security on every answer over TLS.
void setTransportHeaders(httpd::ResponseWriter& w, const httpd::Request& r);

// The route of the state fetch, which the I/O threads answer too.
inline constexpr std::string_view kFetchStateRoute = "GET  /peer/fetch-state/";

// The largest registration body read: far above a real one (two keys).
inline constexpr size_t kMaxPeerInitBody = 64 * 1024;
// The largest body of a console form read: its URL-encoded or multipart
// fields take a few hundred bytes.
inline constexpr size_t kMaxConsoleFormBody = 64 * 1024;


}  // namespace hub
