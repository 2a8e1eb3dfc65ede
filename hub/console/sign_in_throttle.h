// Sign-in attempts per client address: the password check (bcrypt, about
// 50 ms of a CPU) runs for at most kMaxFailures failed attempts of one
// address a minute. Once an address has failed that often within kWindow
// of its first failure, or has that many attempts still being checked, its
// further attempts are refused without a check until the window has
// passed. A success clears the address. Other addresses are not affected.
//
//   if (auto wait = throttle.Admit(address)) return refuse(*wait);  // Retry-After
//   bool ok = check();
//   throttle.Done(address, ok ? SignInThrottle::kSucceeded : SignInThrottle::kFailed);
//
// Safe to use from many threads. It remembers only addresses with failures
// in their window or attempts in flight, so its size follows the rate of
// password checks, which it bounds.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hub::console {

class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxFailures = 10;
  static constexpr std::chrono::seconds kWindow{60};

  enum Outcome { kSucceeded, kFailed, kNotChecked };

  // Nothing when address may try now (the attempt is counted as in flight
  // until Done), else how long it must wait, in whole seconds (at least 1).
  std::optional<std::chrono::seconds> Admit(const std::string& address, Clock::time_point now = Clock::now());
  // Ends an attempt that Admit let through. kNotChecked: the check could not
  // be made (a store error), which counts neither way.
  void Done(const std::string& address, Outcome outcome, Clock::time_point now = Clock::now());
  // Forgets every address: for a fuzzer that starts each input afresh.
  void Clear();

 private:
  struct Entry {
    Clock::time_point first{};  // of the failures counted; unset when none
    int failures = 0;
    int inflight = 0;
  };
  // Forgets the failures of e once their window has passed.
  static void expire(Entry& e, Clock::time_point now);
  void prune(Clock::time_point now);

  std::mutex mu_;  // guards entries_
  std::unordered_map<std::string, Entry> entries_;
};

// The host part of a remote address: "127.0.0.1" of "127.0.0.1:41000",
// "::1" of "[::1]:41000".
std::string ClientAddress(std::string_view remoteAddr);

}  // namespace hub::console
