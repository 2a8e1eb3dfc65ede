// What the console's gate and handlers use: the service, the audit trail,
// the page templates, the sign-in throttle and whether the session cookie
// goes without Secure. Owned by the application (hub/app) for as long as it
// serves; a handler sees these and nothing else of the hub.
#pragma once

#include "hub/console/sign_in_throttle.h"
#include "hub/service/audit.h"
#include "hub/service/service.h"
#include "hub/store/records.h"
#include "lib/webutil/template.h"
#include "platform/base/error.h"
#include "platform/http/http.h"

namespace hub::console {

struct Context {
  service::Service& service;
  service::Audit& audit;
  const webutil::TemplateSet& pages;
  SignInThrottle& signins;
  bool insecure = false;  // the session cookie without Secure (plain HTTP)
};

// A console handler: the request's session, the response, the request with
// its form parsed. An error becomes a 500 answer with its text, when
// nothing was written yet, or the problem document of the error
// (hub/problems/problems.h) for a request that asks for one.
using Handler = base::Result<void> (*)(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);

// Which sessions a page is for; the others get 303 to "/".
enum class Access {
  kAnySession,
  kSignedOut,
  kSignedIn,
};

}  // namespace hub::console
