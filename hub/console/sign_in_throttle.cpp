/*
 * Keeps, per address, a count of failed checks and of checks still running, in one map guarded by
 * one mutex. Admit takes a slot before the check runs and Done gives it back with the outcome, so
 * each admitted attempt needs its Done with the same address. Windows are not timed: they expire
 * when Admit, Done or a prune next looks at the entry.
 */
#include "hub/console/sign_in_throttle.h"

#include <iterator>

namespace hub::console {

namespace {

// Past this many remembered addresses, those with nothing left to remember
// are dropped before another is added.
constexpr size_t kPruneAbove = 4096;

}  // namespace

void SignInThrottle::expire(Entry& e, Clock::time_point now) {
  if (e.failures > 0 && now >= e.first + kWindow) {
    e.failures = 0;
    e.first = {};
  }
}

void SignInThrottle::prune(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    expire(it->second, now);
    it = it->second.failures == 0 && it->second.inflight == 0 ? entries_.erase(it) : std::next(it);
  }
}

std::optional<std::chrono::seconds> SignInThrottle::Admit(const std::string& address, Clock::time_point now) {
  std::lock_guard guard(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    // A prune walks the whole map under the lock, so it waits for 4096 entries. It may free
    // nothing; the new address is added all the same.
    if (entries_.size() >= kPruneAbove) prune(now);
    it = entries_.emplace(address, Entry{}).first;
  }
  Entry& e = it->second;
  expire(e, now);
  // Running checks count like failures, so parallel attempts cannot pass the limit: with 7
  // failures and 3 in flight, the next is refused.
  if (e.failures + e.inflight >= kMaxFailures) {
    if (e.failures == 0) return std::chrono::seconds(1);  // all of them still in flight
    // Rounded up, so that a client waiting this long is past the window: 500 ms left gives 1 s.
    auto left = std::chrono::ceil<std::chrono::seconds>(e.first + kWindow - now);
    return std::max(left, std::chrono::seconds(1));
  }
  ++e.inflight;
  return std::nullopt;
}

void SignInThrottle::Done(const std::string& address, Outcome outcome, Clock::time_point now) {
  std::lock_guard guard(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.inflight > 0) --e.inflight;
  // Expiry comes before the outcome, so a failure reported after the window opens a new one
  // instead of adding to the old count.
  expire(e, now);
  switch (outcome) {
    case kSucceeded:
      e.failures = 0;
      e.first = {};
      break;
    case kFailed:
      // Only the first failure sets the start; later ones do not prolong the window.
      if (e.failures++ == 0) e.first = now;
      break;
    case kNotChecked:
      break;
  }
  if (e.failures == 0 && e.inflight == 0) entries_.erase(it);
}

void SignInThrottle::Clear() {
  std::lock_guard guard(mu_);
  entries_.clear();
}

std::string ClientAddress(std::string_view remoteAddr) {
  // An IPv6 host has colons of its own, so the brackets, not the last colon, mark its end.
  if (remoteAddr.starts_with('[')) {
    auto close = remoteAddr.find(']');
    if (close != std::string_view::npos) return std::string(remoteAddr.substr(1, close - 1));
  }
  auto colon = remoteAddr.rfind(':');
  if (colon == std::string_view::npos) return std::string(remoteAddr);
  return std::string(remoteAddr.substr(0, colon));
}

}  // namespace hub::console
