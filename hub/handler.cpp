// The two gates every routed request passes before its handler, and the
// signed-in checks.
#include <openssl/crypto.h>

#include "hub/app.h"
#include "lib/webutil/middleware-logging.h"
#include "platform/base/log.h"
#include "platform/base/strings.h"
#include "platform/http/answers.h"
#include "platform/http/auth.h"
#include "platform/http/form.h"

namespace hub {

namespace {

// Multipart bodies keep at most this much of their data in memory.
constexpr int64_t kMultipartMemory = 65536;

bool sameToken(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// What a browser may do with a console page: keep no copy (the peer view
// shows an API key), show it in no frame, load only the hub's own styles,
// script and images, send forms and script requests only to the hub, and
// name the page to the hub alone.
void setConsoleHeaders(httpd::HeaderMap& h) {
  h.Set("Cache-Control", "no-store");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Content-Security-Policy", std::string(kConsoleContentSecurityPolicy));
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "same-origin");
}

}  // namespace

// The session gate: set the console's headers, find or make the session,
// send its cookie when it is new, check the CSRF token of a POST, parse the
// form, run fn.
void App::handlePub(std::string_view pattern, handlerFunc fn) {
  auto gate = [this, fn = std::move(fn)](httpd::ResponseWriter& w, httpd::Request& r) {
    setConsoleHeaders(w.Header());
    std::string cookie = getCookie(r, "SessionID");
    auto session = api->Session_Get(cookie);
    if (!session) {
      base::StdLog().Printf("Failed to get session: {}", session.error().text());
      httpd::Error(w, "Internal error", 500);
      return;
    }
    if (session->SessionID != cookie) setCookie(w, "SessionID", session->SessionID);

    if (r.method == "POST") {
      // Form errors are ignored: a missing or unreadable token fails the check.
      (void)httpd::ParseMultipartForm(r, kMultipartMemory);
      if (!sameToken(r.form.Get("CSRF"), session->CSRF)) {
        base::StdLog().Printf("CSRF mismatch: POST {} from {}", base::Quote(r.path), r.remote_addr);
        httpd::Error(w, "CSRF mismatch", 400);
        return;
      }
    } else {
      (void)httpd::ParseForm(r);
    }

    if (auto done = fn(*session, w, r); !done) httpd::Error(w, done.error().text(), 500);
  };
  mux.Handle(pattern, metrics.Measure(pattern, "console", webutil::WithLogging(std::move(gate))),
             pattern.starts_with("POST") ? kMaxConsoleFormBody : 0);
}

// The API-key gate: Basic credentials whose password is a peer's API key.
void App::handlePeer(std::string_view pattern, peerHandlerFunc fn) {
  auto gate = [this, fn = std::move(fn)](httpd::ResponseWriter& w, httpd::Request& r) {
    auto creds = httpd::BasicAuth(r);
    if (!creds) {
      httpd::Error(w, "Not authorized", 401);
      return;
    }
    auto peer = api->Peer_GetByAPIKey(creds->second);
    if (!peer) {
      httpd::Error(w, "Not authorized", 401);
      return;
    }
    api->Peer_Seen(peer->NetworkID, peer->PeerIP);
    (void)httpd::ParseForm(r);
    if (auto done = fn(*peer, w, r); !done) httpd::Error(w, done.error().text(), 500);
  };
  mux.Handle(pattern, metrics.Measure(pattern, pattern, webutil::WithLogging(std::move(gate))),
             pattern.starts_with("POST") ? kMaxPeerInitBody : 0);
}

handlerFunc App::handleSignedIn(handlerFunc fn) {
  return [this, fn = std::move(fn)](hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
    if (!s.SignedIn) return redirect(w, r, "/");
    return fn(s, w, r);
  };
}

handlerFunc App::handleNotSignedIn(handlerFunc fn) {
  return [this, fn = std::move(fn)](hub::store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
    if (s.SignedIn) return redirect(w, r, "/");
    return fn(s, w, r);
  };
}

}  // namespace hub
