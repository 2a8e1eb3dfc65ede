/*
 * Migrates a SQLite database inside one transaction, and checks a database's schema by making it
 * again and comparing. CheckSchema reads the objects and the recorded file names of the given
 * database, then has schemaMade run just those files on a new database through the same Migrate.
 * Both schemas come from schemaOf as lists, which are compared in both directions. The recorded
 * names choose the scripts, so they are matched against the tree before anything is made at
 * scratch.
 */
#include "lib/sqliteutil/migrate.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "platform/base/strings.h"

namespace sqliteutil {
namespace {

// One object of a schema, as sqlite_master lists it.
struct Object {
  std::string type, name, table;
  std::optional<std::string> sql;  // none for the indexes of constraints
};

base::Result<std::vector<Object>> schemaOf(TX& tx) {
  auto rows = tx.Query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
  if (!rows) return base::Fail(rows.error());
  std::vector<Object> out;
  while (rows->Next()) {
    Object o;
    if (auto r = rows->Scan(o.type, o.name, o.table, o.sql); !r) return base::Fail(r.error());
    out.push_back(std::move(o));
  }
  // Next gives false on a failure as well as at the end, so without this check a list cut short
  // would pass for the whole schema.
  if (rows->Err()) return base::Fail(rows->Err());
  return out;
}

// The schema that the migrations of tree named in applied make, built in a
// new database at scratch.
base::Result<std::vector<Object>> schemaMade(const base::FileTree& tree, const std::vector<std::string>& applied,
                                             const std::string& scratch) {
  auto found = sqlcore::ListMigrations(tree);
  if (!found) return base::Fail(found.error());
  base::MapTree subset;
  subset.AddDir(found->dir);
  for (const auto& name : applied) {
    auto script = tree.ReadFile(found->dir + "/" + name);
    if (!script) return base::Fail(script.error());
    subset.AddFile(found->dir + "/" + name, std::string(*script));
  }
  // Declared before the database is opened, so on every return, early ones too, the connection is
  // destroyed first and its files are unlinked after. Files that don't exist just make unlink
  // fail, which is ignored.
  struct Remove {
    const std::string& path;
    ~Remove() {
      for (std::string_view suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path + std::string(suffix)).c_str());
    }
  } remove{scratch};
  std::vector<Object> made;
  {
    auto db = DB::Open(scratch);
    if (!db) return base::Fail(db.error());
    if (auto ok = Migrate(**db, subset); !ok) return base::Fail(ok.error());
    auto schema = schemaOf(**db);
    if (!schema) return base::Fail(schema.error());
    made = std::move(*schema);
  }
  return made;
}

}  // namespace

base::Result<void> Migrate(DB& db, const base::FileTree& tree, const BeforeUpgrade& beforeUpgrade) {
  return WithTx(db, [&](TX& tx) { return sqlcore::Migrate(tx, tree, beforeUpgrade); });
}

base::Result<void> CheckSchema(DB& db, const base::FileTree& tree, const std::string& scratch) {
  std::vector<Object> have;
  std::vector<std::string> applied;
  // One transaction covers both queries, so the objects and the file names belong to the same
  // state of the database.
  auto read = WithTx(db, [&](TX& tx) -> base::Result<void> {
    auto schema = schemaOf(tx);
    if (!schema) return base::Fail(schema.error());
    have = std::move(*schema);
    // Looked up before the query below, which on a database without the table would fail with
    // SQLite's own error text instead of this one.
    bool recorded = std::any_of(have.begin(), have.end(),
                                [](const Object& o) { return o.type == "table" && o.name == "migrations"; });
    if (!recorded) return base::Fail("records no migrations");
    auto rows = tx.Query("SELECT filename FROM migrations ORDER BY filename");
    if (!rows) return base::Fail(rows.error());
    while (rows->Next()) {
      std::string name;
      if (auto r = rows->Scan(name); !r) return base::Fail(r.error());
      applied.push_back(std::move(name));
    }
    if (rows->Err()) return base::Fail(rows->Err());
    return {};
  });
  if (!read) return read;
  if (applied.empty()) return base::Fail("records no migrations");
  auto known = sqlcore::ListMigrations(tree);
  if (!known) return base::Fail(known.error());
  for (const auto& name : applied) {
    bool ok = std::any_of(known->entries.begin(), known->entries.end(),
                          [&](const base::DirEntry& e) { return e.is_regular() && e.name == name; });
    if (!ok)
      return base::Fail(fmt::format("records migration {}, which is not one of the migrations", base::Quote(name)));
  }
  auto made = schemaMade(tree, applied, scratch);
  if (!made) return base::Fail(made.error());
  auto find = [](const std::vector<Object>& in, const std::string& name) -> const Object* {
    auto it = std::find_if(in.begin(), in.end(), [&](const Object& o) { return o.name == name; });
    return it == in.end() ? nullptr : &*it;
  };
  for (const Object& o : have) {
    const Object* want = find(*made, o.name);
    if (!want) return base::Fail(fmt::format("has the {} {} of its own", o.type, base::Quote(o.name)));
    // Two objects without SQL text compare equal here, while one with text and one without differ.
    if (want->type != o.type || want->table != o.table || want->sql != o.sql) {
      return base::Fail(
          fmt::format("has the {} {} in another form than the migrations make it", o.type, base::Quote(o.name)));
    }
  }
  // Objects in both lists were compared in full above, so this pass needs names only.
  for (const Object& o : *made) {
    if (!find(have, o.name)) return base::Fail(fmt::format("lacks the {} {}", o.type, base::Quote(o.name)));
  }
  return {};
}

}  // namespace sqliteutil
