// Schema migrations from a compiled-in file tree.
#pragma once

#include <functional>
#include <string_view>

#include "lib/sqliteutil/db.h"
#include "platform/base/fs.h"

namespace sqliteutil {

// Applies the migration files of tree to db in one transaction. The tree's
// root holds exactly one directory; each regular file in it, in byte order
// of the names, is run as a script unless its name is already recorded in
// the table migrations, and is then recorded there. Any failure rolls back
// the whole run, so the database is left as it was.
//
// beforeUpgrade, when given, is called once with the name of the first
// file to apply, before it runs, when the table migrations already records
// a file: an upgrade of a database in use, of which the caller may want a
// copy (it runs inside the migration's transaction, which has written
// nothing yet, so a copy made on another connection of db is the database
// as it was). Its failure ends the run with nothing applied. A new
// database, one that is up to date, and one without the table get no call.
using BeforeUpgrade = std::function<base::Result<void>(std::string_view name)>;
base::Result<void> Migrate(DB& db, const base::FileTree& tree, const BeforeUpgrade& beforeUpgrade = {});

}  // namespace sqliteutil
