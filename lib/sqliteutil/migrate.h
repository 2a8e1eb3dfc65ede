// Schema migrations from a compiled-in file tree.
#pragma once

#include <functional>
#include <string_view>

#include "lib/sqlcore/migrate.h"
#include "lib/sqliteutil/db.h"
#include "platform/base/fs.h"

namespace sqliteutil {

// Applies the migration files of tree to db in one transaction
// (sqlcore::Migrate): any failure rolls back the whole run, so the
// database is left as it was. beforeUpgrade runs inside the migration's
// transaction, which has written nothing yet, so a copy made on another
// connection of db is the database as it was.
using sqlcore::BeforeUpgrade;
base::Result<void> Migrate(DB& db, const base::FileTree& tree, const BeforeUpgrade& beforeUpgrade = {});

// Whether the schema of db is exactly the one Migrate makes from tree on an
// empty database, up to the migrations that db records as applied: the
// same tables, indexes, triggers and views, each from the same SQL text,
// and nothing of its own. For a database file from elsewhere (a backup to
// restore), which must not bring a trigger or a changed table with it.
// The schema it is held against is made in a database of its own at
// scratch, a path that must not exist, removed again before it returns.
//
// The errors, each one line: "records no migrations", "records migration
// X, which is not one of the migrations", "has the trigger \"t\" of its
// own", "lacks the index \"i\"", "has the table \"peers\" in another
// form than the migrations make it".
base::Result<void> CheckSchema(DB& db, const base::FileTree& tree, const std::string& scratch);

}  // namespace sqliteutil
