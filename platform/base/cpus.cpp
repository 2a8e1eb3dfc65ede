/*
 * Decides which CPUs serve I/O threads and which serve background work. ReserveIoCpus splits the
 * caller's usable CPUs and keeps the result for the process; BackgroundCpus hands out the kept
 * half, or the calling thread's own list before a reservation. PinThread then applies such a list
 * to the calling thread.
 */
#include "platform/base/cpus.h"

#include <sched.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace base {

namespace {

std::mutex splitMu;
CpuSplit* kept = nullptr;  // guarded by splitMu; set by ReserveIoCpus

}  // namespace

int UsableCpus() {
  if (auto n = UsableCpuList().size(); n > 0) return static_cast<int>(n);
  // hardware_concurrency may return 0, hence the floor of 1.
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

std::vector<int> UsableCpuList() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  // Reads the mask of the calling thread, so a pinned thread sees just the CPUs it is pinned to.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

CpuSplit SplitCpus(const std::vector<int>& usable, int ioThreads) {
  CpuSplit split;
  int n = static_cast<int>(usable.size());
  if (n < 2 || ioThreads <= 0) {
    split.background = usable;
    return split;
  }
  int io = std::min(ioThreads, n);
  split.io.assign(usable.end() - io, usable.end());
  split.background.assign(usable.begin(), usable.end() - 1);
  return split;
}

std::vector<int> ReserveIoCpus(int ioThreads) {
  CpuSplit split = SplitCpus(UsableCpuList(), ioThreads);
  std::lock_guard lock(splitMu);
  if (!kept) kept = new CpuSplit;  // lives as long as the process
  *kept = split;
  return split.io;
}

std::vector<int> BackgroundCpus() {
  {
    std::lock_guard lock(splitMu);
    if (kept) return kept->background;
  }
  return UsableCpuList();
}

bool PinThread(const std::vector<int>& cpus) {
  // An empty list, as SplitCpus gives for I/O on a single CPU, leaves the thread unpinned and
  // counts as success.
  if (cpus.empty()) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) {
    if (c >= 0 && c < CPU_SETSIZE) CPU_SET(c, &set);
  }
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace base
