#include "lib/idgen/idgen.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/base/encoding.h"
#include "platform/base/error.h"
#include "platform/base/random.h"

namespace idgen {
namespace {

int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::mutex lock;  // guards everything below
std::function<int64_t()> clock;
// Second of the last identifier handed out, and its number within that
// second. The program's start counts as the first identifier.
int64_t ts = wallSeconds();
uint64_t counter = 1;

}  // namespace

int64_t NextID(int64_t nodeID) {
  std::lock_guard guard(lock);
  int64_t now = clock ? clock() : wallSeconds();
  if (ts < now) {
    ts = now;
    counter = 1;
  } else {
    // The same second, or the clock went back: count on in the last second.
    // Once the counter is used up it stays there, so every further call in
    // that second is refused rather than spilling into the node bits.
    if (++counter >= counterMax) {
      counter = counterMax;
      base::Panic("Too many IDs.");
    }
  }
  return static_cast<int64_t>((static_cast<uint64_t>(ts) << 26) + (static_cast<uint64_t>(nodeID) << 20) + counter);
}

void Seen(int64_t id) {
  if (id <= 0) return;
  std::lock_guard guard(lock);
  int64_t idTs = id >> 26;
  auto idCounter = static_cast<uint64_t>(id) & (counterMax - 1);
  if (idCounter > counterMax / 2) {
    // The next second's first identifier is larger than id as well.
    idTs++;
    idCounter = 0;
  }
  if (idTs > ts || (idTs == ts && idCounter > counter)) {
    ts = idTs;
    counter = idCounter;
  }
}

int64_t Latest() {
  int64_t now = 0;
  {
    std::lock_guard guard(lock);
    now = clock ? clock() : wallSeconds();
  }
  return static_cast<int64_t>((static_cast<uint64_t>(now + kAheadSeconds + 1) << 26) - 1);
}

std::string NewToken() { return base::Base32Encode(base::RandomBytes(20)); }

bool IsToken(std::string_view token) {
  return token.size() == 32 && std::all_of(token.begin(), token.end(),
                                           [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

void SetClockForTesting(std::function<int64_t()> seconds) {
  std::lock_guard guard(lock);
  clock = std::move(seconds);
}

void ResetForTesting(int64_t newTs, uint64_t newCounter) {
  std::lock_guard guard(lock);
  ts = newTs;
  counter = newCounter;
}

}  // namespace idgen
