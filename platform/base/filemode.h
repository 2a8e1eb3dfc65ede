// Files that hold secrets: made readable by their owner alone, and made so
// again when someone else (an older release, a copy with the usual umask)
// left them open to others.
//
//   auto made = base::CreatePrivateFile("/srv/hub/db.sqlite3.before-x");
//   if (!made) return base::Fail(made.error());
//   if (auto mode = base::OpenToOthers(path)) base::StdLog().Printf("{}: mode {:04o}", path, *mode);
//   auto was = base::MakePrivate(path);   // 0644 -> 0600: gives 0644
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

// Takes every permission of group and others off the regular file at path
// (0644 becomes 0600, 0750 becomes 0700), following a symbolic link as
// chmod does. Gives the mode it had when it changed it; nothing when no
// change was needed, or path names no regular file. An error when the
// change was refused ("chmod PATH: Operation not permitted").
Result<std::optional<unsigned>> MakePrivate(const std::string& path);

}  // namespace base
