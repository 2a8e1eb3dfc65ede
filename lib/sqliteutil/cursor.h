// The rows of one SQLite statement, stepped as they are read. Used by the
// connections of this library only.
#pragma once

#include <sqlite3.h>

#include "lib/sqlcore/cursor.h"

namespace sqliteutil::detail {

class Conn;
class Pool;

class Cursor final : public sqlcore::ColumnCursor {
 public:
  // pool is where the connection goes back when the rows close (null
  // inside a transaction). one_off: st is not from the statement cache.
  Cursor(Conn* conn, sqlite3_stmt* st, bool one_off, Pool* pool)
      : conn_(conn), st_(st), one_off_(one_off), pool_(pool) {}
  ~Cursor() override { Close(); }

  bool Next() override;
  const base::Error& Err() const override { return err_; }
  // Holds the connection's mutex for the row, so that the columns are read
  // as values without a lock of their own each (every column call of a
  // serialized connection takes it otherwise, three times a column).
  base::Error Scan(std::span<const sqlcore::Dest> dest) override;
  void Close() override;

 private:
  base::Error checkRow(size_t n) const override;
  std::string_view columnName(int i) const override;
  bool isNull(int i) const override;
  base::Error columnInt(int i, int64_t min, int64_t max, std::string_view type, int64_t& out) override;
  base::Error columnBool(int i, bool& v) override;
  base::Error columnBytes(int i, std::string& v) override;

  Conn* conn_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  bool one_off_ = false;
  Pool* pool_ = nullptr;
  bool on_row_ = false;
  base::Error err_;
};

}  // namespace sqliteutil::detail
