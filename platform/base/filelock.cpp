/*
 * Opens the lock file, takes a flock on the descriptor and hands that descriptor to a FileLock,
 * whose destructor closes it and so gives up the lock.
 */
#include "platform/base/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace base {

const Error ErrLocked = Error::New("the file is locked by another process");

Result<FileLock> FileLock::lock(const std::string& path, int operation) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  int r;
  do {
    // A signal can interrupt the wait for a shared lock; the call is then simply repeated.
    r = ::flock(fd, operation);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Fail(ErrLocked);
    return Fail(fmt::format("lock {}: {}", path, std::strerror(err)));
  }
  return FileLock(fd);
}

Result<FileLock> FileLock::Shared(const std::string& path) { return lock(path, LOCK_SH); }

Result<FileLock> FileLock::TryExclusive(const std::string& path) { return lock(path, LOCK_EX | LOCK_NB); }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // Leaves other without a descriptor, so its destructor does not close the one now held here.
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace base
