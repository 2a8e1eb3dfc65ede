// The heap of a long-lived server: tuned at start, and handed back to the
// system when the hub goes quiet.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/http/http.h"
#include "platform/http/server.h"

namespace hub::app {

// Two arenas per CPU the process may run on (not eight per CPU of the
// machine, which the threads would spread their leftovers over; with one
// per CPU, the I/O threads, one per CPU, shared arenas with each other and
// the workers, and spent 5 to 7% of their time asleep on the arenas' locks;
// four per CPU measure as two), and
// freed memory kept for the next request instead of being handed back and
// faulted in again after every large answer. Call before any thread starts.
void TuneHeap();

// Hands the heap's free memory back to the system.
void TrimHeap();

// Counts the requests, and once the hub has served some and then been
// quiet for a whole tick, trims: the memory TuneHeap keeps is for a busy
// hub, not an idle one (1.5 MB of a 12 MB hub after a burst), and so are
// the database connections of a burst with their page caches.
//
//   static auto* trimmer = new HeapTrimmer([&db] { db.CloseIdle(1); TrimHeap(); });
//   server.handler = trimmer->Counting(std::move(handler));
//   trimmer->Start();
class HeapTrimmer {
 public:
  // trim gives the memory back (TrimHeap, and whatever else a quiet hub
  // holds for a busy one).
  explicit HeapTrimmer(std::function<void()> trim);

  // next, counting each request it serves.
  httpd::Handler Counting(httpd::Handler next);
  // The same for a handler on the I/O threads; a request it passes on is
  // counted by the Handler.
  httpd::IoHandler CountingOnIo(httpd::IoHandler next);
  // One tick: trims when requests were served since the last trim and none
  // since the previous tick. Called from one thread.
  void Tick();
  // Ticks every second on a thread of its own, for the life of the process:
  // the trimmer must never be destroyed.
  void Start();

 private:
  std::function<void()> trim_;
  std::atomic<uint64_t> served_{0};
  uint64_t at_last_tick_ = 0;
  uint64_t at_last_trim_ = 0;
};

}  // namespace hub::app
