#include "hub/ops/listener.h"

#include "platform/base/log.h"
#include "platform/http/answers.h"
#include "platform/metrics/metrics.h"

namespace hub::ops {

using namespace std::chrono_literals;

namespace {

// How long standard error may take nothing before /healthz says so.
constexpr std::chrono::seconds kLogBlockedLimit{3};

}  // namespace

// ---- StoreProbe ----

StoreProbe::StoreProbe(std::function<base::Result<void>()> read)
    : read_(std::move(read)), thread_([this](std::stop_token stop) { loop(stop); }) {}

StoreProbe::~StoreProbe() {
  thread_.request_stop();
  cv_.notify_all();
}

void StoreProbe::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!cv_.wait(lock, stop, [this] { return wanted_ > done_; })) return;
    uint64_t started = wanted_;
    lock.unlock();
    auto r = read_();
    lock.lock();
    done_ = started;
    last_ = std::move(r);
    cv_.notify_all();
  }
}

base::Result<void> StoreProbe::Check(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  uint64_t mine = ++wanted_;
  cv_.notify_all();
  if (!cv_.wait_for(lock, timeout, [&] { return done_ >= mine; })) {
    return base::Fail(timeout.count() % 1000 == 0
                          ? fmt::format("store read did not finish within {}s", timeout.count() / 1000)
                          : fmt::format("store read did not finish within {}ms", timeout.count()));
  }
  return last_;
}

// ---- Answers ----

httpd::ServeMux OpsMux(const Metrics& metrics, StoreProbe& probe) {
  httpd::ServeMux mux;
  mux.Handle("GET /healthz", [&probe](httpd::ResponseWriter& w, httpd::Request&) {
    // A log that takes nothing costs its lines, not the service; but the
    // operator should hear of it.
    if (auto blocked = base::StandardErrorBlockedFor(); blocked > kLogBlockedLimit) {
      httpd::Error(w,
                   fmt::format("standard error blocked for {}s",
                               std::chrono::duration_cast<std::chrono::seconds>(blocked).count()),
                   503);
      return;
    }
    if (auto ok = probe.Check(1s); !ok) {
      httpd::Error(w, ok.error().text(), 503);
      return;
    }
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    (void)w.Write("ok\n");
  });
  mux.Handle("GET /metrics", [&metrics](httpd::ResponseWriter& w, httpd::Request&) {
    w.Header().Set("Content-Type", std::string(metrics::kContentType));
    w.Header().Set("Cache-Control", "no-store");
    (void)w.WriteString(metrics.Text());
  });
  return mux;
}

// ---- OpsListener ----

base::Result<std::unique_ptr<OpsListener>> OpsListener::Listen(std::string_view addr) {
  auto ops = std::unique_ptr<OpsListener>(new OpsListener());
  // One I/O thread and two workers: probes and scrapes are few, and a
  // scrape reads the store.
  httpd::ServerOptions options;
  options.io_threads = 1;
  options.workers = 2;
  // A probe always finds room: a few connections in all, the oldest silent
  // or idle ones closed for a new one (the main listener's bound keeps the
  // descriptors they need free).
  options.max_conns = 64;
  auto* self = ops.get();
  auto l = httpd::Listener::Listen(
      addr, [self](httpd::ResponseWriter& w, httpd::Request& r) { self->mux_.ServeHTTP(w, r); }, options);
  if (!l) return base::Fail(l.error());
  ops->listener_ = std::move(*l);
  return ops;
}

OpsListener::~OpsListener() {
  if (!thread_.joinable()) return;
  listener_->Shutdown();
  thread_.join();
}

void OpsListener::Serve(service::Service& service, const Metrics& metrics) {
  probe_ = std::make_unique<StoreProbe>([&service] { return service.ReadConfig(); });
  mux_ = OpsMux(metrics, *probe_);
  thread_ = std::thread([this] {
    auto served = listener_->Serve();
    base::StdLog().Printf("ops: {}", served ? "http: Server closed" : served.error().text());
  });
}

}  // namespace hub::ops
