/*
 * Connects method and path patterns to the App methods that answer them. Console pages go through
 * handlePub, mostly with a gate on the session nested inside it, and the two peer calls go through
 * handlePeer. The static files and the API description bypass both and are put straight on the
 * mux, wrapped only in the metrics.
 */
#include "hub/app.h"
#include "platform/http/fileserver.h"

namespace hub {

namespace {

// A method of App bound to the App, as the handler shapes want it.
template <typename Record>
auto bind(App* app, base::Result<void> (App::*fn)(Record&, httpd::ResponseWriter&, httpd::Request&)) {
  // Record is deduced from the method's first parameter, so the same helper serves handlers that
  // take different records. The closure keeps a plain pointer to the App, which therefore has to
  // outlive the registered handlers.
  return [app, fn](Record& rec, httpd::ResponseWriter& w, httpd::Request& r) { return (app->*fn)(rec, w, r); };
}

}  // namespace

void App::registerRoutes() {
  // The label given to Measure is spelled separately from the pattern, so a renamed route needs
  // both changed.
  mux.Handle("GET  /static/", metrics.Measure("GET /static/", "", httpd::FileServer(staticFS)));

  // Has neither session gate around it, so _root has to cope with visitors who are signed in and
  // those who are not.
  handlePub("GET  /", bind(this, &App::_root));
  handlePub("GET  /sign-in/", handleNotSignedIn(bind(this, &App::_signin)));
  handlePub("POST /sign-in/", handleNotSignedIn(bind(this, &App::_signinSubmit)));
  handlePub("GET  /admin/sign-out/", handleSignedIn(bind(this, &App::_adminSignOut)));
  handlePub("POST /admin/sign-out/", handleSignedIn(bind(this, &App::_adminSignOutSubmit)));

  // The /admin/ prefix protects nothing in this table: the gate is the handleSignedIn written on
  // each line, and a new console route needs it too.
  handlePub("GET  /admin/network/list/", handleSignedIn(bind(this, &App::_adminNetworkList)));
  handlePub("GET  /admin/network/create/", handleSignedIn(bind(this, &App::_adminNetworkCreate)));
  // The form's GET and POST share a path but are separate registrations with separate methods,
  // each wrapped in its own gate.
  handlePub("POST /admin/network/create/", handleSignedIn(bind(this, &App::_adminNetworkCreateSubmit)));
  handlePub("GET  /admin/network/delete/", handleSignedIn(bind(this, &App::_adminNetworkDelete)));
  handlePub("POST /admin/network/delete/", handleSignedIn(bind(this, &App::_adminNetworkDeleteSubmit)));
  handlePub("GET  /admin/network/view/", handleSignedIn(bind(this, &App::_adminNetworkView)));
  handlePub("GET  /admin/network/hosts/", handleSignedIn(bind(this, &App::_adminNetworkHosts)));

  handlePub("GET  /admin/peer/create/", handleSignedIn(bind(this, &App::_adminPeerCreate)));
  handlePub("POST /admin/peer/create/", handleSignedIn(bind(this, &App::_adminPeerCreateSubmit)));
  handlePub("GET  /admin/peer/view/", handleSignedIn(bind(this, &App::_adminPeerView)));
  handlePub("GET  /admin/peer/edit/", handleSignedIn(bind(this, &App::_adminPeerEdit)));
  handlePub("POST /admin/peer/edit/", handleSignedIn(bind(this, &App::_adminPeerEditSubmit)));
  handlePub("GET  /admin/peer/delete/", handleSignedIn(bind(this, &App::_adminPeerDelete)));
  handlePub("POST /admin/peer/delete/", handleSignedIn(bind(this, &App::_adminPeerDeleteSubmit)));
  handlePub("GET  /admin/peer/rotate-key/", handleSignedIn(bind(this, &App::_adminPeerRotateKey)));
  handlePub("POST /admin/peer/rotate-key/", handleSignedIn(bind(this, &App::_adminPeerRotateKeySubmit)));

  handlePub("GET  /admin/password/edit/", handleSignedIn(bind(this, &App::_adminPasswordEdit)));
  handlePub("POST /admin/password/edit/", handleSignedIn(bind(this, &App::_adminPasswordSubmit)));

  // Peers have no console session, so these routes take handlePeer in place of the session gates.
  handlePeer("POST /peer/init/", bind(this, &App::_peerInit));
  // The pattern comes from a named constant, so its method and path are changed where that is
  // defined.
  handlePeer(kFetchStateRoute, bind(this, &App::_peerFetchState));
  // The description of the two routes above, for anyone: it holds no secret.
  mux.Handle("GET  /peer/openapi.json", metrics.Measure("GET /peer/openapi.json", "", httpd::FileServer(peerDocFS)));
}

}  // namespace hub
