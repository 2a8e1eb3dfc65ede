/*
 * Steps one SQLite statement row by row and converts the columns of the current row to integers,
 * booleans and byte strings. Next sets on_row_ while a row is there to read, and Scan takes the
 * connection's mutex only then. When the rows end or a step fails, Next itself calls Close, which
 * gives the statement back to the connection and then the connection to its pool, if it has one.
 * Next returns false in both cases, so only Err tells a failure from the end.
 */
#include "lib/sqliteutil/cursor.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "lib/sqliteutil/conn.h"
#include "platform/base/strings.h"

namespace sqliteutil::detail {

bool Cursor::Next() {
  on_row_ = false;
  if (st_ == nullptr) return false;
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) {
    on_row_ = true;
    return true;
  }
  // Read the message before the connection can go to anyone else.
  if (rc != SQLITE_DONE) err_ = base::Error::New(sqlite3_errmsg(conn_->handle()));
  Close();
  return false;
}

// A second call finds conn_ null and does nothing, so the destructor may follow an explicit Close
// or the one in Next.
void Cursor::Close() {
  on_row_ = false;
  if (conn_ == nullptr) return;
  // The statement must be finished before the release: from then on another thread may hold the
  // connection, or it may be closed.
  conn_->finish(st_, one_off_);
  st_ = nullptr;
  if (pool_ != nullptr) pool_->release(conn_);
  conn_ = nullptr;
  pool_ = nullptr;
}

base::Error Cursor::Scan(std::span<const sqlcore::Dest> dest) {
  if (!on_row_) return ColumnCursor::Scan(dest);  // the error, without a connection to lock
  sqlite3_mutex* mu = sqlite3_db_mutex(conn_->handle());
  sqlite3_mutex_enter(mu);
  base::Error err = ColumnCursor::Scan(dest);
  sqlite3_mutex_leave(mu);
  return err;
}

base::Error Cursor::checkRow(size_t n) const {
  if (!on_row_) return base::Error::New("sql: Scan called without calling Next");
  size_t have = static_cast<size_t>(sqlite3_column_count(st_));
  if (n != have) {
    return base::Error::New(fmt::format("sql: expected {} destination arguments in Scan, not {}", have, n));
  }
  return {};
}

std::string_view Cursor::columnName(int i) const {
  const char* name = sqlite3_column_name(st_, i);
  return name ? name : "";
}

namespace {

// The bytes of a TEXT or BLOB value. An empty BLOB has a null pointer.
//
// Columns are read through sqlite3_column_value and the sqlite3_value_*
// calls, which take no lock: Scan holds the connection's mutex for the row,
// and a connection serves one caller at a time, so the values are as
// protected as the column calls would make them.
std::string_view valueBytes(sqlite3_value* v, bool text) {
  const void* p = text ? static_cast<const void*>(sqlite3_value_text(v)) : sqlite3_value_blob(v);
  // The length is asked for after the pointer, since sqlite3_value_text may convert the value and
  // so change its size.
  int n = sqlite3_value_bytes(v);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}

}  // namespace

bool Cursor::isNull(int i) const { return sqlite3_value_type(sqlite3_column_value(st_, i)) == SQLITE_NULL; }

base::Error Cursor::columnInt(int i, int64_t min, int64_t max, std::string_view type, int64_t& out) {
  sqlite3_value* val = sqlite3_column_value(st_, i);
  int64_t v = 0;
  switch (sqlite3_value_type(val)) {
    case SQLITE_INTEGER:
      v = sqlite3_value_int64(val);
      break;
    case SQLITE_NULL:
      return scanError(i, fmt::format("converting NULL to {} is unsupported", type));
    case SQLITE_FLOAT: {
      double d = sqlite3_value_double(val);
      // The bounds lie just inside int64_t's range, so the cast below is defined. NaN fails the
      // first test, as it is unequal to itself, and infinities fail the bounds: 3.0 gives 3, 3.5
      // an error.
      if (std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) {
        return scanError(i, fmt::format("converting {} to {}: invalid syntax", d, type));
      }
      v = static_cast<int64_t>(d);
      break;
    }
    default: {
      std::string_view s = valueBytes(val, true);
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc::result_out_of_range) {
        return scanError(i, fmt::format("converting {} to {}: value out of range", base::Quote(s), type));
      }
      // The whole text must be the number: "12" passes, while "12a", " 12" and "+12" fail.
      if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
        return scanError(i, fmt::format("converting {} to {}: invalid syntax", base::Quote(s), type));
      }
    }
  }
  // out is written only after this check, so a failed conversion leaves it untouched.
  if (v < min || v > max) return scanError(i, fmt::format("converting {} to {}: value out of range", v, type));
  out = v;
  return {};
}

base::Error Cursor::columnBool(int i, bool& v) {
  int64_t x = 0;
  auto e = columnInt(i, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "bool", x);
  if (e) return e;
  if (x != 0 && x != 1) return scanError(i, fmt::format("converting {} to bool: invalid value", x));
  v = x == 1;
  return {};
}

base::Error Cursor::columnBytes(int i, std::string& v) {
  sqlite3_value* val = sqlite3_column_value(st_, i);
  switch (sqlite3_value_type(val)) {
    case SQLITE_INTEGER:
      v = fmt::format("{}", sqlite3_value_int64(val));
      return {};
    case SQLITE_FLOAT:
      v = fmt::format("{}", sqlite3_value_double(val));
      return {};
    case SQLITE_BLOB:
      v = valueBytes(val, false);
      return {};
    default:
      // NULL also lands here and gives an empty string, not an error as in columnInt.
      v = valueBytes(val, true);
      return {};
  }
}

}  // namespace sqliteutil::detail
