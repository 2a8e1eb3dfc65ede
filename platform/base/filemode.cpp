/*
 * Creates files with owner-only permissions, reports modes that grant group or others anything,
 * and strips such bits. The functions work on a path and keep no state between calls.
 */
#include "platform/base/filemode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

Result<bool> CreatePrivateFile(const std::string& path) {
  // O_EXCL makes the existence check and the creation one step; a symbolic link at path also
  // counts as existing.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return Fail("create " + path + ": " + std::strerror(errno));
  }
  // The umask can only take bits away, and 0600 is what is wanted; fchmod
  // makes sure of it all the same.
  int rc = ::fchmod(fd, 0600);
  // close may overwrite errno, so the value from fchmod is saved first.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail("chmod " + path + ": " + std::strerror(err));
  return true;
}

std::optional<unsigned> OpenToOthers(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  unsigned mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return std::nullopt;
  return mode;
}

Result<std::optional<unsigned>> MakePrivate(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  unsigned mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return std::nullopt;
  // ~077 keeps the owner and special bits: 04755 becomes 04700.
  if (::chmod(path.c_str(), mode & ~077u) != 0) return Fail("chmod " + path + ": " + std::strerror(errno));
  return mode;
}

}  // namespace base
