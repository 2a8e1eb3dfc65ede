// Metrics in the Prometheus text format (version 0.0.4).
//
// A Registry holds counters, gauges and histograms, each in a family of one
// name with label values, and collectors that write families of their own
// when the text is made (values read at that moment: a row count, a file
// size). Text() writes every family in the order they were added.
//
//   metrics::Registry reg;
//   auto& requests = reg.AddCounter("app_requests_total", "Requests answered.", {"route", "status"});
//   metrics::Counter& ok = requests.With({"GET /", "200"});  // once, at start-up
//   ok.Inc();                                                // per request: one atomic add
//   reg.AddCollector([](metrics::TextWriter& w) {
//     w.Family("app_rows", "Rows stored.", metrics::Type::kGauge);
//     w.Sample("app_rows", {}, 42);
//   });
//   std::string text = reg.Text();
//
// Threads. Inc, Add, Set and Observe are lock-free and allocate nothing, so
// they suit a hot path; With takes the family's mutex (and allocates for a
// label set seen for the first time): look the metric up once and keep the
// reference. References stay valid as long as the registry. Text may run on
// any thread at the same time as all of these; collectors run on its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

enum class Type { kCounter, kGauge, kHistogram };

using Label = std::pair<std::string_view, std::string_view>;

// Writes families and samples as text. Label values are escaped (\\, \" and
// \n); names are written as given and must be valid metric and label names.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  // "# HELP name help" and "# TYPE name type". Call once per name, before
  // its samples.
  void Family(std::string_view name, std::string_view help, Type type);
  // "name{label="value",...} value"; no braces without labels.
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, const std::vector<Label>& labels, double value);

 private:
  std::string& out_;
};

// A value that only goes up.
class Counter {
 public:
  void Inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  int64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Observations of a duration counted into buckets by upper bound (in
// seconds; +Inf is implied), with their sum kept in nanoseconds.
class Histogram {
 public:
  explicit Histogram(const std::vector<double>& bounds);
  void Observe(std::chrono::nanoseconds d);

  const std::vector<double>& bounds() const { return bounds_; }
  // The count of each bucket alone (not cumulative), +Inf last.
  std::vector<uint64_t> counts() const;
  double sum_seconds() const;

 private:
  std::vector<double> bounds_;
  std::vector<int64_t> bounds_ns_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<uint64_t> sum_ns_{0};
};

// Bounds from 5 µs to 10 s, for request durations (1, 2.5 and 5 times
// each power of ten).
const std::vector<double>& DefaultDurationBounds();

// A family: one metric per set of label values, made on first use.
template <typename M>
class Family {
 public:
  Family(std::string name, std::string help, std::vector<std::string> label_names,
         std::function<std::unique_ptr<M>()> make)
      : name_(std::move(name)), help_(std::move(help)), labels_(std::move(label_names)), make_(std::move(make)) {}

  // The metric for these label values, one per label name, in order.
  M& With(const std::vector<std::string>& values);

  const std::string& name() const { return name_; }
  void Write(TextWriter& w) const;

 private:
  const std::string name_, help_;
  const std::vector<std::string> labels_;
  const std::function<std::unique_ptr<M>()> make_;
  mutable std::mutex mu_;  // guards metrics_
  std::map<std::vector<std::string>, std::unique_ptr<M>> metrics_;
};

using Collector = std::function<void(TextWriter&)>;

class Registry {
 public:
  Family<Counter>& AddCounter(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> labels = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                                  std::vector<double> bounds = DefaultDurationBounds());
  // fn writes whole families (Family, then its Samples) each time Text runs.
  void AddCollector(Collector fn);

  // The text of every family and collector, in the order they were added.
  std::string Text() const;

 private:
  template <typename M>
  Family<M>& add(std::vector<std::unique_ptr<Family<M>>>& list, std::string name, std::string help,
                 std::vector<std::string> labels, std::function<std::unique_ptr<M>()> make);

  mutable std::mutex mu_;  // guards parts_ and the lists
  std::vector<Collector> parts_;
  std::vector<std::unique_ptr<Family<Counter>>> counters_;
  std::vector<std::unique_ptr<Family<Gauge>>> gauges_;
  std::vector<std::unique_ptr<Family<Histogram>>> histograms_;
};

// A collector of the process's own figures from /proc/self:
// process_cpu_seconds_total, process_start_time_seconds,
// process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds and process_max_fds.
Collector ProcessCollector();

// The content type of the text: "text/plain; version=0.0.4; charset=utf-8".
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace metrics
