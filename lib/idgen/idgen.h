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
#include <string_view>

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
// passed it; from the next second when id's counter is past the middle of
// its range, so that at least half of a second's identifiers are left
// (an id from elsewhere may stand at the end of its second). Safe to call
// from any thread.
void Seen(int64_t id);

// How far past this clock the second of an identifier from elsewhere may
// lie (another host's clock runs a little ahead).
inline constexpr int64_t kAheadSeconds = 60;

// The largest identifier that Seen should take from elsewhere (an import)
// now: the last one of the second kAheadSeconds past the clock. One of a
// later second would have every identifier made here count on from it
// until the clock catches up (for 2^63-1, forever: "Too many IDs." at the
// next NextID).
int64_t Latest();

// A new token of 32 characters from A-Z and 2-7. Panics when the secure
// random source fails.
std::string NewToken();

// Whether token has the form of the tokens NewToken makes.
bool IsToken(std::string_view token);

// Test hooks. The seconds source defaults to the wall clock; an empty
// function restores it. ResetForTesting sets the second of the last
// identifier and its counter.
void SetClockForTesting(std::function<int64_t()> seconds);
void ResetForTesting(int64_t ts, uint64_t counter);

}  // namespace idgen
