// The CPUs this process may run on, and which of them its threads use.
//
// The threads that serve sockets get CPUs of their own, which background
// work (password hashes at the lowest priority) leaves alone. A CPU with a
// low-priority thread to run never goes idle, and Linux then moves threads
// that wait for a CPU elsewhere onto it only at a balancing tick: on two
// CPUs both busy hashing, the peers' requests queued behind each other on
// one CPU for 4 to 24 ms at a time. With the I/O thread's CPU kept free of
// hashing, that CPU goes idle whenever the I/O thread waits, and takes the
// waiting threads at once.
//
//   auto io = base::ReserveIoCpus(n);  // before the I/O threads run
//   base::PinThread(io);               // on each I/O thread
//   base::PinThread(base::BackgroundCpus());  // on a low-priority thread
#pragma once

#include <vector>

namespace base {

// The CPUs of the process's affinity mask, which taskset or a container's
// cpuset may have narrowed below the machine's count; at least 1.
int UsableCpus();

// The numbers of those CPUs, ascending (empty when they cannot be read).
std::vector<int> UsableCpuList();

// usable split into the CPUs of ioThreads I/O threads (the last of them,
// one each) and the rest for background work. Fewer than two CPUs, or no
// I/O threads, give no I/O CPUs; at least one CPU is left for the rest.
struct CpuSplit {
  std::vector<int> io;
  std::vector<int> background;
};
CpuSplit SplitCpus(const std::vector<int>& usable, int ioThreads);

// Splits the usable CPUs for ioThreads I/O threads and keeps the split for
// BackgroundCpus; gives the I/O CPUs.
std::vector<int> ReserveIoCpus(int ioThreads);

// The CPUs for background work: those not reserved for I/O (all usable
// CPUs while none are).
std::vector<int> BackgroundCpus();

// Restricts the calling thread to cpus; an empty list leaves it as it is.
// False when the system refuses.
bool PinThread(const std::vector<int>& cpus);

}  // namespace base
