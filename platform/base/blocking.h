// Waits that hold a thread for long, made known to the pool the thread
// belongs to, and slow work done at the lowest scheduling priority.
//
// A pool of a fixed number of threads serves its queue only while its
// threads run. A thread that waits for something slow (a password hash) in
// a BlockingScope tells its pool's hook, which can meanwhile let another
// thread take the queue: a few slow requests then never hold up the quick
// ones behind them.
//
//   base::RunAtLowPriority([&] { hash = expensive(); });
#pragma once

#include <functional>

namespace base {

// What a pool hears of its threads' long waits. Begin and End are called on
// the waiting thread, in pairs.
class BlockingHook {
 public:
  virtual void BlockingBegin() = 0;
  virtual void BlockingEnd() = 0;

 protected:
  ~BlockingHook() = default;
};

// The hook of the calling thread's pool; null for none. A pool sets it on
// each of its threads before they run work.
void SetThreadBlockingHook(BlockingHook* hook);

// Marks the calling thread as waiting for the length of the scope.
class BlockingScope {
 public:
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  BlockingHook* hook_;
};

// Runs fn on one of the process's low-priority threads (one per usable CPU,
// started on first use, scheduled as SCHED_IDLE, kept to BackgroundCpus)
// and waits for it in a BlockingScope.
// CPU-heavy work then takes only the time that the rest of the process
// leaves over, and never more CPUs than there are. fn must not throw.
void RunAtLowPriority(const std::function<void()>& fn);

}  // namespace base
