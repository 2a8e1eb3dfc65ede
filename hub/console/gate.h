// The session gate of the console's routes. For every request, in this
// order: the console's headers (console pages are kept by no cache and
// shown in no frame, see kContentSecurityPolicy); the session of the
// "SessionID" cookie, or a new one whose cookie goes out with the answer;
// for a POST, the form and its CSRF token, a mismatch answered 400 "CSRF
// mismatch"; for other methods the query; then the page's Access; then the
// handler.
//
//   mux.Handle("GET  /admin/network/list/", console::Gate(ctx, Access::kSignedIn, console::NetworkList));
#pragma once

#include <cstddef>
#include <string_view>

#include "hub/console/context.h"
#include "platform/http/http.h"

namespace hub::console {

// The Content-Security-Policy of console pages: the hub's own styles,
// script and images, forms and script requests to the hub only.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; style-src 'self'; script-src 'self'; connect-src 'self'; img-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// The largest body of a console form read, the body limit of every POST
// route of the console: its URL-encoded or multipart fields take a few
// hundred bytes.
inline constexpr size_t kMaxFormBody = 64 * 1024;

// fn behind the gate, for the sessions that access admits.
httpd::Handler Gate(Context& ctx, Access access, Handler fn);

}  // namespace hub::console
