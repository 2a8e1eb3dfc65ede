// The certificate cache: the account key, the certificates and their keys,
// kept across restarts.
//
// The cache lives in the directory "hub-certs" inside $XDG_CACHE_HOME
// when that is set and not empty, otherwise inside $HOME/.cache, with "/"
// standing for an empty HOME. OpenCache makes the directory (and missing
// parents) with mode 0700. Every entry is a file of that directory, written
// to a temporary file of mode 0600 there and then renamed over its final
// name, so a reader sees the old content or the new, never a part. When the
// directory cannot be made, OpenCache writes one warning line and gives a
// cache in memory instead.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/log.h"

namespace acme {

// Looks up an environment variable; an unset one gives empty text.
using Getenv = std::function<std::string(std::string_view name)>;

// The process environment.
Getenv SystemEnv();

inline constexpr char kCacheDirName[] = "hub-certs";

// The cache directory that env names.
std::string CacheDir(const Getenv& env);

class Cache {
 public:
  virtual ~Cache() = default;
  // The entry's content, or nullopt when there is none.
  virtual base::Result<std::optional<std::string>> Get(std::string_view name) = 0;
  virtual base::Result<void> Put(std::string_view name, std::string_view data) = 0;
  virtual base::Result<void> Delete(std::string_view name) = 0;
};

// Entries as files of one directory. Names are single file names: not
// empty, no "/", not "." or "..".
class DirCache final : public Cache {
 public:
  // Makes dir and its missing parents with mode 0700.
  static base::Result<std::unique_ptr<DirCache>> Open(std::string dir);

  base::Result<std::optional<std::string>> Get(std::string_view name) override;
  base::Result<void> Put(std::string_view name, std::string_view data) override;
  base::Result<void> Delete(std::string_view name) override;

  const std::string& dir() const { return dir_; }

 private:
  explicit DirCache(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

class MemoryCache final : public Cache {
 public:
  base::Result<std::optional<std::string>> Get(std::string_view name) override;
  base::Result<void> Put(std::string_view name, std::string_view data) override;
  base::Result<void> Delete(std::string_view name) override;

 private:
  std::mutex mu_;  // guards entries_
  std::map<std::string, std::string, std::less<>> entries_;
};

// The directory cache of CacheDir(env), or, when that cannot be made, a
// memory cache after one warning line on log.
std::unique_ptr<Cache> OpenCache(const Getenv& env, base::Logger& log = base::StdLog());

}  // namespace acme
