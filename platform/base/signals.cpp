#include "platform/base/signals.h"

#include "platform/base/log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace base {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Ends the process by sig's default action.
[[noreturn]] void dieOf(int sig) {
  // The lines logged so far go out first, unless their writer is stuck.
  (void)FlushStandardError(std::chrono::milliseconds(200));
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  // Raised for this thread, and unblocked in it only: nothing else of the
  // process runs a handler meanwhile.
  ::raise(sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::_exit(128 + sig);  // not reached
}

}  // namespace

void WatchStopSignals(std::function<void(int sig)> first) {
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, first = std::move(first)] {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    // A second signal ends the process whatever the callback is doing.
    std::thread([set] {
      int again = 0;
      while (::sigwait(&set, &again) != 0) {
      }
      dieOf(again);
    }).detach();
    first(sig);
  }).detach();
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace base
