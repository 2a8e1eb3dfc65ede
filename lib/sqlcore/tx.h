// The statement interface shared by every database driver (sqliteutil,
// pgutil), so that code written against a TX runs on either.
//
// TX runs one statement text with positional arguments bound to its $1,
// $2, ... marks (SQLite takes "?" too). A driver's handle and its
// transactions implement it:
//
//   auto res = tx.Exec("UPDATE peers SET Name=$1 WHERE NetworkID=$2", {name, networkID});
//   int64_t n = 0;
//   auto ok = tx.QueryRow("SELECT count(*) FROM peers").Scan(n);
//   auto rows = tx.Query("SELECT Name FROM peers");
//   while (rows->Next()) { std::string s; rows->Scan(s); ... }
//   if (rows->Err()) ...
//
// A driver gives its rows through a Cursor; Rows owns one and reads a
// whole row with one call of it. All calls block: never run them on an
// I/O thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/error.h"

namespace sqlcore {

// "sql: no rows in result set": QueryRow found no row, or an update or
// delete touched none. One value for every driver, compared by identity.
extern const base::Error ErrNoRows;
// "sql: transaction has already been committed or rolled back"
extern const base::Error ErrTxDone;

// One argument of a statement: NULL, a 64-bit integer, a boolean, a text
// or a byte string. Texts and bytes are views: the caller keeps them alive
// for the call. A byte string is a byte string even when empty (not
// NULL); an absent optional byte string is NULL. A driver without a
// boolean type stores a boolean as 0 or 1.
class Arg {
 public:
  enum class Kind { kNull, kInt, kBool, kText, kBlob };

  Arg(std::nullptr_t) : kind_(Kind::kNull) {}
  Arg(std::nullopt_t) : kind_(Kind::kNull) {}
  Arg(bool v) : kind_(Kind::kBool), int_(v ? 1 : 0) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Arg(I v) : kind_(Kind::kInt), int_(static_cast<int64_t>(v)) {}
  Arg(const char* text) : kind_(Kind::kText), data_(text) {}
  Arg(std::string_view text) : kind_(Kind::kText), data_(text) {}
  Arg(const std::string& text) : kind_(Kind::kText), data_(text) {}
  Arg(const std::optional<std::string>& bytes)
      : kind_(bytes ? Kind::kBlob : Kind::kNull), data_(bytes ? std::string_view(*bytes) : std::string_view()) {}

  // A present byte string.
  static Arg Blob(std::string_view bytes) {
    Arg a(nullptr);
    a.kind_ = Kind::kBlob;
    a.data_ = bytes;
    return a;
  }

  Kind kind() const { return kind_; }
  // The integer, or 0 and 1 for a boolean.
  int64_t integer() const { return int_; }
  std::string_view data() const { return data_; }

 private:
  Kind kind_;
  int64_t int_ = 0;
  std::string_view data_;
};

using Args = std::span<const Arg>;

// What a statement run with Exec did.
struct ExecResult {
  int64_t rows_affected = 0;   // rows changed by the last statement
  int64_t last_insert_id = 0;  // SQLite's rowid of the last insert; 0 where there is none
};

// Where Scan puts one column. Supported: int64_t, int, uint8_t, uint16_t,
// bool, std::string, std::optional<std::string> (NULL gives nullopt; an
// empty byte string an empty, present one) and std::optional<int64_t>.
using Dest = std::variant<int64_t*, int*, uint8_t*, uint16_t*, bool*, std::string*, std::optional<std::string>*,
                          std::optional<int64_t>*>;

// A driver's rows of one query.
class Cursor {
 public:
  virtual ~Cursor() = default;
  // Moves to the next row; false when the rows are used up or reading
  // failed (Err tells them apart). At the end the cursor is closed.
  virtual bool Next() = 0;
  virtual const base::Error& Err() const = 0;
  // Reads the current row's columns, from the left, into dest: as many as
  // the row has. A value that does not fit its destination (NULL into a
  // number, 300 into a uint8_t) is an error, in the texts every driver
  // shares ("sql: Scan error on column index 1, name \"Port\": ...").
  virtual base::Error Scan(std::span<const Dest> dest) = 0;
  // Lets go of what the rows hold (a statement, a connection, a result).
  virtual void Close() = 0;
};

// The rows of a query. A driver's cursor may hold its connection until it
// is closed, which happens at the end of the rows, on an error, on Close
// and when the rows are destroyed. Rows of a transaction must be closed
// before the transaction ends.
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::unique_ptr<Cursor> cursor) : cursor_(std::move(cursor)) {}
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&& other) noexcept {
    if (this != &other) {
      Close();
      cursor_ = std::move(other.cursor_);
    }
    return *this;
  }
  ~Rows() { Close(); }

  bool Next() { return cursor_ && cursor_->Next(); }
  // The error that ended the rows early, or none.
  const base::Error& Err() const;

  template <typename... T>
  base::Result<void> Scan(T&... dest) {
    const Dest d[] = {Dest(&dest)...};
    base::Error e = scan(std::span<const Dest>(d, sizeof...(T)));
    if (e) return base::Fail(e);
    return {};
  }

  void Close() {
    if (cursor_) cursor_->Close();
  }

 private:
  base::Error scan(std::span<const Dest> dest);

  std::unique_ptr<Cursor> cursor_;
};

// The result of QueryRow: the first row, read by Scan, which also closes
// the rows.
class Row {
 public:
  explicit Row(base::Result<Rows> rows);

  // Reads the first row into dest; ErrNoRows when there is none, or the
  // error of the query.
  template <typename... T>
  base::Result<void> Scan(T&... dest) {
    if (err_) return base::Fail(err_);
    if (!rows_.Next()) {
      base::Error e = rows_.Err();
      rows_.Close();
      return base::Fail(e ? e : ErrNoRows);
    }
    auto r = rows_.Scan(dest...);
    rows_.Close();
    return r;
  }

 private:
  base::Error err_;
  Rows rows_;
};

// The three operations every statement goes through.
class TX {
 public:
  virtual ~TX() = default;

  // Runs sql; a statement without arguments may be several, run in order.
  base::Result<ExecResult> Exec(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return exec(sql, Args(args.begin(), args.size()));
  }
  base::Result<ExecResult> Exec(std::string_view sql, Args args) { return exec(sql, args); }

  // Runs a query and gives its rows.
  base::Result<Rows> Query(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return query(sql, Args(args.begin(), args.size()));
  }
  base::Result<Rows> Query(std::string_view sql, Args args) { return query(sql, args); }

  // Runs a query for its first row.
  Row QueryRow(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return Row(query(sql, Args(args.begin(), args.size())));
  }
  Row QueryRow(std::string_view sql, Args args) { return Row(query(sql, args)); }

 protected:
  virtual base::Result<ExecResult> exec(std::string_view sql, Args args) = 0;
  virtual base::Result<Rows> query(std::string_view sql, Args args) = 0;
};

}  // namespace sqlcore
