// The service's clock: Unix seconds from the wall clock, read at each use.
// Tests set a clock of their own to place sessions exactly in time.
#pragma once

#include <cstdint>
#include <functional>

namespace hub::service {

// The current time in Unix seconds.
int64_t now();

// The current time minus t, in seconds.
int64_t TimeSince(int64_t t);

// Replaces the wall clock; an empty function restores it.
void SetClockForTesting(std::function<int64_t()> seconds);

}  // namespace hub::service
