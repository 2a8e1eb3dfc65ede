/*
 * Stores named byte strings behind one interface, as files of a directory or, when that directory
 * cannot be made, in a map in memory. OpenCache picks the kind once: CacheDir turns the
 * environment into a path, DirCache::Open makes it, and a failure there leads to the memory cache.
 * The directory kind checks a name before it builds a path from it, and relies on rename rather
 * than a lock to keep entries whole. The memory kind guards its map with a mutex.
 */
#include "platform/acme/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace acme {
namespace {

base::Error sysError(std::string_view op, const std::string& path, int err) {
  return base::Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

base::Result<void> checkName(std::string_view name) {
  if (!validName(name)) return base::Fail(fmt::format("invalid cache entry name \"{}\"", name));
  return {};
}

// mkdir -p with mode 0700 for every directory it makes.
base::Result<void> makeDirs(const std::string& dir) {
  // The recursion climbs until stat finds something: for /a/b/c with only /a there, it makes /a/b
  // and then /a/b/c. A directory that exists keeps its mode.
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(sysError("mkdir", dir, ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = makeDirs(dir.substr(0, slash)); !r) return r;
  }
  // EEXIST is accepted because another process may have made the directory since the stat.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(sysError("mkdir", dir, errno));
  return {};
}

}  // namespace

Getenv SystemEnv() {
  return [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  };
}

std::string CacheDir(const Getenv& env) {
  std::string base = env("XDG_CACHE_HOME");
  if (base.empty()) {
    std::string home = env("HOME");
    // HOME=/ and an empty HOME both give /.cache, without a doubled slash.
    if (home.empty()) home = "/";
    base = home + (home.back() == '/' ? "" : "/") + ".cache";
  }
  if (base.back() != '/') base += '/';
  return base + kCacheDirName;
}

base::Result<std::unique_ptr<DirCache>> DirCache::Open(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (auto r = makeDirs(dir); !r) return base::Fail(r.error());
  return std::unique_ptr<DirCache>(new DirCache(std::move(dir)));
}

base::Result<std::optional<std::string>> DirCache::Get(std::string_view name) {
  if (auto r = checkName(name); !r) return base::Fail(r.error());
  std::string path = dir_ + "/" + std::string(name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a success without a value, while an empty file gives a present, empty
    // string.
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(sysError("open", path, errno));
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(sysError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

base::Result<void> DirCache::Put(std::string_view name, std::string_view data) {
  if (auto r = checkName(name); !r) return r;
  std::string path = dir_ + "/" + std::string(name);
  // The temporary file sits in the same directory because rename cannot cross file systems.
  // mkostemp writes the suffix it picked into tmp, so the later calls use the real name.
  std::string tmp = dir_ + "/." + std::string(name) + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("create", tmp, errno));
  auto fail = [&](std::string_view op) {
    // errno is saved first, since close and unlink may change it.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(sysError(op, tmp, err));
  };
  // Sets the exact mode, whatever bits the umask took away at creation.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The content is synced before the rename, so the final name does not come to stand for data
  // still waiting to be written.
  if (::fsync(fd) != 0) return fail("sync");
  // This failure does not go through fail, which would close fd a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(sysError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(sysError("rename", tmp, err));
  }
  return {};
}

base::Result<void> DirCache::Delete(std::string_view name) {
  if (auto r = checkName(name); !r) return r;
  std::string path = dir_ + "/" + std::string(name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(sysError("remove", path, errno));
  return {};
}

base::Result<std::optional<std::string>> MemoryCache::Get(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::optional<std::string>();
  // The text is copied out under the lock, so a later Put or Delete cannot change what the caller
  // holds.
  return std::optional<std::string>(it->second);
}

base::Result<void> MemoryCache::Put(std::string_view name, std::string_view data) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(std::string(name), std::string(data));
  return {};
}

base::Result<void> MemoryCache::Delete(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
  return {};
}

std::unique_ptr<Cache> OpenCache(const Getenv& env, base::Logger& log) {
  auto dir = DirCache::Open(CacheDir(env));
  if (dir) return std::move(*dir);
  log.Printf("Failed to create the certificate cache directory, no certificate cache is used: {}", dir.error().text());
  return std::make_unique<MemoryCache>();
}

}  // namespace acme
