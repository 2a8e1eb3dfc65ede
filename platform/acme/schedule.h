// When certificates are renewed.
//
// A renewal is due 30 days before the certificate expires, brought forward
// by a random amount of up to one hour. A certificate whose whole lifetime
// is 30 days or less would be due as soon as it is issued, and so renewed
// over and over; for those the renewal is due when a third of the lifetime
// remains, brought forward by at most a tenth of the lifetime (and never
// more than an hour). A failed renewal is tried again after a random delay
// of 30 to 60 minutes.
//
// The functions are pure: the time and the random source are passed in.
#pragma once

#include <chrono>
#include <functional>

namespace acme {

using Duration = std::chrono::nanoseconds;

// Gives a random duration from 0 to max, both included.
using Jitter = std::function<Duration(Duration max)>;

// A Jitter drawing from a secure random source.
Jitter SystemJitter();

inline constexpr std::chrono::hours kRenewBefore{720};
inline constexpr std::chrono::hours kRenewJitter{1};
inline constexpr std::chrono::minutes kRetryMin{30};
inline constexpr std::chrono::minutes kRetryMax{60};

// How long after now the certificate valid from not_before to not_after is
// due for renewal; zero when it is due already.
Duration RenewalDelay(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point not_before,
                      std::chrono::system_clock::time_point not_after, const Jitter& jitter);

// How long to wait before a failed renewal is tried again.
Duration RetryDelay(const Jitter& jitter);

}  // namespace acme
