// The change of the admin password.
#include <string>

#include "hub/console/handlers.h"
#include "hub/console/pages.h"
#include "hub/console/session_cookie.h"
#include "hub/service/errors.h"
#include "lib/webutil/form_scanner.h"
#include "platform/base/bcrypt.h"

namespace hub::console {

base::Result<void> PasswordEdit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  return Render(ctx, "/admin-password-edit.html", w, Page(s));
}

base::Result<void> PasswordSubmit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r) {
  store::Config conf = ctx.service.GetConfig();
  // The steps sit in a lambda so that each of its early returns still passes through the one audit
  // call below.
  auto change = [&]() -> base::Result<void> {
    std::string current, next, repeated;
    webutil::NewFormScanner(r.form)
        .Scan("CurrentPassword", &current)
        .Scan("NewPassword", &next)
        .Scan("NewPassword2", &repeated);
    // The size counts bytes, not characters: four two-byte UTF-8 letters are enough. These two
    // cheap checks run before the deliberately slow bcrypt work.
    if (next.size() < 8) return base::Fail(service::ErrPasswordTooShort);
    if (next != repeated) return base::Fail(service::ErrPasswordsDiffer);
    if (auto ok = base::BcryptCompare(conf.Password.value_or(""), current); !ok) return ok;
    // The 10 is bcrypt's cost, a power of two: 1024 rounds of key setup.
    auto hash = base::BcryptHash(next, 10);
    if (!hash) return base::Fail(hash.error());
    conf.Password = std::move(*hash);
    // Whoever knew the old password is signed out everywhere but here,
    // and here goes on under a new session ID.
    auto renewed = ctx.service.ChangePassword(conf, s.SessionID);
    if (!renewed) return base::Fail(renewed.error());
    // A successful change may come back without a session; the cookie is then left as it is.
    if (*renewed) SetSessionCookie(ctx, w, (*renewed)->SessionID);
    return {};
  };
  auto changed = change();
  // Logged before the return, so refusals are recorded too; a default Error stands for success.
  ctx.audit.PasswordChange(r.remote_addr, changed ? base::Error() : changed.error());
  if (!changed) return changed;
  return Redirect(w, r, "/admin/config/");
}

}  // namespace hub::console
