// The files of a root directory that hold secrets, kept readable by their
// owner alone.
//
//   api::MakeRootPrivate("/var/lib/hub");
//   // Changed the mode of /var/lib/hub/db.sqlite3 from 0644 to 0600: it holds secrets
//
// The hub makes every one of them with mode 0600. One made by an older
// release, or copied in with the usual umask, may be open to others: the
// hub at its start and hubctl before it opens the database take every
// permission of group and others off it.
#pragma once

#include <string_view>

namespace api {

// Makes the files of rootDir that hold secrets private (base::MakePrivate):
// the database with its -wal and -shm files, the audit trail, and the
// copies of the database kept beside it (db.sqlite3.before-<migration>,
// db.sqlite3.replaced-<time>). Logs one line for each file it changed, and
// a warning for each that stays open to others because the change was
// refused; nothing when all of them were private already.
void MakeRootPrivate(std::string_view rootDir);

}  // namespace api
