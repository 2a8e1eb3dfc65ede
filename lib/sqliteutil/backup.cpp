/*
 * Builds a backup in a temporary file and puts it in place by renaming. Backup lets SQLite fill
 * the file, checks it through CheckIntegrity on a separate handle and flushes it; path is not
 * touched until all of that has succeeded, and a failure on the way removes the temporary file.
 */
#include "lib/sqliteutil/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace sqliteutil {
namespace {

base::Error sysError(std::string_view what, const std::string& path) {
  return base::Error::New(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

base::Result<void> fsyncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("open", path));
  int r = ::fsync(fd);
  ::close(fd);
  if (r != 0) return base::Fail(sysError("fsync", path));
  return {};
}

}  // namespace

base::Result<void> CheckIntegrity(const std::string& path, std::string_view shownAs) {
  const std::string name = shownAs.empty() ? path : std::string(shownAs);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(sysError("open", name));
  auto db = DB::Open(path);
  if (!db) return base::Fail(db.error());
  // SQLite answers with the single row "ok" or with a row for each finding; only the first row is
  // read.
  std::string result;
  if (auto r = (*db)->QueryRow("PRAGMA integrity_check").Scan(result); !r) {
    return base::Fail(fmt::format("{}: integrity check: {}", name, r.error().text()));
  }
  if (result != "ok") return base::Fail(fmt::format("{}: integrity check: {}", name, result));
  return {};
}

base::Result<void> Backup(DB& db, const std::string& path) {
  std::filesystem::path target(path);
  // Lies in the target's own directory because rename cannot cross file systems. For /srv/db the
  // template is /srv/.db.tmp-XXXXXX, whose last six characters mkstemp replaces in place.
  std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  // VACUUM INTO fills an existing file when it is empty, so the copy keeps
  // the mode it was made with.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::Fail(sysError("create", tmp));
  ::close(fd);
  auto fail = [&tmp](base::Error err) {
    ::unlink(tmp.c_str());
    return base::Fail(std::move(err));
  };
  if (auto r = db.Exec("VACUUM INTO ?", {tmp}); !r) return fail(r.error());
  if (auto r = CheckIntegrity(tmp); !r) return fail(r.error());
  // Flushed before the rename, so that a crash cannot leave path naming a file whose contents
  // never reached the disk.
  if (auto r = fsyncPath(tmp, O_RDONLY); !r) return fail(r.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(sysError("rename to", path));
  // The new name is an entry in the directory, which needs its own fsync to survive a crash. A
  // bare file name has no parent path and means the current directory.
  std::string dir = target.parent_path().empty() ? "." : target.parent_path().string();
  return fsyncPath(dir, O_RDONLY | O_DIRECTORY);
}

}  // namespace sqliteutil
