#include "hub/console/gate.h"

#include <openssl/crypto.h>

#include <string>

#include "hub/console/pages.h"
#include "hub/console/session_cookie.h"
#include "hub/problems/problems.h"
#include "platform/base/log.h"
#include "platform/base/strings.h"
#include "platform/http/form.h"

namespace hub::console {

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
  h.Set("Content-Security-Policy", std::string(kContentSecurityPolicy));
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "same-origin");
}

bool admits(Access access, const store::Session& s) {
  switch (access) {
    case Access::kSignedIn:
      return s.SignedIn;
    case Access::kSignedOut:
      return !s.SignedIn;
    case Access::kAnySession:
      return true;
  }
  return false;
}

}  // namespace

httpd::Handler Gate(Context& ctx, Access access, Handler fn) {
  return [&ctx, access, fn](httpd::ResponseWriter& w, httpd::Request& r) {
    setConsoleHeaders(w.Header());
    std::string cookie = SessionCookie(r);
    auto session = ctx.service.GetSession(cookie);
    if (!session) {
      base::StdLog().Printf("Failed to get session: {}", session.error().text());
      // A store that cannot be reached says so (503); anything else is ours.
      problems::AnswerError(w, r, service::IsUnavailable(session.error()) ? session.error() : problems::ErrSessionStore,
                            500);
      return;
    }
    if (session->SessionID != cookie) SetSessionCookie(ctx, w, session->SessionID);

    if (r.method == "POST") {
      // Form errors are ignored: a missing or unreadable token fails the check.
      (void)httpd::ParseMultipartForm(r, kMultipartMemory);
      if (!sameToken(r.form.Get("CSRF"), session->CSRF)) {
        base::StdLog().Printf("CSRF mismatch: POST {} from {}", base::Quote(r.path), r.remote_addr);
        problems::AnswerError(w, r, problems::ErrCSRFMismatch, 400);
        return;
      }
    } else {
      (void)httpd::ParseForm(r);
    }

    auto done = admits(access, *session) ? fn(ctx, *session, w, r) : Redirect(w, r, "/");
    if (!done) problems::AnswerError(w, r, done.error(), 500);
  };
}

}  // namespace hub::console
