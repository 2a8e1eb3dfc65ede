/*
 * Checks the text that metrics print and the arithmetic behind it. Some tests point a TextWriter
 * at a local string; others register families in a local Registry, update the series that With
 * returns and compare the whole of Text(). The concurrency test reads the numbers back directly
 * instead. No test depends on another, since each builds its own registry or string.
 */
#include "platform/metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>

namespace metrics {
namespace {

using namespace std::chrono_literals;

TEST(TextWriter, SamplesAndEscapes) {
  struct Case {
    std::vector<Label> labels;
    double value;
    std::string want;
  } cases[] = {
      {{}, 0, "m 0\n"},
      {{}, 42, "m 42\n"},
      {{}, 0.25, "m 0.25\n"},
      {{}, -3, "m -3\n"},
      {{}, 1.0 / 0.0, "m +Inf\n"},
      {{{"a", "x"}}, 1, "m{a=\"x\"} 1\n"},
      {{{"a", "x"}, {"b", "y"}}, 1, "m{a=\"x\",b=\"y\"} 1\n"},
      {{{"a", "q\"b\\s\nl"}}, 1, "m{a=\"q\\\"b\\\\s\\nl\"} 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    TextWriter(out).Sample("m", c.labels, c.value);
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  // Help text escapes the backslash and the line break but keeps its quotes, unlike the label
  // values above, where a quote is escaped too.
  TextWriter(out).Family("m", "Two\nlines \\ \"quoted\".", Type::kCounter);
  EXPECT_EQ(out, "# HELP m Two\\nlines \\\\ \"quoted\".\n# TYPE m counter\n");
}

TEST(Registry, FamiliesInOrderWithTheirSeries) {
  Registry reg;
  auto& requests = reg.AddCounter("app_requests_total", "Requests.", {"route", "status"});
  auto& depth = reg.AddGauge("app_depth", "Depth.");
  reg.AddCollector([](TextWriter& w) {
    w.Family("app_rows", "Rows.", Type::kGauge);
    w.Sample("app_rows", {{"table", "t"}}, 7);
  });
  requests.With({"GET /", "200"}).Inc();
  // Adds to the series of the line before, 1 + 2 = 3, while status 404 gets a line of its own.
  requests.With({"GET /", "200"}).Inc(2);
  requests.With({"GET /", "404"}).Inc();
  depth.With({}).Set(5);
  depth.With({}).Add(-2);
  // Families must appear in the order of registration: sorted by name, app_depth would come first.
  EXPECT_EQ(reg.Text(),
            "# HELP app_requests_total Requests.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{route=\"GET /\",status=\"200\"} 3\n"
            "app_requests_total{route=\"GET /\",status=\"404\"} 1\n"
            "# HELP app_depth Depth.\n"
            "# TYPE app_depth gauge\n"
            "app_depth 3\n"
            "# HELP app_rows Rows.\n"
            "# TYPE app_rows gauge\n"
            "app_rows{table=\"t\"} 7\n");
  // The same label values give the same metric.
  EXPECT_EQ(&requests.With({"GET /", "200"}), &requests.With({"GET /", "200"}));
}

TEST(Histogram, CumulativeBucketsSumAndCount) {
  Registry reg;
  auto& h = reg.AddHistogram("d_seconds", "D.", {"h"}, {0.001, 0.01});
  auto& x = h.With({"x"});
  x.Observe(500us);  // first bucket
  x.Observe(1ms);    // on the bound: first bucket
  x.Observe(5ms);    // second
  x.Observe(2s);     // +Inf only
  // Buckets are cumulative: 500us and 1ms give 2, 5ms makes 3 and 2s makes 4. The sum is in
  // seconds: 0.0005 + 0.001 + 0.005 + 2 = 2.0065.
  EXPECT_EQ(reg.Text(),
            "# HELP d_seconds D.\n"
            "# TYPE d_seconds histogram\n"
            "d_seconds_bucket{h=\"x\",le=\"0.001\"} 2\n"
            "d_seconds_bucket{h=\"x\",le=\"0.01\"} 3\n"
            "d_seconds_bucket{h=\"x\",le=\"+Inf\"} 4\n"
            "d_seconds_sum{h=\"x\"} 2.0065\n"
            "d_seconds_count{h=\"x\"} 4\n");
}

TEST(Counter, ConcurrentIncrementsAllCount) {
  Registry reg;
  auto& c = reg.AddCounter("c_total", "C.").With({});
  auto& h = reg.AddHistogram("h_seconds", "H.", {}).With({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        c.Inc();
        h.Observe(1ms);
      }
    });
  }
  // The totals are read only after the joins, when no thread can still be adding.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.value(), 40000u);
  uint64_t total = 0;
  for (auto n : h.counts()) total += n;
  EXPECT_EQ(total, 40000u);
}

TEST(ProcessCollector, MemoryAndDescriptors) {
  std::string out;
  TextWriter w(out);
  ProcessCollector()(w);
  for (const char* name :
       {"process_resident_memory_bytes ", "process_virtual_memory_bytes ", "process_open_fds ", "process_max_fds "}) {
    // The line break before the name and the blank after it match a sample line, not the HELP or
    // TYPE line, where a blank comes before the name.
    EXPECT_NE(out.find(std::string("\n") + name), std::string::npos) << name << " in\n" << out;
  }
}

}  // namespace
}  // namespace metrics
