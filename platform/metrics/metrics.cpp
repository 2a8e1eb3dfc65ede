/*
 * Keeps metrics in memory and renders them as Prometheus text. Registry puts one closure per
 * family, and the collectors it is given, in a single list; Text copies that list and runs it
 * against a TextWriter that appends to one string. A family writes its header, then a writeOne
 * overload chosen by metric type writes the samples of each metric. The registry's mutex guards
 * its lists and a family's guards its map, while updating a metric already looked up needs
 * neither.
 */
#include "platform/metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include <fmt/format.h>

namespace metrics {

// ---- Text ----

namespace {

std::string_view typeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// HELP text escapes \ and line feeds; label values " as well.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// NaN and the infinities come first because the format has its own spelling for them. Whole
// numbers below 1e15 are printed as integers; the limit keeps the cast within int64_t.
void appendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<int64_t>(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

template <typename It>
void appendSample(std::string& out, std::string_view name, It begin, It end, double value) {
  out += name;
  if (begin != end) {
    out += '{';
    for (It it = begin; it != end; ++it) {
      if (it != begin) out += ',';
      out += it->first;
      out += "=\"";
      appendEscaped(out, it->second, true);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  appendValue(out, value);
  out += '\n';
}

}  // namespace

void TextWriter::Family(std::string_view name, std::string_view help, Type type) {
  fmt::format_to(std::back_inserter(out_), "# HELP {} ", name);
  appendEscaped(out_, help, false);
  fmt::format_to(std::back_inserter(out_), "\n# TYPE {} {}\n", name, typeName(type));
}

void TextWriter::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  appendSample(out_, name, labels.begin(), labels.end(), value);
}

void TextWriter::Sample(std::string_view name, const std::vector<Label>& labels, double value) {
  appendSample(out_, name, labels.begin(), labels.end(), value);
}

// ---- Histogram ----

Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), counts_(new std::atomic<uint64_t>[bounds.size() + 1]) {
  // Observe does a binary search on the bounds and writeOne adds the buckets up, so both need
  // ascending order.
  std::sort(bounds_.begin(), bounds_.end());
  for (double b : bounds_) bounds_ns_.push_back(static_cast<int64_t>(std::llround(b * 1e9)));
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// lower_bound finds the first bound not below ns, so a bound belongs to its own bucket, as le
// requires: with bounds of 1 ms and 2.5 ms, 1000000 ns goes to slot 0 and 1000001 ns to slot 1.
// Anything past the last bound gets the +Inf slot. Negative durations count as zero. The two adds
// are separate steps, so a concurrent reader may see one without the other.
void Histogram::Observe(std::chrono::nanoseconds d) {
  int64_t ns = std::max<int64_t>(0, d.count());
  size_t i = std::lower_bound(bounds_ns_.begin(), bounds_ns_.end(), ns) - bounds_ns_.begin();
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

std::vector<uint64_t> Histogram::counts() const {
  std::vector<uint64_t> out(bounds_.size() + 1);
  for (size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

double Histogram::sum_seconds() const { return static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9; }

const std::vector<double>& DefaultDurationBounds() {
  static const std::vector<double> bounds = {0.000005, 0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005,
                                             0.001,    0.0025,  0.005,    0.01,    0.025,  0.05,    0.1,
                                             0.25,     0.5,     1,        2.5,     5,      10};
  return bounds;
}

// ---- Families ----

template <typename M>
M& Family<M>::With(const std::vector<std::string>& values) {
  // operator[] leaves a null pointer for values seen for the first time, and make_ fills it under
  // the same lock, so two threads asking at once get one metric. The map holds it by pointer and
  // erases nothing, hence the reference outlasts the lock.
  std::lock_guard lock(mu_);
  auto& m = metrics_[values];
  if (!m) m = make_();
  return *m;
}

namespace {

// The labels are views into names and values, which must outlive the result. If the lengths
// differ, the surplus of the longer one is left out.
std::vector<Label> labelsOf(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  std::vector<Label> out;
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) out.emplace_back(names[i], values[i]);
  return out;
}

void writeOne(TextWriter& w, const std::string& name, const std::vector<Label>& labels, const Counter& c) {
  w.Sample(name, labels, static_cast<double>(c.value()));
}

void writeOne(TextWriter& w, const std::string& name, const std::vector<Label>& labels, const Gauge& g) {
  w.Sample(name, labels, static_cast<double>(g.value()));
}

// Buckets are stored apart but written cumulatively: counts of 2, 0 and 1 come out as 2, 2 and 3.
// The _count sample reuses that total, so it equals the +Inf bucket even while Observe runs; the
// sum is read later and may already include newer observations.
void writeOne(TextWriter& w, const std::string& name, const std::vector<Label>& labels, const Histogram& h) {
  auto counts = h.counts();
  uint64_t total = 0;
  std::vector<Label> with_le = labels;
  with_le.emplace_back("le", "");
  for (size_t i = 0; i < counts.size(); ++i) {
    total += counts[i];
    std::string le = i < h.bounds().size() ? fmt::format("{}", h.bounds()[i]) : "+Inf";
    // The label only views le, so it is set anew in each pass and written before le goes out of
    // scope.
    with_le.back().second = le;
    w.Sample(name + "_bucket", with_le, static_cast<double>(total));
  }
  w.Sample(name + "_sum", labels, h.sum_seconds());
  w.Sample(name + "_count", labels, static_cast<double>(total));
}

template <typename M>
constexpr Type typeOf() {
  if constexpr (std::is_same_v<M, Counter>) return Type::kCounter;
  if constexpr (std::is_same_v<M, Gauge>) return Type::kGauge;
  return Type::kHistogram;
}

}  // namespace

// The header is written even for a family without metrics. The map's order sorts the samples by
// label values. While mu_ is held, With on this family waits, but updates to its metrics do not.
template <typename M>
void Family<M>::Write(TextWriter& w) const {
  w.Family(name_, help_, typeOf<M>());
  std::lock_guard lock(mu_);
  for (const auto& [values, m] : metrics_) writeOne(w, name_, labelsOf(labels_, values), *m);
}

// With and Write are defined in this file, so other code can link only against the types
// instantiated here. A new metric type needs a line here, a writeOne overload and a case in
// typeOf.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// ---- Registry ----

template <typename M>
Family<M>& Registry::add(std::vector<std::unique_ptr<Family<M>>>& list, std::string name, std::string help,
                         std::vector<std::string> labels, std::function<std::unique_ptr<M>()> make) {
  auto f = std::make_unique<Family<M>>(std::move(name), std::move(help), std::move(labels), std::move(make));
  auto& ref = *f;
  std::lock_guard lock(mu_);
  list.push_back(std::move(f));
  // The closure refers to the family itself, which stays put on the heap when list grows and moves
  // its pointers.
  parts_.push_back([&ref](TextWriter& w) { ref.Write(w); });
  return ref;
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help, std::vector<std::string> labels) {
  return add<Counter>(counters_, std::move(name), std::move(help), std::move(labels),
                      [] { return std::make_unique<Counter>(); });
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help, std::vector<std::string> labels) {
  return add<Gauge>(gauges_, std::move(name), std::move(help), std::move(labels),
                    [] { return std::make_unique<Gauge>(); });
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help, std::vector<std::string> labels,
                                          std::vector<double> bounds) {
  return add<Histogram>(histograms_, std::move(name), std::move(help), std::move(labels),
                        [bounds = std::move(bounds)] { return std::make_unique<Histogram>(bounds); });
}

void Registry::AddCollector(Collector fn) {
  std::lock_guard lock(mu_);
  parts_.push_back(std::move(fn));
}

std::string Registry::Text() const {
  std::vector<Collector> parts;
  {
    // Only the copy is made under the lock. A collector may thus call back into the registry
    // without deadlock, and what it adds appears in the next Text.
    std::lock_guard lock(mu_);
    parts = parts_;
  }
  std::string out;
  TextWriter w(out);
  for (const auto& part : parts) part(w);
  return out;
}

// ---- The process ----

namespace {

// The CPU seconds the process used (user and system) and when it started,
// in Unix seconds, from /proc/self/stat and the boot time in /proc/stat.
struct CPUAndStart {
  double cpu = 0, start = 0;
};

std::optional<CPUAndStart> cpuAndStart() {
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold anything: fields follow the
  // last ')', the state (field 3) first.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  uint64_t utime = 0, stime = 0, starttime = 0;
  // utime, stime and starttime are in clock ticks, the last counted from boot. At 100 ticks a
  // second, 250 and 50 give 3 s of CPU, and a starttime of 12345 with a btime of 1000 gives
  // 1123.45.
  for (int n = 3; n <= 22 && fields >> field; ++n) {
    if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (n == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    if (n == 22) starttime = std::strtoull(field.c_str(), nullptr, 10);
  }
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  uint64_t btime = 0;
  std::ifstream procStat("/proc/stat");
  for (std::string line; std::getline(procStat, line);) {
    if (line.starts_with("btime ")) btime = std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  // Without a boot time the start would come out near 1970, so nothing is returned, CPU time
  // included.
  if (btime == 0) return std::nullopt;
  return CPUAndStart{static_cast<double>(utime + stime) / static_cast<double>(ticks),
                     static_cast<double>(btime) + static_cast<double>(starttime) / static_cast<double>(ticks)};
}

}  // namespace

// Each source is tried by itself: one that cannot be read leaves out its families rather than
// writing zeros.
Collector ProcessCollector() {
  return [](TextWriter& w) {
    if (auto t = cpuAndStart()) {
      w.Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", Type::kCounter);
      w.Sample("process_cpu_seconds_total", {}, t->cpu);
      w.Family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", Type::kGauge);
      w.Sample("process_start_time_seconds", {}, t->start);
    }
    // statm: sizes in pages, the whole program first, then what is resident.
    long page = ::sysconf(_SC_PAGESIZE);
    uint64_t size = 0, resident = 0;
    if (std::ifstream statm("/proc/self/statm"); statm >> size >> resident) {
      w.Family("process_resident_memory_bytes", "Resident memory size in bytes.", Type::kGauge);
      w.Sample("process_resident_memory_bytes", {}, static_cast<double>(resident * page));
      w.Family("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::kGauge);
      w.Sample("process_virtual_memory_bytes", {}, static_cast<double>(size * page));
    }
    if (DIR* d = ::opendir("/proc/self/fd")) {
      int n = 0;
      while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
      }
      ::closedir(d);
      // Less the descriptor that lists them.
      w.Family("process_open_fds", "Number of open file descriptors.", Type::kGauge);
      w.Sample("process_open_fds", {}, n - 1);
    }
    // rlim_cur is the soft limit, the one that opening a file runs into.
    if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      w.Family("process_max_fds", "Maximum number of open file descriptors.", Type::kGauge);
      w.Sample("process_max_fds", {}, static_cast<double>(lim.rlim_cur));
    }
  };
}

}  // namespace metrics
