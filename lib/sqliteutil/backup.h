// Consistent copies of a database file, made while others read and write
// it.
//
//   if (auto ok = sqliteutil::Backup(*db, "/var/backups/db.sqlite3"); !ok) ...
//
// A plain copy of the file is no backup: in WAL mode the latest commits
// live in the "-wal" file beside it until a checkpoint moves them over, and
// a copy taken during a write can hold half of it. Backup asks SQLite for
// the copy instead (VACUUM INTO), which reads one committed state,
// whatever is still in the WAL, while writers carry on.
#pragma once

#include <string>

#include "lib/sqliteutil/db.h"

namespace sqliteutil {

// Writes the database of db, as of one committed state, to path: first to
// a temporary file beside it (mode 0600), which is checked with
// integrity_check and flushed to disk, then renamed to path, replacing
// what was there. Runs on a connection of the handle's own, so never call
// it from inside a transaction of the same thread's making that holds the
// write lock. A failure leaves no file behind and path as it was.
base::Result<void> Backup(DB& db, const std::string& path);

// PRAGMA integrity_check on the existing database file at path; an error
// "<path>: integrity check: <SQLite's first finding>" when it finds a fault,
// "open <path>: No such file or directory" when there is no file. The
// errors name shownAs instead of path when it is given (a private copy
// checked for the file it was made from).
base::Result<void> CheckIntegrity(const std::string& path, std::string_view shownAs = {});

}  // namespace sqliteutil
