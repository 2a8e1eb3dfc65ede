/*
 * Computes the waits before a renewal and before a retry. Both functions clamp what the jitter
 * source returns, so a source that leaves its range cannot move a result outside the limits.
 */
#include "platform/acme/schedule.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>

#include "platform/base/error.h"

namespace acme {

Jitter SystemJitter() {
  return [](Duration max) -> Duration {
    if (max <= Duration::zero()) return Duration::zero();
    uint64_t r;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) base::Panic("secure random source failed");
    // The added one makes max itself a possible result.
    return Duration(static_cast<Duration::rep>(r % (static_cast<uint64_t>(max.count()) + 1)));
  };
}

Duration RenewalDelay(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point not_before,
                      std::chrono::system_clock::time_point not_after, const Jitter& jitter) {
  Duration lifetime = not_after - not_before;
  if (lifetime <= Duration::zero()) return Duration::zero();
  Duration before = kRenewBefore;
  Duration spread = kRenewJitter;
  // A 6-day certificate gets before = 2 days and keeps the one-hour spread; a 1-hour one gets 20
  // minutes and a spread of 6.
  if (lifetime <= Duration(kRenewBefore)) {
    before = lifetime / 3;
    spread = std::min<Duration>(spread, lifetime / 10);
  }
  spread = std::max(spread, Duration::zero());
  Duration early = std::clamp(jitter(spread), Duration::zero(), spread);
  auto due = not_after - before - early;
  // A due time already past gives zero, not a negative wait.
  return std::max(Duration::zero(), Duration(due - now));
}

Duration RetryDelay(const Jitter& jitter) {
  Duration span = kRetryMax - kRetryMin;
  return Duration(kRetryMin) + std::clamp(jitter(span), Duration::zero(), span);
}

}  // namespace acme
