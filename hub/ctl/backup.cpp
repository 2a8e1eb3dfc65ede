// backup and restore: the database file as a whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "hub/ctl/command.h"
#include "lib/sqliteutil/backup.h"
#include "lib/sqliteutil/migrate.h"
#include "platform/base/filelock.h"
#include "platform/base/log.h"

namespace hub::ctl {
namespace {

// Uses lstat, not stat, so that a symbolic link whose target is gone still counts as existing and
// its name is not taken for free.
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Refuses a FILE that is the root's database itself.
base::Result<void> notTheDatabase(const Call& call, const std::string& file) {
  std::error_code ec;
  if (std::filesystem::equivalent(file, RootFile(call, service::kDBFile), ec)) {
    return base::Fail(fmt::format("{} is the database itself", file));
  }
  return {};
}

base::Result<void> backup(const Call& call) {
  if (auto ok = NotOnPostgres("use pg_dump"); !ok) return ok;
  const std::string& file = call.args[0];
  if (auto ok = notTheDatabase(call, file); !ok) return ok;
  auto store = OpenStore(call);
  if (!store) return base::Fail(store.error());
  if (auto ok = sqliteutil::Backup((*store)->database(), file); !ok) return ok;
  return Print(fmt::format("Wrote {}\n", file));
}

// Moves the database at dbPath, with its WAL and shared-memory files, to
// aside. The WAL is checkpointed into the file first, so that the file
// aside holds every commit by itself.
base::Result<void> moveAside(const std::string& dbPath, const std::string& aside) {
  {
    // The inner block closes this connection before the renames below. SQLite finds the WAL by the
    // database's path, so the file must not be renamed while a connection has it open.
    auto db = sqliteutil::DB::Open(dbPath + "?_journal=WAL");
    if (!db) return base::Fail(db.error());
    if (auto ok = (*db)->Exec("PRAGMA wal_checkpoint(TRUNCATE)"); !ok) return base::Fail(ok.error());
  }
  if (::rename(dbPath.c_str(), aside.c_str()) != 0) {
    return base::Fail(fmt::format("rename {} to {}: {}", dbPath, aside, std::strerror(errno)));
  }
  // A WAL left beside the new file would be read as part of it.
  for (std::string_view suffix : {"-wal", "-shm"}) {
    // The suffix goes after the whole new name, as in db.sqlite3.replaced-20240305T070809Z-wal,
    // because SQLite looks for a WAL under the name of its database. Either file may be absent,
    // since SQLite removes both when the last connection closes normally.
    std::string from = dbPath + std::string(suffix);
    if (!exists(from)) continue;
    std::string to = aside + std::string(suffix);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return base::Fail(fmt::format("rename {} to {}: {}", from, to, std::strerror(errno)));
    }
  }
  return {};
}

// Copies the whole file open as fd, from its start, into a new file (mode
// 0600) at the path of out, flushed to disk.
base::Result<void> copyOpened(int fd, const std::string& file, const Scratch& out) {
  int to = ::open(out.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (to < 0) return base::Fail(fmt::format("create {}: {}", out.path(), std::strerror(errno)));
  std::vector<char> buf(1 << 20);
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(to);
      return base::Fail(fmt::format("read {}: {}", file, std::strerror(err)));
    }
    if (n == 0) break;
    if (!base::WriteAll(to, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      int err = errno;
      ::close(to);
      return base::Fail(fmt::format("write {}: {}", out.path(), std::strerror(err)));
    }
    at += n;
  }
  if (::fsync(to) != 0) {
    int err = errno;
    ::close(to);
    return base::Fail(fmt::format("fsync {}: {}", out.path(), std::strerror(err)));
  }
  ::close(to);
  return {};
}

// Whether the database file at path (a private copy of file) is one a hub
// made: it passes the integrity check, and its schema is exactly what the
// hub's migrations make, up to those it records.
base::Result<void> checkHubDatabase(const std::string& path, const std::string& file, const std::string& scratch) {
  if (auto ok = sqliteutil::CheckIntegrity(path, file); !ok) return ok;
  auto db = sqliteutil::DB::Open(path);
  if (!db) return base::Fail(db.error());
  if (auto ok = sqliteutil::CheckSchema(**db, store::migrations, scratch); !ok) {
    return base::Fail(fmt::format("{} is no hub database: it {}", file, ok.error().text()));
  }
  return {};
}

// Whether the header of the database file at path says it is written
// through a write-ahead log.
bool walMode(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[20] = {};
  return in.read(header, sizeof header) && header[18] == 2;
}

base::Result<void> restore(const Call& call) {
  if (auto ok = NotOnPostgres("use pg_restore or psql"); !ok) return ok;
  const std::string& file = call.args[0];
  std::string dbPath = RootFile(call, service::kDBFile);
  auto lock = base::FileLock::TryExclusive(RootFile(call, service::kLockFile));
  if (!lock) {
    if (lock.error() == base::ErrLocked) {
      return base::Fail(fmt::format("a hub is running on {}: stop it first", call.root));
    }
    return base::Fail(lock.error());
  }
  // FILE is opened once: what is checked and what is put in place are a
  // private copy made from that one open file, whatever happens to the
  // name FILE meanwhile.
  auto input = InputFile::Open(file);
  if (!input) return base::Fail(input.error());
  const int fd = input->fd();
  struct stat st{}, dbSt{};
  if (::fstat(fd, &st) != 0) return base::Fail(fmt::format("stat {}: {}", file, std::strerror(errno)));
  if (::stat(dbPath.c_str(), &dbSt) == 0 && st.st_dev == dbSt.st_dev && st.st_ino == dbSt.st_ino) {
    return base::Fail(fmt::format("{} is the database itself", file));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(fmt::format("{} is no regular file", file));

  std::string prefix = RootFile(call, fmt::format(".{}.restore-{}", service::kDBFile, ::getpid()));
  Scratch copy(prefix), schema(prefix + ".schema");
  if (auto ok = copyOpened(fd, file, copy); !ok) return ok;
  if (walMode(copy.path())) {
    struct stat wal{};
    if (::stat((file + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) {
      return base::Fail(
          fmt::format("{}-wal lies beside it, so {} alone may lack the latest commits: copy it with "
                      "hubctl backup (or sqlite3 .backup) and restore the copy",
                      file, file));
    }
  }
  if (auto ok = checkHubDatabase(copy.path(), file, schema.path()); !ok) return ok;
  // What the check left beside the copy goes (a write-ahead log would be
  // read as part of the database once it is renamed).
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) ::unlink((copy.path() + std::string(suffix)).c_str());

  std::string aside;
  if (exists(dbPath)) {
    aside = fmt::format("{}.replaced-{:%Y%m%dT%H%M%SZ}", dbPath,
                        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    if (exists(aside)) return base::Fail(fmt::format("{} exists already: try again in a second", aside));
    if (auto ok = moveAside(dbPath, aside); !ok) return ok;
  }
  if (::rename(copy.path().c_str(), dbPath.c_str()) != 0) {
    std::string err = fmt::format("rename {} to {}: {}", copy.path(), dbPath, std::strerror(errno));
    if (!aside.empty() && ::rename(aside.c_str(), dbPath.c_str()) == 0) {
      return base::Fail(fmt::format("{} (the database was left as it was)", err));
    }
    return base::Fail(err);
  }
  copy.keep();
  SyncRoot(call);
  if (aside.empty()) return Print(fmt::format("Restored {} from {}\n", dbPath, file));
  return Print(fmt::format("Restored {} from {}; the database it replaced is {}\n", dbPath, file, aside));
}

}  // namespace

const Command kBackup{
    "backup",
    "FILE",
    "write a consistent copy of the database to FILE (mode 0600)",
    "The copy is made by SQLite while the hub runs (VACUUM INTO): it holds one\n"
    "committed state, including the writes still in db.sqlite3-wal, which a copy\n"
    "of db.sqlite3 alone would miss. It is checked with integrity_check before\n"
    "it replaces FILE.",
    1,
    false,
    backup,
};

const Command kRestore{
    "restore",
    "FILE",
    "replace the database with the backup FILE; the hub must be stopped",
    "Refuses while a hub runs on the directory. FILE is opened once and copied\n"
    "into the root directory; the copy must pass integrity_check and hold exactly\n"
    "the schema the hub's migrations make (no trigger, view or table of its own),\n"
    "and is then put in place. The database it replaces is kept beside it as\n"
    "db.sqlite3.replaced-<UTC time>.",
    1,
    false,
    restore,
};

}  // namespace hub::ctl
