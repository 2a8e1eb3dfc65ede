// The operations listener: health and metrics on an address of their own
// (HUB_OPS_LISTEN, for example 127.0.0.1:9090), apart from the console and
// the peers, for a load balancer's probe and a metrics scraper.
//
//   GET /healthz   200 "ok" when a read of the store succeeds within a
//                  second and standard error takes the log's lines, else
//                  503 with the reason
//   GET /metrics   the Prometheus text of Metrics (metrics.h)
//
// Neither has a session or an access-log line. The listener has its own
// threads, worker pool and admission, so a flood of requests on the main
// listener does not hold up a probe; its I/O threads share the CPUs of the
// main listener's (the same count of them gives the same split).
//
//   auto ops = OpsListener::Listen(addr);       // before the store is opened
//   ops->Serve(service, metrics);                // serves from now on
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "hub/ops/metrics.h"
#include "hub/service/service.h"
#include "platform/base/error.h"
#include "platform/http/http.h"
#include "platform/http/mux.h"
#include "platform/http/server.h"

namespace hub::ops {

// Reads of the store on a thread of their own, so that a probe can give up
// on a read that hangs (a lock held elsewhere waits out the 5-second busy
// timeout) while the read goes on. Probes that come while a read runs share
// the next read.
class StoreProbe {
 public:
  explicit StoreProbe(std::function<base::Result<void>()> read);
  ~StoreProbe();
  StoreProbe(const StoreProbe&) = delete;
  StoreProbe& operator=(const StoreProbe&) = delete;

  // The outcome of a read that starts after this call, or, when it has not
  // finished within timeout, an error that says so.
  base::Result<void> Check(std::chrono::milliseconds timeout);

 private:
  void loop(std::stop_token stop);

  const std::function<base::Result<void>()> read_;
  std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  uint64_t wanted_ = 0;  // reads asked for, counted
  uint64_t done_ = 0;    // the count when the last finished read started
  base::Result<void> last_;
  std::jthread thread_;  // last: starts after the fields above are built
};

// The answers of /healthz (probe) and /metrics (metrics).
httpd::ServeMux OpsMux(const Metrics& metrics, StoreProbe& probe);

class OpsListener {
 public:
  // Binds addr ("listen tcp 127.0.0.1:9090: bind: address already in use").
  static base::Result<std::unique_ptr<OpsListener>> Listen(std::string_view addr);
  // Serves the health of service and metrics on threads of the listener's
  // own from now on. A failure of
  // accepting for good is logged as "ops: ..." on the standard log.
  void Serve(service::Service& service, const Metrics& metrics);

  // Stops serving and waits for the listener's thread.
  ~OpsListener();

  uint16_t port() const { return listener_->port(); }

 private:
  OpsListener() = default;

  std::unique_ptr<StoreProbe> probe_;
  httpd::ServeMux mux_;
  std::unique_ptr<httpd::Listener> listener_;
  std::thread thread_;
};

// The environment variable that names the operations listener's address.
inline constexpr const char* kOpsListenEnv = "HUB_OPS_LISTEN";

}  // namespace hub::ops
