// What the peer API's gate and handlers use: the service, the audit trail
// and the held watches, owned by the application (hub/app) for as long as
// it serves. A handler sees these and nothing else of the hub.
#pragma once

#include "hub/peerapi/watches.h"
#include "hub/service/audit.h"
#include "hub/service/service.h"
#include "hub/store/records.h"
#include "platform/base/error.h"
#include "platform/http/http.h"

namespace hub::peerapi {

struct Context {
  service::Service& service;
  service::Audit& audit;
  Watches& watches;
};

// A peer handler: the stored peer that the key gate let in, the response,
// the request with its query parsed. An error becomes a 500 answer with
// its text, when nothing was written yet, or the problem document of the
// error (hub/problems/problems.h) for a request that asks for one.
using Handler = base::Result<void> (*)(Context& ctx, store::Peer& peer, httpd::ResponseWriter& w, httpd::Request& r);

}  // namespace hub::peerapi
