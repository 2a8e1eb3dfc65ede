/*
 * Brings a database up to date with a tree of SQL scripts. ListMigrations fixes the order, and
 * Migrate walks that list, skipping the names the table migrations holds and running and recording
 * the others, all in the caller's transaction.
 */
#include "lib/sqlcore/migrate.h"

#include <algorithm>

#include <fmt/format.h>

namespace sqlcore {

base::Result<MigrationFiles> ListMigrations(const base::FileTree& tree) {
  auto root = tree.ReadDir(".");
  if (!root) return base::Fail(root.error());
  if (root->size() != 1) return base::Fail("expected a single migrations directory");
  const base::DirEntry& dir = root->front();
  if (!dir.is_dir()) return base::Fail(fmt::format("unexpected non-directory in migration FS: {}", dir.name));

  auto entries = tree.ReadDir(dir.name);
  if (!entries) return base::Fail(entries.error());
  // The order is by bytes, not by number: "10.sql" comes before "9.sql", so numbers in the names
  // need equal width.
  std::sort(entries->begin(), entries->end(),
            [](const base::DirEntry& a, const base::DirEntry& b) { return a.name < b.name; });
  return MigrationFiles{dir.name, std::move(*entries)};
}

base::Result<void> Migrate(TX& tx, const base::FileTree& tree, const BeforeUpgrade& beforeUpgrade) {
  if (auto r = tx.Exec("CREATE TABLE IF NOT EXISTS migrations(filename TEXT NOT NULL PRIMARY KEY);"); !r) {
    return base::Fail(r.error());
  }
  auto found = ListMigrations(tree);
  if (!found) return base::Fail(found.error());
  const std::string& dir = found->dir;

  bool first = true;
  for (const auto& e : found->entries) {
    // Met only when the walk reaches the entry, so earlier scripts may have run by then; the
    // caller's rollback undoes them.
    if (!e.is_regular()) return base::Fail(fmt::format("unexpected non-regular file in migration fs: {}", e.name));
    bool applied = false;
    if (auto r = tx.QueryRow("SELECT EXISTS(SELECT 1 FROM migrations WHERE filename=$1)", {e.name}).Scan(applied); !r) {
      return base::Fail(r.error());
    }
    if (applied) continue;
    if (first && beforeUpgrade) {
      bool upgrade = false;
      if (auto r = tx.QueryRow("SELECT EXISTS(SELECT 1 FROM migrations)").Scan(upgrade); !r)
        return base::Fail(r.error());
      if (upgrade) {
        if (auto r = beforeUpgrade(e.name); !r) return r;
      }
    }
    // Cleared before the first script is recorded: on a new database the second file would
    // otherwise find that record and pass for an upgrade. With a and b recorded and c and d new,
    // the hook is called for c alone.
    first = false;
    auto script = tree.ReadFile(dir + "/" + e.name);
    if (!script) return base::Fail(script.error());
    if (auto r = tx.Exec(*script); !r) {
      return base::Fail(base::Wrap(fmt::format("migration {} failed: {}", e.name, r.error().text()), r.error()));
    }
    // Shares the script's transaction, so a script and its record are kept or lost together.
    if (auto r = tx.Exec("INSERT INTO migrations(filename) VALUES($1)", {e.name}); !r) return base::Fail(r.error());
  }
  return {};
}

}  // namespace sqlcore
