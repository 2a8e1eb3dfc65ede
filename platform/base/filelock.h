// Advisory locks on a file (flock), held for as long as the object lives.
//
// A server holds a shared lock on a file of its data directory while it
// runs; a tool that must not work beside a running server (one that
// replaces the data) asks for the exclusive lock without waiting, and
// refuses when it is held.
//
//   auto lock = base::FileLock::Shared(dir + "/hub.lock");
//   auto only = base::FileLock::TryExclusive(dir + "/hub.lock");
//   if (!only && only.error() == base::ErrLocked) { ... a server runs ... }
//
// The lock file is created (mode 0600) when missing and never removed. The
// descriptor is not inherited by child processes.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace base {

// "the file is locked by another process": TryExclusive found the lock held.
extern const Error ErrLocked;

class FileLock {
 public:
  // Waits for a shared lock on path.
  static Result<FileLock> Shared(const std::string& path);
  // The exclusive lock on path, or ErrLocked at once when another process
  // holds the lock in either mode.
  static Result<FileLock> TryExclusive(const std::string& path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  static Result<FileLock> lock(const std::string& path, int operation);
  int fd_;
};

}  // namespace base
