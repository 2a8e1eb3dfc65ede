/*
 * Checks the renewal and retry delays against exact values. Time is a fixed instant and the jitter
 * a chosen fraction of its range, so the results repeat exactly; only the last loop draws from the
 * real random source.
 */
#include "platform/acme/schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace acme {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// A random source that always draws the same fraction of the range.
Jitter fraction(double f) {
  // 0.0 gives no jitter and 1.0 the full range, so the two ends of each window can be tested.
  return [f](Duration max) { return Duration(static_cast<Duration::rep>(static_cast<double>(max.count()) * f)); };
}

const TimePoint kIssued = TimePoint(std::chrono::seconds(1'800'000'000));

TEST(RenewalDelay, Table) {
  struct Case {
    std::string name;
    Duration lifetime;
    Duration now_after_issue;
    double jitter;
    Duration want;
  };
  // The last row is one second over the 30-day limit, so the fixed 30 days apply and only that
  // second is left.
  const Case cases[] = {
      // 90 days: due 30 days before expiry, up to an hour earlier.
      {"90d no jitter", 90 * 24h, 0s, 0.0, 60 * 24h},
      {"90d full jitter", 90 * 24h, 0s, 1.0, 60 * 24h - 1h},
      {"90d half jitter", 90 * 24h, 0s, 0.5, 60 * 24h - 30min},
      {"90d a day later", 90 * 24h, 24h, 0.0, 59 * 24h},
      {"90d past due", 90 * 24h, 61 * 24h, 0.0, 0s},
      {"90d expired", 90 * 24h, 100 * 24h, 1.0, 0s},
      {"5 years", 5 * 365 * 24h, 0s, 0.0, 5 * 365 * 24h - 720h},
      // 30 days or less: due when a third of the lifetime remains.
      {"30d", 30 * 24h, 0s, 0.0, 20 * 24h},
      {"30d full jitter", 30 * 24h, 0s, 1.0, 20 * 24h - 1h},
      {"6d", 6 * 24h, 0s, 0.0, 4 * 24h},
      {"6d full jitter", 6 * 24h, 0s, 1.0, 4 * 24h - 1h},
      // The spread shrinks with the lifetime, so renewal is never at once.
      {"1h", 1h, 0s, 0.0, 40min},
      {"1h full jitter", 1h, 0s, 1.0, 34min},
      {"30d + 1s", 30 * 24h + 1s, 0s, 0.0, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenewalDelay(kIssued + c.now_after_issue, kIssued, kIssued + c.lifetime, fraction(c.jitter)), c.want);
  }
}

TEST(RenewalDelay, RenewedCertificatesOfAnyLifetimeAreNotDueAtOnce) {
  for (Duration lifetime : {Duration(1h), Duration(24h), Duration(7 * 24h), Duration(30 * 24h), Duration(90 * 24h)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::hours>(lifetime).count());
    Duration d = RenewalDelay(kIssued, kIssued, kIssued + lifetime, fraction(1.0));
    // With full jitter a short certificate keeps 2/3 - 1/10 of its lifetime, about 57 percent: 34
    // of 60 minutes for the one-hour case.
    EXPECT_GT(d, lifetime / 2);
    EXPECT_LT(d, lifetime);
  }
}

TEST(RenewalDelay, JitterOutOfRangeIsClamped) {
  // Asks for ten hours where one is allowed; the result must equal full jitter.
  auto wild = [](Duration max) { return max * 10; };
  EXPECT_EQ(RenewalDelay(kIssued, kIssued, kIssued + 90 * 24h, wild), 60 * 24h - 1h);
  // A negative draw must count as zero and not push the renewal later.
  auto negative = [](Duration) { return Duration(-1h); };
  EXPECT_EQ(RenewalDelay(kIssued, kIssued, kIssued + 90 * 24h, negative), 60 * 24h);
}

TEST(RetryDelay, Between30And60Minutes) {
  struct Case {
    double jitter;
    Duration want;
  };
  // The range above the 30-minute minimum is 30 minutes, so a fraction of 0.5 gives 30 + 15 = 45.
  const Case cases[] = {{0.0, 30min}, {0.5, 45min}, {1.0, 60min}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jitter);
    EXPECT_EQ(RetryDelay(fraction(c.jitter)), c.want);
  }
  // Real draws differ from run to run, so only the limits are checked.
  Jitter sys = SystemJitter();
  for (int i = 0; i < 100; ++i) {
    Duration d = RetryDelay(sys);
    ASSERT_GE(d, Duration(30min));
    ASSERT_LE(d, Duration(60min));
  }
}

}  // namespace
}  // namespace acme
