// The CPUs this process may run on, and which of them its threads use.
//
// The threads that serve sockets get a CPU each, and the last CPU is kept
// free of background work (password hashes at the lowest priority). A CPU
// with a low-priority thread to run never goes idle, and Linux then moves
// threads that wait for a CPU elsewhere onto it only at a balancing tick:
// on two CPUs both busy hashing, the peers' requests queued behind each
// other on one CPU for 4 to 24 ms at a time. With one CPU kept free of
// hashing, that CPU goes idle whenever its I/O thread waits, and takes the
// waiting threads at once. An I/O thread on a CPU that hashes loses nothing
// by it: a thread of normal priority that wakes takes the CPU from a
// low-priority one at once.
//
//   auto io = base::ReserveIoCpus(n);     // before the I/O threads run
//   base::PinThread({io[i]});             // on I/O thread i
//   base::PinThread(base::BackgroundCpus());  // on a low-priority thread
#pragma once

#include <vector>

namespace base {

// The CPUs of the process's affinity mask, which taskset or a container's
// cpuset may have narrowed below the machine's count; at least 1.
int UsableCpus();

// The numbers of those CPUs, ascending (empty when they cannot be read).
std::vector<int> UsableCpuList();

// usable split into a CPU for each of ioThreads I/O threads (the last
// ioThreads CPUs, ascending; all of them when there are fewer) and the
// CPUs for background work: all but the last. Fewer than two CPUs give no
// I/O CPUs (nothing is pinned) and the one CPU for the rest.
struct CpuSplit {
  std::vector<int> io;          // one per I/O thread, as far as they go
  std::vector<int> background;  // never the last usable CPU, when there are two
};
CpuSplit SplitCpus(const std::vector<int>& usable, int ioThreads);

// Splits the usable CPUs for ioThreads I/O threads and keeps the split for
// BackgroundCpus; gives the I/O threads' CPUs, one each.
std::vector<int> ReserveIoCpus(int ioThreads);

// The CPUs for background work: those not reserved for I/O (all usable
// CPUs while none are).
std::vector<int> BackgroundCpus();

// Restricts the calling thread to cpus; an empty list leaves it as it is.
// False when the system refuses.
bool PinThread(const std::vector<int>& cpus);

}  // namespace base
