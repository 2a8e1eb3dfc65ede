/*
 * Counts and times the answers of wrapped handlers, and registers the collectors that read
 * everything else when the text is made. Measure and MeasureIo each make one Route, whose pointer
 * the returned handler keeps; a request runs the inner handler behind a status recorder and a
 * fault note, then hands both to Route::record. The handlers therefore must not outlive the
 * Metrics, nor the service given to WatchStore be gone while Text can still run. Certificates are
 * different: their manager can be set and cleared at any time, under certs_mu_.
 */
#include "hub/ops/metrics.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <tuple>
#include <utility>

#include "hub/service/clock.h"
#include "lib/webutil/access_log.h"
#include "lib/webutil/fault.h"
#include "platform/acme/manager.h"
#include "platform/base/log.h"

namespace hub::ops {

namespace {

// The version the build was given (HUB_VERSION in CMakeLists.txt), the
// package's.
constexpr std::string_view kVersion = HUB_VERSION;

// The statuses the hub answers with, each with a counter looked up once per
// route.
constexpr std::array<int, 16> kStatuses = {200, 301, 303, 304, 400, 401, 403, 404,
                                           405, 409, 413, 415, 422, 429, 500, 503};
// Route::byStatus takes its second dimension from this size and is indexed by the number of the
// Fault itself, so the enumerators have to run from 0 without a gap. A new Fault needs an entry
// here, or its index falls outside the array.
constexpr std::array<webutil::Fault, 3> kFaults = {webutil::Fault::kNone, webutil::Fault::kClient,
                                                   webutil::Fault::kServer};

// "GET  /sign-in/" as {"GET", "/sign-in/"}; a name without a method ("console")
// as {"", name}.
std::pair<std::string, std::string> routeName(std::string_view pattern) {
  // Text of blanks alone gives an empty view; without that check substr would be called with npos
  // and throw.
  auto trim = [](std::string_view s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return std::string_view();
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
  };
  // Trimmed before the search, so that a leading blank is not taken for the end of an empty
  // method. "GET \t/a/" splits at index 3, and the rest, " \t/a/", is trimmed to "/a/"; patterns
  // that differ only in blanks thus share one series.
  pattern = trim(pattern);
  auto blank = pattern.find_first_of(" \t");
  if (blank == std::string_view::npos) return {"", std::string(pattern)};
  return {std::string(pattern.substr(0, blank)), std::string(trim(pattern.substr(blank)))};
}

int64_t seconds(acme::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// The labels and cached series of one measured route. Handlers on several threads use it at once
// without a lock: after route() has filled it in, only the atomic slots of byStatus change.
struct Metrics::Route {
  std::string method, path;
  metrics::Family<metrics::Counter>* family = nullptr;
  // One slot for each status and fault, null until the first such answer, so a series appears in
  // the text only once it has counted something.
  std::array<std::array<std::atomic<metrics::Counter*>, kFaults.size()>, kStatuses.size()> byStatus{};
  metrics::Histogram* latency = nullptr;

  // The values must stand in the order of the label names given to AddCounter in the constructor:
  // method, route, status, fault.
  metrics::Counter& lookUp(int status, webutil::Fault fault) {
    return family->With({method, path, std::to_string(status), std::string(webutil::FaultName(fault))});
  }

  // The counter of a status and fault, from the cache where it can be. 404 is entry 7 of
  // kStatuses, so its counters sit in byStatus[7]; 431 is not in the list and goes through lookUp
  // each time.
  metrics::Counter& counter(int status, webutil::Fault fault) {
    auto it = std::find(kStatuses.begin(), kStatuses.end(), status);
    if (it == kStatuses.end()) return lookUp(status, fault);
    auto& slot = byStatus[it - kStatuses.begin()][static_cast<size_t>(fault)];
    // Pairs with the release store below: a thread that sees the pointer also sees the counter
    // behind it fully built. Two threads may both find the slot empty; they look up the same
    // labels and store the same counter, so no count is lost.
    metrics::Counter* c = slot.load(std::memory_order_acquire);
    if (!c) {
      c = &lookUp(status, fault);
      slot.store(c, std::memory_order_release);
    }
    return *c;
  }

  // Called once for each answered request, after the handler has returned; start is the time taken
  // before it ran.
  void record(int status, const webutil::FaultNote& note, std::chrono::steady_clock::time_point start) {
    // A handler that wrote nothing is answered 200 by the server.
    if (status == 0) status = 200;
    // Must come after the 0 has become 200, since both the label and the fault of an answer
    // without a note follow from the status.
    counter(status, note.Get(status)).Inc();
    if (latency) latency->Observe(std::chrono::steady_clock::now() - start);
  }
};

// Label names are fixed here, and each With call gives its values in the same order. The
// collectors added below run at each Text, not now.
Metrics::Metrics()
    : requests_(registry_.AddCounter(
          "hub_http_requests_total",
          "Answered requests by method, route, status and whose fault an error was: the hub's own (server), the "
          "client's (client) or none.",
          {"method", "route", "status", "fault"})),
      durations_(registry_.AddHistogram("hub_http_request_duration_seconds",
                                        "Time from the request to its answer, of each peer route and of the "
                                        "console's routes together (route \"console\"), by method.",
                                        {"method", "route"})) {
  registry_.AddCollector(metrics::ProcessCollector());
  registry_.AddCollector([](metrics::TextWriter& w) {
    constexpr std::string_view kName = "hub_build_info";
    w.Family(kName, "The hub's version, as its package names it; always 1.", metrics::Type::kGauge);
    w.Sample(kName, {{"version", kVersion}}, 1);
  });
  registry_.AddCollector([](metrics::TextWriter& w) {
    constexpr std::string_view kName = "hub_log_lines_dropped_total";
    w.Family(kName, "Log lines that standard error did not take (blocked, or its reader gone).",
             metrics::Type::kCounter);
    w.Sample(kName, {}, static_cast<double>(base::DroppedStandardErrorLines()));
  });
  registry_.AddCollector([this](metrics::TextWriter& w) {
    // Held until the samples are written, so WatchCertificates(nullptr) returns only when no
    // collector is using the old manager, which may then be destroyed.
    std::lock_guard lock(certs_mu_);
    // Without a manager the family is left out altogether, not shown with a zero expiry.
    if (!manager_) return;
    constexpr std::string_view kName = "hub_tls_certificate_expiry_timestamp_seconds";
    w.Family(kName, "When the certificate served under HTTPS expires, in Unix seconds.", metrics::Type::kGauge);
    for (bool ecdsa : {true, false}) {
      // A key type that has no current certificate gets no sample; the other one still does.
      if (auto cert = manager_->Current(ecdsa)) {
        w.Sample(kName, {{"host", manager_->host()}, {"key", ecdsa ? "ecdsa" : "rsa"}},
                 static_cast<double>(seconds(cert->not_after())));
      }
    }
  });
}

// Defined here because destroying routes_ needs the complete Route, which the header only
// declares.
Metrics::~Metrics() = default;

// Makes the Route for one handler. Appends to routes_ without a lock, so handlers must be wrapped
// one at a time; requests may run meanwhile, as they hold the Route and never touch the vector.
// The unique_ptr keeps a Route's address fixed while the vector grows.
Metrics::Route* Metrics::route(std::string_view route, std::string_view latency) {
  auto r = std::make_unique<Route>();
  std::tie(r->method, r->path) = routeName(route);
  r->family = &requests_;
  if (!latency.empty()) {
    // "console" has no method of its own, so with the route "POST /y/" the histogram is labelled
    // method "POST", route "console".
    auto [method, path] = routeName(latency);
    // The console's routes are timed together, each method apart.
    r->latency = &durations_.With({method.empty() ? r->method : method, path});
  }
  routes_.push_back(std::move(r));
  return routes_.back().get();
}

// The Route is made now, once, not at each request; wrapping the same pattern twice gives two
// Routes that count into the same series.
httpd::Handler Metrics::Measure(std::string_view route, std::string_view latency, httpd::Handler inner) {
  return
      [stats = this->route(route, latency), inner = std::move(inner)](httpd::ResponseWriter& w, httpd::Request& req) {
        auto start = std::chrono::steady_clock::now();
        webutil::ResponseWriterWrapper recorded(w);
        // Has to exist before inner runs: NoteFault is called without naming a request, and finds
        // the note that is current. Being local, it cannot carry a fault over to the next request.
        webutil::FaultNote note;
        inner(recorded, req);
        stats->record(recorded.httpStatus, note, start);
      };
}

httpd::IoHandler Metrics::MeasureIo(std::string_view route, std::string_view latency, httpd::IoHandler inner) {
  return
      [stats = this->route(route, latency), inner = std::move(inner)](httpd::ResponseWriter& w, httpd::Request& req) {
        auto start = std::chrono::steady_clock::now();
        webutil::ResponseWriterWrapper recorded(w);
        webutil::FaultNote note;
        // A request that inner declines is neither counted nor timed here, so whoever answers it
        // instead can count it without counting it twice.
        if (!inner(recorded, req)) return false;
        stats->record(recorded.httpStatus, note, start);
        return true;
      };
}

// Adds its collectors anew at each call, so it is meant to be called once; a second call would
// write the same families again.
void Metrics::WatchStore(service::Service& api, std::string dbPath) {
  registry_.AddCollector([&api](metrics::TextWriter& w) {
    // The counters are independent and read one by one with relaxed order, so the figures of one
    // text may be a few requests apart.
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
    // A store on a database server (HUB_DATABASE_URL): its pool and feed.
    auto s = api.backend().Stats();
    // No pool figures means none of the hub_db_ families, so a missing family tells such a store
    // from an idle pool.
    if (!s) return;
    constexpr std::string_view kConns = "hub_db_pool_connections";
    w.Family(kConns, "Connections of the database pool, by state.", metrics::Type::kGauge);
    w.Sample(kConns, {{"state", "open"}}, static_cast<double>(s->open));
    w.Sample(kConns, {{"state", "idle"}}, static_cast<double>(s->idle));
    // The tuples of a braced list must all have one type, so a figure added here needs the same
    // type as the others or a cast.
    for (auto [name, help, value] : {
             std::tuple{"hub_db_connects_total", "Database connections made.", s->connects},
             std::tuple{"hub_db_connect_failures_total", "Database connections that could not be made.",
                        s->connect_failures},
             std::tuple{"hub_db_connections_lost_total", "Database connections found lost or not answering.", s->lost},
             std::tuple{"hub_db_pool_waits_total", "Statements that waited for a pooled connection.", s->waits},
             std::tuple{"hub_db_pool_timeouts_total", "Statements that waited for a pooled connection in vain.",
                        s->timeouts},
             std::tuple{"hub_db_notifications_total", "Networks that other writers changed, as notified.",
                        s->notifications},
             std::tuple{"hub_db_listener_reconnects_total",
                        "Listening connections made again after the first was lost.", s->reconnects},
         }) {
      w.Family(name, help, metrics::Type::kCounter);
      w.Sample(name, {}, static_cast<double>(value));
    }
    constexpr std::string_view kListening = "hub_db_listening";
    w.Family(kListening, "1 while the hub answers from memory: it hears of every change within 100 ms.",
             metrics::Type::kGauge);
    w.Sample(kListening, {}, s->listening ? 1.0 : 0.0);
  });
  registry_.AddCollector([&api](metrics::TextWriter& w) {
    auto counts = api.GetCounts();
    // When the counts cannot be read, the gauges are missing from this text; zeros would look like
    // an emptied store.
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
             "(peers never seen left out).",
             metrics::Type::kGauge);
    // Read once, so that all ages in one text count from the same moment: with now at 1000, an
    // oldest of 940 gives 60.
    int64_t now = service::now();
    for (const auto& n : *networks) {
      w.Sample(kName, {{"network_id", std::to_string(n.networkID)}, {"network", n.name}},
               static_cast<double>(now - n.oldest));
    }
  });
  registry_.AddCollector([dbPath = std::move(dbPath)](metrics::TextWriter& w) {
    for (const auto& [name, help, path] : {
             std::tuple{"hub_database_size_bytes", "Size of the database file.", dbPath},
             std::tuple{"hub_database_wal_size_bytes", "Size of the database's write-ahead log.", dbPath + "-wal"},
         }) {
      // With an error code file_size reports a missing file instead of throwing, and the sample is
      // 0, as for a write-ahead log that does not exist at the moment.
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
