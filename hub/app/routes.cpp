/*
 * Turns a constant table into registrations on the router. Small builders make the rows, each
 * filling in the fields of its kind and leaving the rest at their defaults, and RegisterRoutes
 * then wraps each row's handler by kind. A console or peer request passes the metrics first, then
 * the access log, then the gate, then the handler, so an answer the gate gives itself is logged
 * and counted too. A new route needs a row only; a new kind needs a case in the switch as well, or
 * its rows are skipped.
 */
#include "hub/app/routes.h"

#include "hub/app/app.h"
#include "hub/console/gate.h"
#include "hub/console/handlers.h"
#include "hub/console/templates.h"
#include "hub/peerapi/description.h"
#include "hub/peerapi/fetch_state.h"
#include "hub/peerapi/key_gate.h"
#include "hub/peerapi/register.h"
#include "lib/webutil/access_log.h"
#include "platform/http/fileserver.h"

namespace hub::app {

namespace {

using console::Access;

// Keeps the tree's address, not a copy: pass an object that outlives the table, never a temporary.
constexpr Route Files(std::string_view pattern, const base::FileTree& tree) {
  return {.pattern = pattern, .kind = Route::kFiles, .files = &tree};
}

// Access has no default, so each row states which sessions it is for. The body limit defaults to
// none, so a page that takes a form must pass one, as the POST rows do.
constexpr Route Page(std::string_view pattern, Access access, console::Handler fn, std::uint64_t body = 0) {
  return {.pattern = pattern, .kind = Route::kConsole, .access = access, .page = fn, .body_limit = body};
}

constexpr Route Peer(std::string_view pattern, peerapi::Handler fn, std::uint64_t body = 0) {
  return {.pattern = pattern, .kind = Route::kPeer, .peer = fn, .body_limit = body};
}

constexpr auto kForm = console::kMaxFormBody;

// "/" takes any session: the gate sends a session that a page is not for there, and a narrower
// access on that row could make the redirect loop.
const Route kRoutes[] = {
    Files("GET  /static/", console::staticFS),

    Page("GET  /", Access::kAnySession, console::Root),
    Page("GET  /sign-in/", Access::kSignedOut, console::SignIn),
    Page("POST /sign-in/", Access::kSignedOut, console::SignInSubmit, kForm),
    Page("GET  /admin/sign-out/", Access::kSignedIn, console::SignOut),
    Page("POST /admin/sign-out/", Access::kSignedIn, console::SignOutSubmit, kForm),

    Page("GET  /admin/network/list/", Access::kSignedIn, console::NetworkList),
    Page("GET  /admin/network/create/", Access::kSignedIn, console::NetworkCreate),
    Page("POST /admin/network/create/", Access::kSignedIn, console::NetworkCreateSubmit, kForm),
    Page("GET  /admin/network/delete/", Access::kSignedIn, console::NetworkDelete),
    Page("POST /admin/network/delete/", Access::kSignedIn, console::NetworkDeleteSubmit, kForm),
    Page("GET  /admin/network/delete-with-peers/", Access::kSignedIn, console::NetworkDeleteWithPeers),
    Page("POST /admin/network/delete-with-peers/", Access::kSignedIn, console::NetworkDeleteWithPeersSubmit, kForm),
    Page("GET  /admin/network/view/", Access::kSignedIn, console::NetworkView),
    Page("GET  /admin/network/hosts/", Access::kSignedIn, console::NetworkHosts),

    Page("GET  /admin/peer/create/", Access::kSignedIn, console::PeerCreate),
    Page("POST /admin/peer/create/", Access::kSignedIn, console::PeerCreateSubmit, kForm),
    Page("GET  /admin/peer/view/", Access::kSignedIn, console::PeerView),
    Page("GET  /admin/peer/edit/", Access::kSignedIn, console::PeerEdit),
    Page("POST /admin/peer/edit/", Access::kSignedIn, console::PeerEditSubmit, kForm),
    Page("GET  /admin/peer/delete/", Access::kSignedIn, console::PeerDelete),
    Page("POST /admin/peer/delete/", Access::kSignedIn, console::PeerDeleteSubmit, kForm),
    Page("GET  /admin/peer/rotate-key/", Access::kSignedIn, console::PeerRotateKey),
    Page("POST /admin/peer/rotate-key/", Access::kSignedIn, console::PeerRotateKeySubmit, kForm),
    Page("GET  /admin/peer/enrollment/", Access::kSignedIn, console::PeerEnrollment),
    Page("GET  /admin/peer/enrollment-code/", Access::kSignedIn, console::PeerEnrollmentCode),

    Page("GET  /admin/password/edit/", Access::kSignedIn, console::PasswordEdit),
    Page("POST /admin/password/edit/", Access::kSignedIn, console::PasswordSubmit, kForm),

    Peer("POST /peer/init/", peerapi::Register, peerapi::kMaxRegistrationBody),
    Peer(peerapi::kFetchStateRoute, peerapi::FetchState),
    // The description of the two routes above, for anyone: it holds no secret.
    Files("GET  /peer/openapi.json", peerapi::peerDocFS),
};

}  // namespace

// The span views a static array, so it stays valid as long as the process runs.
std::span<const Route> Routes() { return kRoutes; }

void RegisterRoutes(App& app) {
  for (const Route& route : Routes()) {
    switch (route.kind) {
      case Route::kFiles:
        // Only a kFiles row has a tree; in the others the pointer is null, so this dereference
        // belongs under this case alone. The empty name leaves files counted but not timed.
        app.mux.Handle(route.pattern, app.metrics.Measure(route.pattern, "", httpd::FileServer(*route.files)),
                       route.body_limit);
        break;
      case Route::kConsole:
        // The pages share the one name "console", so their times add up in a single series. The
        // gate sits inside the logging, which therefore sees its redirects.
        app.mux.Handle(route.pattern,
                       app.metrics.Measure(route.pattern, "console",
                                           webutil::WithLogging(console::Gate(app.console, route.access, route.page))),
                       route.body_limit);
        break;
      case Route::kPeer:
        // The pattern is passed a second time as the name to time under, which keeps each peer
        // route's times apart from the other's.
        app.mux.Handle(route.pattern,
                       app.metrics.Measure(route.pattern, route.pattern,
                                           webutil::WithLogging(peerapi::Gate(app.peers, route.peer))),
                       route.body_limit);
        break;
    }
  }
}

}  // namespace hub::app
