// The files of a root directory, and those of them that hold secrets, kept
// readable by their owner alone.
//
//   service::MakeRootPrivate("/var/lib/hub");
//   // Changed the mode of /var/lib/hub/db.sqlite3 from 0644 to 0600: it holds secrets
//
// The hub makes every one of them with mode 0600. One made by an older
// release, or copied in with the usual umask, may be open to others: the
// hub at its start and hubctl before it opens the database take every
// permission of group and others off it.
#pragma once

#include <string>
#include <string_view>

namespace hub::service {

// The files of a root directory: the database, and the lock file that a
// running hub holds shared, so that hubctl restore, which needs it alone,
// can tell that a hub is using the directory.
inline constexpr std::string_view kDBFile = "db.sqlite3";
inline constexpr std::string_view kLockFile = "hub.lock";
// rootDir joined with name, cleaned: "data/" and "data" give the same path,
// and a relative root stays relative to the working directory.
std::string RootFile(std::string_view rootDir, std::string_view name);

// The name of the audit trail's file in the root directory.
inline constexpr std::string_view kAuditFile = "audit.log";

// Makes the files of rootDir that hold secrets private (base::MakePrivate):
// the database with its -wal and -shm files, the audit trail, and the
// copies of the database kept beside it (db.sqlite3.before-<migration>,
// db.sqlite3.replaced-<time>). Logs one line for each file it changed, and
// a warning for each that stays open to others because the change was
// refused; nothing when all of them were private already.
void MakeRootPrivate(std::string_view rootDir);

}  // namespace hub::service
