/*
 * Gives Unix seconds from the system clock, or from a test's function while one is set; that
 * function runs with mu held, so it must not call now() itself.
 */
#include "hub/service/clock.h"

#include <chrono>
#include <mutex>

namespace hub::service {
namespace {

std::mutex mu;  // guards testClock
std::function<int64_t()> testClock;

}  // namespace

int64_t now() {
  {
    std::lock_guard lock(mu);
    if (testClock) return testClock();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t TimeSince(int64_t t) { return now() - t; }

void SetClockForTesting(std::function<int64_t()> seconds) {
  std::lock_guard lock(mu);
  testClock = std::move(seconds);
}

}  // namespace hub::service
