// The console's pages and their submit handlers (the POST half of a page),
// by the file that holds them. Each is a Handler (context.h): hub/app's
// route table puts it behind the session gate (gate.h).
#pragma once

#include "hub/console/context.h"

namespace hub::console {

// sign_in.cpp
// 303 to the networks, or to the sign-in
base::Result<void> Root(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
base::Result<void> SignIn(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
base::Result<void> SignInSubmit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
base::Result<void> SignOut(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
base::Result<void> SignOutSubmit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);

// password.cpp
base::Result<void> PasswordEdit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
base::Result<void> PasswordSubmit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);

// networks.cpp
base::Result<void> NetworkList(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
base::Result<void> NetworkCreate(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
base::Result<void> NetworkCreateSubmit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
base::Result<void> NetworkView(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
base::Result<void> NetworkDelete(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
base::Result<void> NetworkDeleteSubmit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
// a network with its peers: the confirmation, and the delete
base::Result<void> NetworkDeleteWithPeers(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
base::Result<void> NetworkDeleteWithPeersSubmit(Context& ctx, store::Session& s, httpd::ResponseWriter& w,
                                                httpd::Request& r);
// the plain-text hosts listing
base::Result<void> NetworkHosts(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);

// peers.cpp
base::Result<void> PeerCreate(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
base::Result<void> PeerCreateSubmit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
base::Result<void> PeerView(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
base::Result<void> PeerEdit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
base::Result<void> PeerEditSubmit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
base::Result<void> PeerDelete(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
base::Result<void> PeerDeleteSubmit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
// the confirmation step
base::Result<void> PeerRotateKey(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
base::Result<void> PeerRotateKeySubmit(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
// the enrollment file (a download), and the same as a QR code (SVG)
base::Result<void> PeerEnrollment(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);
base::Result<void> PeerEnrollmentCode(Context& ctx, store::Session& s, httpd::ResponseWriter& w, httpd::Request& r);

}  // namespace hub::console
