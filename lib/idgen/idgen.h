// Identifiers and tokens.
//
// NextID makes 64-bit identifiers that grow with time: Unix seconds shifted
// left by 26, plus the caller's node number shifted left by 20, plus a
// counter within the second. Within one process they strictly increase from
// call to call, even when the wall clock goes back.
//
// NewToken makes 32-character random texts (20 random bytes in standard
// base32) for session IDs, CSRF tokens, API keys and the initial password.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace idgen {

// The counter value that is refused: at most 0xFFFFF identifiers a second.
inline constexpr uint64_t counterMax = 0x100000;

// A new identifier. Safe to call from any thread. More than 0xFFFFF calls
// within one second panic with "Too many IDs.".
int64_t NextID(int64_t nodeID);

// Makes every identifier handed out after this call larger than id, an
// identifier made before (by an earlier run of the program, say, whose
// clock was ahead of this one's or which ended within the current second).
// Later calls count on from id's second and counter while the clock has not
// passed it. Safe to call from any thread.
void Seen(int64_t id);

// A new token of 32 characters from A-Z and 2-7. Panics when the secure
// random source fails.
std::string NewToken();

// Test hooks. The seconds source defaults to the wall clock; an empty
// function restores it. ResetForTesting sets the second of the last
// identifier and its counter.
void SetClockForTesting(std::function<int64_t()> seconds);
void ResetForTesting(int64_t ts, uint64_t counter);

}  // namespace idgen
