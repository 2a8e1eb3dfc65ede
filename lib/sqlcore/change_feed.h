// How a cache of what a database holds learns that others changed it.
#pragma once

#include <cstdint>
#include <optional>

namespace sqlcore {

// A number that moves whenever a commit that the holder did not account
// for itself (another connection's, another process's) may have changed
// the database. Never waits.
class ChangeFeed {
 public:
  // The same value as long as nothing else committed; nullopt when it
  // cannot be told right now: take everything as changed.
  virtual std::optional<int64_t> Version() = 0;

 protected:
  ~ChangeFeed() = default;
};

}  // namespace sqlcore
