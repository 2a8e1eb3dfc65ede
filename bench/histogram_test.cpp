#include "bench/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace bench {
namespace {

// The exact quantile of sorted samples, by the rank Histogram uses.
int64_t exact(const std::vector<int64_t>& sorted, double q) {
  auto rank = static_cast<size_t>(q * static_cast<double>(sorted.size()));
  return sorted[std::min(rank, sorted.size() - 1)];
}

// Latencies spread over five orders of magnitude, as a stalled server gives:
// every quantile the benchmark prints stays within 1% of the exact value.
TEST(Histogram, QuantilesWithinOnePercentOverWideRanges) {
  std::mt19937_64 rng(7);
  std::lognormal_distribution<double> dist(std::log(200000.0), 2.0);  // ns, median 200 µs
  std::vector<int64_t> samples;
  Histogram h;
  for (int i = 0; i < 200000; ++i) {
    auto v = static_cast<int64_t>(dist(rng));
    samples.push_back(v);
    h.Record(v);
  }
  std::sort(samples.begin(), samples.end());
  EXPECT_EQ(h.count(), samples.size());
  EXPECT_EQ(h.max(), samples.back());
  for (double q : {0.5, 0.9, 0.99, 0.999}) {
    SCOPED_TRACE(q);
    double want = static_cast<double>(exact(samples, q));
    EXPECT_NEAR(static_cast<double>(h.Quantile(q)), want, want * 0.01);
  }
}

TEST(Histogram, SmallValuesExactAndEdges) {
  Histogram h;
  EXPECT_EQ(h.Quantile(0.99), 0);  // no samples
  for (int64_t v : {0, 1, 5, 127, -3}) h.Record(v);
  EXPECT_EQ(h.Quantile(0.0), 0);
  EXPECT_EQ(h.Quantile(0.5), 1);
  EXPECT_EQ(h.Quantile(0.7), 5);
  EXPECT_EQ(h.Quantile(1.0), 127);  // the largest sample, never above it
  h.Record(int64_t{1} << 62);
  EXPECT_EQ(h.Quantile(1.0), int64_t{1} << 62);
}

// Per-thread histograms merged give what one histogram of all samples gives.
TEST(Histogram, MergeEqualsOneHistogram) {
  Histogram a, b, all;
  for (int64_t v = 1; v < 3000000; v += 997) {
    (v % 3 ? a : b).Record(v);
    all.Record(v);
  }
  a.Merge(b);
  EXPECT_EQ(a.count(), all.count());
  EXPECT_EQ(a.max(), all.max());
  for (double q : {0.1, 0.5, 0.99, 0.999}) EXPECT_EQ(a.Quantile(q), all.Quantile(q)) << q;
}

}  // namespace
}  // namespace bench
