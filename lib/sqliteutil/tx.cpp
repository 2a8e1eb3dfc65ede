/*
 * Steps SQLite statements, converts their columns into C++ values, and runs a function inside a
 * transaction. A Rows holds a connection and a statement until Close; Next steps the statement and
 * closes by itself at the end or on an error, so Scan works only after a Next that returned true.
 * Scan, a template in the header, calls checkScan, takes a RowLock and then calls the column
 * overloads from left to right until one fails. Numbers and bool go through columnInt, texts and
 * byte strings through columnText, and both word their failures with scanError.
 */
#include "lib/sqliteutil/tx.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "lib/sqliteutil/conn.h"
#include "lib/sqliteutil/db.h"
#include "platform/base/strings.h"

namespace sqliteutil {

const base::Error ErrNoRows = base::Error::New("sql: no rows in result set");
const base::Error ErrTxDone = base::Error::New("sql: transaction has already been committed or rolled back");

// The source is left with a null conn_, so its destructor's Close does nothing and the connection
// is given back only once.
Rows::Rows(Rows&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      st_(std::exchange(other.st_, nullptr)),
      one_off_(other.one_off_),
      pool_(std::exchange(other.pool_, nullptr)),
      on_row_(std::exchange(other.on_row_, false)),
      err_(std::move(other.err_)) {}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    // Gives back the connection this object still holds; overwriting the pointers first would lose
    // it.
    Close();
    conn_ = std::exchange(other.conn_, nullptr);
    st_ = std::exchange(other.st_, nullptr);
    one_off_ = other.one_off_;
    pool_ = std::exchange(other.pool_, nullptr);
    on_row_ = std::exchange(other.on_row_, false);
    err_ = std::move(other.err_);
  }
  return *this;
}

bool Rows::Next() {
  // Cleared before stepping, so that a Scan after a false Next is refused by checkScan.
  on_row_ = false;
  if (st_ == nullptr) return false;
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) {
    on_row_ = true;
    return true;
  }
  // Read the message before the connection can go to anyone else.
  if (rc != SQLITE_DONE) err_ = base::Error::New(sqlite3_errmsg(conn_->handle()));
  // The connection goes back right here rather than at destruction. Close leaves err_ alone, so
  // Err still reports the failure afterwards.
  Close();
  return false;
}

void Rows::Close() {
  on_row_ = false;
  // Makes a second Close harmless, such as the destructor's after Next has already closed.
  if (conn_ == nullptr) return;
  // The statement must be finished before the release, because the pool may then hand the
  // connection to another caller.
  conn_->finish(st_, one_off_);
  st_ = nullptr;
  if (pool_ != nullptr) pool_->release(conn_);
  conn_ = nullptr;
  pool_ = nullptr;
}

// Needs a non-null conn_, which Scan ensures by calling checkScan first. SQLite's connection mutex
// is recursive, so calls that lock it again, such as sqlite3_column_name in scanError, do not
// deadlock.
Rows::RowLock::RowLock(const Rows& rows) : mu_(sqlite3_db_mutex(rows.conn_->handle())) { sqlite3_mutex_enter(mu_); }

Rows::RowLock::~RowLock() { sqlite3_mutex_leave(mu_); }

base::Error Rows::checkScan(size_t n) const {
  if (!on_row_) return base::Error::New("sql: Scan called without calling Next");
  size_t have = static_cast<size_t>(sqlite3_column_count(st_));
  if (n != have) {
    return base::Error::New(fmt::format("sql: expected {} destination arguments in Scan, not {}", have, n));
  }
  return {};
}

base::Error Rows::scanError(int i, std::string_view what) const {
  const char* name = sqlite3_column_name(st_, i);
  return base::Error::New(
      fmt::format("sql: Scan error on column index {}, name {}: {}", i, base::Quote(name ? name : ""), what));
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
  // Must follow the text call, which may convert the value and so change its byte count.
  int n = sqlite3_value_bytes(v);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}

}  // namespace

// Writes out only on success. For a uint8_t, 300 is read as a 64-bit integer and then fails the
// check against max, 255.
base::Error Rows::columnInt(int i, int64_t min, int64_t max, std::string_view type, int64_t& out) {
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
      // Accepts whole numbers only: 3.0 becomes 3, while 3.5 fails. The limits lie just inside the
      // int64_t range, about 9.22e18, so the cast below cannot overflow.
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
      // The whole text must be a number: "12abc" parses as 12 without an error code, and only end
      // shows the rest. Leading spaces fail too.
      if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
        return scanError(i, fmt::format("converting {} to {}: invalid syntax", base::Quote(s), type));
      }
    }
  }
  if (v < min || v > max) return scanError(i, fmt::format("converting {} to {}: value out of range", v, type));
  out = v;
  return {};
}

base::Error Rows::column(int i, int64_t& v) {
  return columnInt(i, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "int64", v);
}

base::Error Rows::column(int i, int& v) {
  int64_t x = 0;
  auto e = columnInt(i, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), "int", x);
  if (!e) v = static_cast<int>(x);
  return e;
}

base::Error Rows::column(int i, uint8_t& v) {
  int64_t x = 0;
  auto e = columnInt(i, 0, 255, "uint8", x);
  if (!e) v = static_cast<uint8_t>(x);
  return e;
}

base::Error Rows::column(int i, uint16_t& v) {
  int64_t x = 0;
  auto e = columnInt(i, 0, 65535, "uint16", x);
  if (!e) v = static_cast<uint16_t>(x);
  return e;
}

base::Error Rows::column(int i, bool& v) {
  int64_t x = 0;
  // The full range is let through so that a 2 gets the bool message below, not "value out of
  // range".
  auto e = columnInt(i, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "bool", x);
  if (e) return e;
  if (x != 0 && x != 1) return scanError(i, fmt::format("converting {} to bool: invalid value", x));
  v = x == 1;
  return {};
}

// The callers read type before any conversion, because SQLite leaves a value's type undefined
// after one. The assignments copy the bytes, which SQLite keeps only until the statement moves on.
base::Error Rows::columnText(int i, sqlite3_value* val, int type, std::string& v) {
  switch (type) {
    case SQLITE_NULL:
      return scanError(i, "converting NULL to string is unsupported");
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
      v = valueBytes(val, true);
      return {};
  }
}

base::Error Rows::column(int i, std::string& v) {
  sqlite3_value* val = sqlite3_column_value(st_, i);
  return columnText(i, val, sqlite3_value_type(val), v);
}

base::Error Rows::column(int i, std::optional<std::string>& v) {
  sqlite3_value* val = sqlite3_column_value(st_, i);
  int type = sqlite3_value_type(val);
  if (type == SQLITE_NULL) {
    v.reset();
    return {};
  }
  // A string that is already present is kept, so a loop scanning into the same variable can reuse
  // its buffer.
  if (!v) v.emplace();
  return columnText(i, val, type, *v);  // cannot fail: the value is not NULL
}

Row::Row(base::Result<Rows> rows) {
  if (rows) {
    rows_ = std::move(*rows);
  } else {
    err_ = rows.error();
  }
}

base::Result<void> WithTx(DB& db, const std::function<base::Result<void>(TX&)>& fn, TxKind kind) {
  auto tx = db.Begin(kind);
  if (!tx) return base::Fail(tx.error());
  // A panic inside fn unwinds through the transaction's destructor, which
  // rolls it back.
  if (auto r = fn(**tx); !r) {
    (void)(*tx)->Rollback();
    return r;
  }
  return (*tx)->Commit();
}

}  // namespace sqliteutil
