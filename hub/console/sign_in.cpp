// The console's start, sign-in (with its throttle) and sign-out.
#include <string>

#include "hub/console/handlers.h"
#include "hub/console/pages.h"
#include "hub/console/session_cookie.h"
#include "hub/problems/problems.h"
#include "hub/service/errors.h"
#include "lib/webutil/form_scanner.h"
#include "platform/base/log.h"

namespace hub::console {

base::Result<void> Root(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  // Sign-in and sign-out both redirect to "/", so this one place picks the next page from the
  // session's new state.
  return Redirect(w, r, s.SignedIn ? "/admin/network/list/" : "/sign-in/");
}

base::Result<void> SignIn(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  return Render(ctx, "/sign-in.html", w, Page(s));
}

base::Result<void> SignInSubmit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string from = ClientAddress(r.remote_addr);
  // The throttle is asked before the password is read, so a refused attempt costs no password
  // check. Admit gives a wait only when it refuses, and its count goes out as Retry-After.
  if (auto wait = ctx.signins.Admit(from)) {
    w.Header().Set("Retry-After", std::to_string(wait->count()));
    problems::AnswerError(w, r, problems::ErrTooManySignIns, 429);
    // The answer is already written; returning an error would make the gate answer a second time.
    return {};
  }
  std::string password;
  webutil::NewFormScanner(r.form).Scan("Password", &password);
  auto done = ctx.service.SignInSession(s, password);
  ctx.audit.SignIn(r.remote_addr, done.has_value());
  // Each admitted attempt is reported back once, before the error return below. Only
  // ErrNotAuthorized counts as a failed password; other errors, such as an unreachable store, are
  // reported as not checked.
  ctx.signins.Done(from, done                                        ? SignInThrottle::kSucceeded
                         : done.error() == service::ErrNotAuthorized ? SignInThrottle::kFailed
                                                                     : SignInThrottle::kNotChecked);
  if (!done) return base::Fail(done.error());
  // The signed-in session has an ID of its own: the one the browser came
  // with (which another may have planted) stays signed out.
  SetSessionCookie(ctx, w, done->SessionID);
  return Redirect(w, r, "/");
}

base::Result<void> SignOut(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  return Render(ctx, "/admin-sign-out.html", w, Page(s));
}

base::Result<void> SignOutSubmit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  // A failed delete is only logged: the browser's cookie is deleted below in either case.
  if (auto done = ctx.service.DeleteSession(s.SessionID); !done) {
    base::StdLog().Printf("Failed to delete session cookie: {}", done.error().text());
  }
  ctx.audit.SignOut(r.remote_addr);
  DeleteSessionCookie(w);
  return Redirect(w, r, "/");
}

}  // namespace hub::console
