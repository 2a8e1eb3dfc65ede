// The hub's operations metrics, served as text on the operations listener
// (listener.h).
//
// Per request, each gated route and the static files count their answers
// by method, route, status and fault (whose fault an error answer is, as
// the handler noted it, lib/webutil/fault.h, or else as its status says),
// and the peer routes and the console time them:
//
//   mux.Handle(pattern, metrics.Measure(pattern, pattern, gate));   // a peer route
//   // hub_http_requests_total{method="POST",route="/peer/init/",status="200",fault="none"} 12
//   // hub_http_request_duration_seconds_bucket{method="POST",route="/peer/init/",le="0.001"} 11
//
// That costs two clock reads and three atomic additions, without a lock or
// an allocation: about 80 ns a request. The first answer of a route with a
// status takes the family's lock once; a status outside the usual dozen
// (kStatuses) takes it every time. Everything else is read when the text is made: the state answers
// by source and the held watches that the service counts, the stored rows, the age of each network's oldest last-seen
// peer, the database and WAL sizes, the certificates under HTTPS, the process's memory and descriptors.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "hub/service/service.h"
#include "platform/http/http.h"
#include "platform/http/server.h"
#include "platform/metrics/metrics.h"

namespace acme {
class Manager;
}  // namespace acme

namespace hub::ops {

class Metrics {
  // First: the references below point into it.
  metrics::Registry registry_;

 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // inner, counting its answers under route ("GET /a/": method and path)
  // by status and fault and, when latency is not empty, timing them in the
  // duration histogram under that name (a path, or a name such as
  // "console" that stands for the route's method and a group of paths).
  httpd::Handler Measure(std::string_view route, std::string_view latency, httpd::Handler inner);

  // The same for a handler of the I/O threads (httpd::IoHandler): an
  // answer is counted when inner gives one.
  httpd::IoHandler MeasureIo(std::string_view route, std::string_view latency, httpd::IoHandler inner);

  // Reads the stored rows, the last-seen ages, the state answers by source
  // and the held watches (service::StateCounters) and the file sizes of the
  // database at dbPath from api at each Text.
  void WatchStore(service::Service& api, std::string dbPath);
  // The certificates of manager, while it serves; nullptr before it goes.
  void WatchCertificates(acme::Manager* manager);

  // Everything as Prometheus text. Reads the store: call on a worker thread.
  std::string Text() const { return registry_.Text(); }

 private:
  struct Route;
  Route* route(std::string_view route, std::string_view latency);
  metrics::Family<metrics::Counter>& requests_;
  metrics::Family<metrics::Histogram>& durations_;
  std::vector<std::unique_ptr<Route>> routes_;

  mutable std::mutex certs_mu_;  // guards manager_
  acme::Manager* manager_ = nullptr;
};

}  // namespace hub::ops
