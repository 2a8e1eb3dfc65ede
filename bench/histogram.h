// Latency histogram of the load generator: log-linear buckets of
// nanoseconds, 128 per power of two, so a percentile is within 1% of the
// true value whatever the range.
//
//   bench::Histogram h;
//   h.Record(latency_ns);
//   int64_t p99 = h.Quantile(0.99);
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

class Histogram {
 public:
  static constexpr int kSubBits = 7;
  static constexpr int kSub = 1 << kSubBits;

  Histogram() : counts_((64 - kSubBits + 1) * kSub, 0) {}

  void Record(int64_t ns) {
    if (ns < 0) ns = 0;
    ++counts_[index(static_cast<uint64_t>(ns))];
    ++total_;
    max_ = std::max(max_, ns);
  }
  void Merge(const Histogram& o) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
    total_ += o.total_;
    max_ = std::max(max_, o.max_);
  }
  uint64_t count() const { return total_; }
  int64_t max() const { return max_; }

  // The value below which the fraction q of the samples lie (the middle of
  // its bucket); 0 without samples.
  int64_t Quantile(double q) const {
    if (total_ == 0) return 0;
    auto rank = static_cast<uint64_t>(q * static_cast<double>(total_));
    if (rank >= total_) rank = total_ - 1;
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen > rank) return std::min(middle(i), max_);
    }
    return max_;
  }

 private:
  static size_t index(uint64_t v) {
    if (v < kSub) return v;
    int e = 63 - __builtin_clzll(v);  // e >= kSubBits
    uint64_t sub = (v >> (e - kSubBits)) & (kSub - 1);
    return static_cast<size_t>(e - kSubBits + 1) * kSub + sub;
  }
  static int64_t middle(size_t i) {
    if (i < kSub) return static_cast<int64_t>(i);
    int e = static_cast<int>(i / kSub) + kSubBits - 1;
    uint64_t sub = i % kSub;
    uint64_t low = (uint64_t{1} << e) | (sub << (e - kSubBits));
    uint64_t width = uint64_t{1} << (e - kSubBits);
    return static_cast<int64_t>(low + width / 2);
  }

  std::vector<uint64_t> counts_;
  uint64_t total_ = 0;
  int64_t max_ = 0;
};

}  // namespace bench
