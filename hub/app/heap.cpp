/*
 * Request threads only bump one atomic counter; a once-a-second thread compares it with its own
 * two snapshots and calls the trim callback when traffic has paused. The malloc settings are
 * separate and process-wide.
 */
#include "hub/app/heap.h"

#include <malloc.h>

#include <chrono>
#include <thread>

#include "platform/base/cpus.h"

namespace hub::app {

void TuneHeap() {
  mallopt(M_ARENA_MAX, 2 * base::UsableCpus());
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  // Blocks of 4 MiB and up are mapped singly and go back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

void TrimHeap() { malloc_trim(0); }

HeapTrimmer::HeapTrimmer(std::function<void()> trim) : trim_(std::move(trim)) {}

httpd::Handler HeapTrimmer::Counting(httpd::Handler next) {
  return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    served_.fetch_add(1, std::memory_order_relaxed);
    next(w, r);
  };
}

httpd::IoHandler HeapTrimmer::CountingOnIo(httpd::IoHandler next) {
  return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (!next(w, r)) return false;
    served_.fetch_add(1, std::memory_order_relaxed);
    return true;
  };
}

void HeapTrimmer::Tick() {
  uint64_t now = served_.load(std::memory_order_relaxed);
  // Totals of 3, 4, 4, 4 on successive ticks trim on the third alone.
  if (now == at_last_tick_ && now != at_last_trim_) {
    trim_();
    at_last_trim_ = now;
  }
  at_last_tick_ = now;
}

void HeapTrimmer::Start() {
  std::thread([this] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      Tick();
    }
  }).detach();
}

}  // namespace hub::app
