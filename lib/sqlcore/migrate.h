// Schema migrations from a compiled-in file tree, on any driver.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/sqlcore/tx.h"
#include "platform/base/fs.h"

namespace sqlcore {

// The migration files of tree: the name of its one directory and the
// entries in it in byte order of their names.
struct MigrationFiles {
  std::string dir;
  std::vector<base::DirEntry> entries;
};
base::Result<MigrationFiles> ListMigrations(const base::FileTree& tree);

// Applies the migration files of tree inside tx, which the caller begins
// and ends (a failure must roll it back, so that the database is left as
// it was). The tree's root holds exactly one directory; each regular file
// in it, in byte order of the names, is run as a script unless its name is
// already recorded in the table migrations, and is then recorded there.
//
// beforeUpgrade, when given, is called once with the name of the first
// file to apply, before it runs, when the table migrations already records
// a file: an upgrade of a database in use, of which the caller may want a
// copy (the transaction has written nothing yet). Its failure ends the run
// with nothing applied. A new database, one that is up to date, and one
// without the table get no call.
using BeforeUpgrade = std::function<base::Result<void>(std::string_view name)>;
base::Result<void> Migrate(TX& tx, const base::FileTree& tree, const BeforeUpgrade& beforeUpgrade = {});

}  // namespace sqlcore
