// Whose fault an answer is: the hub's own, the client's, or nobody's. The
// metrics count every request under it, so that an alert on the hub's own
// faults stays silent through a client's mistakes, whatever status today's
// answer to that mistake has.
//
// The handler that knows says so on the thread that runs it; whoever
// counts the answer reads it there once the handler returns:
//
//   webutil::FaultNote note;             // the counting wrapper
//   inner(w, r);                         //   ... webutil::NoteFault(webutil::Fault::kClient);
//   webutil::Fault f = note.Get(status); // kClient; without a note, from the status
#pragma once

#include <string_view>

namespace webutil {

enum class Fault { kNone, kClient, kServer };

// "none", "client", "server".
std::string_view FaultName(Fault f);

// The fault of an answer nobody named: 5xx the hub's, 4xx the client's,
// anything else none.
Fault FaultOfStatus(int status);

// Names the fault of the answer being made on this thread, for the
// innermost FaultNote open on it; nothing when none is.
void NoteFault(Fault f);

// Collects the note of one answer on this thread. Notes nest: an inner
// one hides what is noted from the outer one until it ends.
class FaultNote {
 public:
  FaultNote();
  ~FaultNote();
  FaultNote(const FaultNote&) = delete;
  FaultNote& operator=(const FaultNote&) = delete;

  // What was noted, or FaultOfStatus(status) when nothing was.
  Fault Get(int status) const;

 private:
  friend void NoteFault(Fault f);
  FaultNote* outer_;
  bool noted_ = false;
  Fault fault_ = Fault::kNone;
};

}  // namespace webutil
