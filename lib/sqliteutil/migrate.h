// Schema migrations from a compiled-in file tree.
#pragma once

#include "lib/sqliteutil/db.h"
#include "platform/base/fs.h"

namespace sqliteutil {

// Applies the migration files of tree to db in one transaction. The tree's
// root holds exactly one directory; each regular file in it, in byte order
// of the names, is run as a script unless its name is already recorded in
// the table migrations, and is then recorded there. Any failure rolls back
// the whole run, so the database is left as it was.
base::Result<void> Migrate(DB& db, const base::FileTree& tree);

}  // namespace sqliteutil
