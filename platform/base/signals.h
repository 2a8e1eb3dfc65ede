// The signals that ask a server to stop: SIGTERM (a service manager's stop)
// and SIGINT (Ctrl-C).
//
//   base::WatchStopSignals([&](int sig) { stop.Request(); });   // before any thread starts
//
// The first of them runs the callback on a thread of the watcher's own, and
// the process goes on; a second one ends the process at once, by the
// default action of the signal that came (as if no watcher was there).
#pragma once

#include <functional>
#include <string>

namespace base {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread
// started from it afterwards (call it before any other thread starts: a
// thread started earlier would take the signal by its default action), and
// waits for them on a thread of its own, for the life of the process. Call
// once.
void WatchStopSignals(std::function<void(int sig)> first);

// "SIGTERM", "SIGINT", or "signal <n>".
std::string SignalName(int sig);

}  // namespace base
