// backup and restore: the database file as a whole.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "hub/ctl/command.h"
#include "lib/sqliteutil/backup.h"
#include "platform/base/filelock.h"

namespace ctl {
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
  // equivalent compares the files themselves, so a relative path, a symbolic link or a hard link
  // to the database is caught too. With ec it does not throw, and a FILE that does not exist yet
  // compares as different, which lets a first backup through.
  if (std::filesystem::equivalent(file, RootFile(call, api::kDBFile), ec)) {
    return base::Fail(fmt::format("{} is the database itself", file));
  }
  return {};
}

base::Result<void> backup(const Call& call) {
  const std::string& file = call.args[0];
  // Must come before Backup, which replaces FILE.
  if (auto ok = notTheDatabase(call, file); !ok) return ok;
  auto store = OpenStore(call);
  if (!store) return base::Fail(store.error());
  if (auto ok = sqliteutil::Backup((*store)->database(), file); !ok) return ok;
  return Print(fmt::format("Wrote {}\n", file));
}

// Whether the database file at path is one a hub made: it passes the
// integrity check and records its migrations.
base::Result<void> checkHubDatabase(const std::string& path) {
  if (auto ok = sqliteutil::CheckIntegrity(path); !ok) return ok;
  auto db = sqliteutil::DB::Open(path);
  if (!db) return base::Fail(db.error());
  int64_t applied = 0;
  // A database without a migrations table makes the query fail, and one with an empty table gives
  // 0; both get the same answer.
  if (auto ok = (*db)->QueryRow("SELECT count(*) FROM migrations").Scan(applied); !ok || applied == 0) {
    return base::Fail(fmt::format("{} is no hub database: it records no migrations", path));
  }
  return {};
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

base::Result<void> restore(const Call& call) {
  const std::string& file = call.args[0];
  std::string dbPath = RootFile(call, api::kDBFile);
  // The lock object lives until the function returns, so the lock covers the checks, the move and
  // the copy. A lock held elsewhere is reported at once as a running hub.
  auto lock = base::FileLock::TryExclusive(RootFile(call, api::kLockFile));
  if (!lock) {
    if (lock.error() == base::ErrLocked) {
      return base::Fail(fmt::format("a hub is running on {}: stop it first", call.root));
    }
    return base::Fail(lock.error());
  }
  // Whatever can reject FILE, opening it included, comes before moveAside, so an unusable backup
  // leaves the current database in place.
  if (auto ok = notTheDatabase(call, file); !ok) return ok;
  if (auto ok = checkHubDatabase(file); !ok) return ok;
  auto source = sqliteutil::DB::Open(file);
  if (!source) return base::Fail(source.error());

  std::string aside;
  if (exists(dbPath)) {
    // At 07:08:09 UTC on 5 March 2024 the suffix is replaced-20240305T070809Z. The time is floored
    // to whole seconds because fmt would otherwise print a fraction after %S.
    aside = fmt::format("{}.replaced-{:%Y%m%dT%H%M%SZ}", dbPath,
                        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    // Two restores within one second get the same name, and rename would silently overwrite the
    // database that the first one kept.
    if (exists(aside)) return base::Fail(fmt::format("{} exists already: try again in a second", aside));
    if (auto ok = moveAside(dbPath, aside); !ok) return ok;
  }
  if (auto ok = sqliteutil::Backup(**source, dbPath); !ok) {
    // Only the main file is moved back: the checkpoint in moveAside has put the WAL's commits into
    // it. When there was no database before, or this rename fails, the copy's own error is
    // returned without the note.
    if (!aside.empty() && ::rename(aside.c_str(), dbPath.c_str()) == 0) {
      return base::Fail(fmt::format("{} (the database was left as it was)", ok.error().text()));
    }
    return ok;
  }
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
    "Refuses while a hub runs on the directory. FILE must pass integrity_check\n"
    "and be a hub database. The database it replaces is kept beside it as\n"
    "db.sqlite3.replaced-<UTC time>.",
    1,
    false,
    restore,
};

}  // namespace ctl
