#include "hub/ops/metrics.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "hub/service/clock.h"
#include "lib/webutil/access_log.h"
#include "platform/acme/manager.h"
#include "platform/base/log.h"

namespace hub::ops {

namespace {

// The statuses the hub answers with, each with a counter looked up once per
// route.
constexpr std::array<int, 12> kStatuses = {200, 301, 303, 304, 400, 401, 403, 404, 405, 413, 500, 503};

// "GET  /sign-in/" as "GET /sign-in/".
std::string routeName(std::string_view pattern) {
  std::string out;
  bool blank = false;
  for (char c : pattern) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

int64_t seconds(acme::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

struct Metrics::Route {
  std::string name;
  metrics::Family<metrics::Counter>* family = nullptr;
  std::array<std::atomic<metrics::Counter*>, kStatuses.size()> byStatus{};
  metrics::Histogram* latency = nullptr;

  metrics::Counter& counter(int status) {
    auto it = std::find(kStatuses.begin(), kStatuses.end(), status);
    if (it == kStatuses.end()) return family->With({name, std::to_string(status)});
    auto& slot = byStatus[it - kStatuses.begin()];
    metrics::Counter* c = slot.load(std::memory_order_acquire);
    if (!c) {
      c = &family->With({name, std::to_string(status)});
      slot.store(c, std::memory_order_release);
    }
    return *c;
  }

  void record(int status, std::chrono::steady_clock::time_point start) {
    // A handler that wrote nothing is answered 200 by the server.
    counter(status == 0 ? 200 : status).Inc();
    if (latency) latency->Observe(std::chrono::steady_clock::now() - start);
  }
};

Metrics::Metrics()
    : requests_(registry_.AddCounter("hub_http_requests_total", "Answered requests by route and status.",
                                     {"route", "status"})),
      durations_(registry_.AddHistogram(
          "hub_http_request_duration_seconds",
          "Time from the request to its answer, of each peer route and of the console's routes together.", {"route"})) {
  registry_.AddCollector(metrics::ProcessCollector());
  registry_.AddCollector([](metrics::TextWriter& w) {
    constexpr std::string_view kName = "hub_log_lines_dropped_total";
    w.Family(kName, "Log lines that standard error did not take (blocked, or its reader gone).",
             metrics::Type::kCounter);
    w.Sample(kName, {}, static_cast<double>(base::DroppedStandardErrorLines()));
  });
  registry_.AddCollector([this](metrics::TextWriter& w) {
    std::lock_guard lock(certs_mu_);
    if (!manager_) return;
    constexpr std::string_view kName = "hub_tls_certificate_expiry_timestamp_seconds";
    w.Family(kName, "When the certificate served under HTTPS expires, in Unix seconds.", metrics::Type::kGauge);
    for (bool ecdsa : {true, false}) {
      if (auto cert = manager_->Current(ecdsa)) {
        w.Sample(kName, {{"host", manager_->host()}, {"key", ecdsa ? "ecdsa" : "rsa"}},
                 static_cast<double>(seconds(cert->not_after())));
      }
    }
  });
}

Metrics::~Metrics() = default;

Metrics::Route* Metrics::route(std::string_view route, std::string_view latency) {
  auto r = std::make_unique<Route>();
  r->name = routeName(route);
  r->family = &requests_;
  if (!latency.empty()) r->latency = &durations_.With({routeName(latency)});
  routes_.push_back(std::move(r));
  return routes_.back().get();
}

httpd::Handler Metrics::Measure(std::string_view route, std::string_view latency, httpd::Handler inner) {
  return [stats = this->route(route, latency), inner = std::move(inner)](httpd::ResponseWriter& w,
                                                                          httpd::Request& req) {
    auto start = std::chrono::steady_clock::now();
    webutil::ResponseWriterWrapper recorded(w);
    inner(recorded, req);
    stats->record(recorded.httpStatus, start);
  };
}

httpd::IoHandler Metrics::MeasureIo(std::string_view route, std::string_view latency, httpd::IoHandler inner) {
  return [stats = this->route(route, latency), inner = std::move(inner)](httpd::ResponseWriter& w,
                                                                          httpd::Request& req) {
    auto start = std::chrono::steady_clock::now();
    webutil::ResponseWriterWrapper recorded(w);
    if (!inner(recorded, req)) return false;
    stats->record(recorded.httpStatus, start);
    return true;
  };
}

void Metrics::WatchStore(service::Service& api, std::string dbPath) {
  registry_.AddCollector([&api](metrics::TextWriter& w) {
    const service::StateCounters& c = api.GetStateCounters();
    constexpr std::string_view kStates = "hub_state_answers_total";
    w.Family(kStates, "State answers by where their peers came from: the in-memory view or the store.",
             metrics::Type::kCounter);
    w.Sample(kStates, {{"source", "view"}}, static_cast<double>(c.fromView.load(std::memory_order_relaxed)));
    w.Sample(kStates, {{"source", "store"}}, static_cast<double>(c.fromStore.load(std::memory_order_relaxed)));
    constexpr std::string_view kWatches = "hub_watches_held";
    w.Family(kWatches, "State fetches held open until their network changes.", metrics::Type::kGauge);
    w.Sample(kWatches, {}, static_cast<double>(c.watches.load(std::memory_order_relaxed)));
    const service::View::Stats view = api.GetViewStats();
    constexpr std::string_view kViewBytes = "hub_view_bytes";
    w.Family(kViewBytes, "Bytes that the states and peers held in memory take (an estimate; at most HUB_VIEW_BYTES).",
             metrics::Type::kGauge);
    w.Sample(kViewBytes, {}, static_cast<double>(view.bytes));
    constexpr std::string_view kEvictions = "hub_view_evictions_total";
    w.Family(kEvictions, "States and peers dropped from memory to stay within HUB_VIEW_BYTES.",
             metrics::Type::kCounter);
    w.Sample(kEvictions, {}, static_cast<double>(view.evictions));
  });
  registry_.AddCollector([&api](metrics::TextWriter& w) {
    auto counts = api.GetCounts();
    if (!counts) return;
    for (auto [name, help, value] : {
             std::tuple{"hub_sessions", "Browser sessions stored.", counts->Sessions},
             std::tuple{"hub_networks", "Networks stored.", counts->Networks},
             std::tuple{"hub_peers", "Peers stored.", counts->Peers},
             std::tuple{"hub_peers_registered", "Peers stored that have registered their keys.",
                        counts->RegisteredPeers},
         }) {
      w.Family(name, help, metrics::Type::kGauge);
      w.Sample(name, {}, static_cast<double>(value));
    }
  });
  registry_.AddCollector([&api](metrics::TextWriter& w) {
    auto networks = api.GetOldestSeenByNetwork();
    constexpr std::string_view kName = "hub_network_oldest_last_seen_age_seconds";
    w.Family(kName,
             "Seconds since the peer of the network that was seen longest ago made its last request "
             "(peers not seen since the start left out).",
             metrics::Type::kGauge);
    int64_t now = service::now();
    for (const auto& n : *networks) {
      w.Sample(kName, {{"network_id", std::to_string(n.networkID)}, {"network", n.name}},
               static_cast<double>(now - n.oldest));
    }
  });
  registry_.AddCollector([dbPath = std::move(dbPath)](metrics::TextWriter& w) {
    for (auto [name, help, path] : {
             std::tuple{"hub_database_size_bytes", "Size of the database file.", dbPath},
             std::tuple{"hub_database_wal_size_bytes", "Size of the database's write-ahead log.", dbPath + "-wal"},
         }) {
      std::error_code ec;
      auto size = std::filesystem::file_size(path, ec);
      w.Family(name, help, metrics::Type::kGauge);
      w.Sample(name, {}, ec ? 0 : static_cast<double>(size));
    }
  });
}

void Metrics::WatchCertificates(acme::Manager* manager) {
  std::lock_guard lock(certs_mu_);
  manager_ = manager;
}

}  // namespace hub::ops
