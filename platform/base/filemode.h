// Files that hold secrets: made readable by their owner alone, and checked
// when they were made by someone else.
//
//   auto made = base::CreatePrivateFile("/srv/hub/db.sqlite3.before-x");
//   if (!made) return base::Fail(made.error());
//   if (auto mode = base::OpenToOthers(path)) base::StdLog().Printf("{}: mode {:04o}", path, *mode);
//
// The database file, its companions (SQLite makes those with the database
// file's mode) and every copy of it start this way: created empty with
// mode 0600, then filled by whoever writes them (SQLite, VACUUM INTO, a
// copy that writes into an existing file).
#pragma once

#include <optional>
#include <string>

#include "platform/base/error.h"

namespace base {

// Creates path as an empty file of mode 0600 (whatever the umask) unless
// something exists there already, which is left as it is. Gives whether it
// made the file.
Result<bool> CreatePrivateFile(const std::string& path);

// The permission bits of the file at path when its group or others may
// read or write it; nothing when they may not or there is no such file.
std::optional<unsigned> OpenToOthers(const std::string& path);

}  // namespace base
