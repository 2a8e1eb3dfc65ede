/*
 * Keeps the open FaultNotes of a thread as a stack linked through outer_, with current at its top,
 * so a noted fault reaches the innermost one.
 */
#include "lib/webutil/fault.h"

namespace webutil {

namespace {

thread_local FaultNote* current = nullptr;

}  // namespace

std::string_view FaultName(Fault f) {
  switch (f) {
    case Fault::kClient:
      return "client";
    case Fault::kServer:
      return "server";
    case Fault::kNone:
      break;
  }
  return "none";
}

Fault FaultOfStatus(int status) {
  if (status >= 500) return Fault::kServer;
  if (status >= 400) return Fault::kClient;
  return Fault::kNone;
}

void NoteFault(Fault f) {
  if (!current) return;
  current->noted_ = true;
  current->fault_ = f;
}

FaultNote::FaultNote() : outer_(current) { current = this; }

// Notes must end in reverse order of creation, on the thread that made them.
FaultNote::~FaultNote() { current = outer_; }

Fault FaultNote::Get(int status) const { return noted_ ? fault_ : FaultOfStatus(status); }

}  // namespace webutil
