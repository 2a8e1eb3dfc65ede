// The statement interface shared by the database handle and a transaction.
//
// TX runs one statement text with positional arguments, bound to its "?"
// (or "$1") marks from the left. DB (db.h) and Tx implement it, so code that
// takes a TX works on the handle (each statement in its own implicit
// transaction) and inside a transaction alike.
//
//   auto res = tx.Exec("UPDATE peers SET Name=? WHERE NetworkID=?", {name, networkID});
//   int64_t n = 0;
//   auto ok = tx.QueryRow("SELECT count(*) FROM peers", {}).Scan(n);
//   auto rows = tx.Query("SELECT Name FROM peers", {});
//   while (rows->Next()) { std::string s; rows->Scan(s); ... }
//   if (rows->Err()) ...
//
// SQLite's messages pass through unchanged as the error texts
// ("UNIQUE constraint failed: networks.Name"). All calls block: never run
// them on an I/O thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

struct sqlite3_stmt;
struct sqlite3_mutex;
struct sqlite3_value;

namespace sqliteutil {

// "sql: no rows in result set": QueryRow found no row, or an update or
// delete touched none. One value, compared by identity.
extern const base::Error ErrNoRows;
// "sql: transaction has already been committed or rolled back"
extern const base::Error ErrTxDone;

// One argument of a statement: NULL, an integer (bool as 0 or 1), a text or
// a byte string. Texts and bytes are views: the caller keeps them alive for
// the call. A byte string is a BLOB even when empty (a zero-length BLOB, not
// NULL); an absent optional byte string is NULL.
class Arg {
 public:
  enum class Kind { kNull, kInt, kText, kBlob };

  Arg(std::nullptr_t) : kind_(Kind::kNull) {}
  Arg(std::nullopt_t) : kind_(Kind::kNull) {}
  template <std::integral I>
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
  int64_t rows_affected = 0;  // rows changed by the last statement
  int64_t last_insert_id = 0;
};

namespace detail {
class Conn;
class Pool;
}  // namespace detail

// A cursor over the rows of a query. It holds its connection until it is
// closed, which happens at the end of the rows, on an error, on Close and
// when it is destroyed. Rows of a transaction must be closed before the
// transaction ends.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  ~Rows() { Close(); }

  // Moves to the next row. False when the rows are used up or stepping
  // failed; Err tells the two apart.
  bool Next();
  // The error that ended the rows early, or none.
  const base::Error& Err() const { return err_; }

  // Reads the current row's columns, from the left, into dest. Supported:
  // int64_t, int, uint8_t, uint16_t, bool, std::string, and
  // std::optional<std::string> for byte strings (NULL gives nullopt; an
  // empty BLOB gives an empty, present string). A value that does not fit
  // the destination (NULL into a number, 300 into a uint8_t) is an error.
  template <typename... T>
  base::Result<void> Scan(T&... dest) {
    if (base::Error e = checkScan(sizeof...(T)); e) return base::Fail(e);
    RowLock lock(*this);
    int i = 0;
    base::Error err;
    ((err ? void() : void(err = column(i++, dest))), ...);
    if (err) return base::Fail(err);
    return {};
  }

  // Releases the statement and, unless it belongs to a transaction, the
  // connection. Further Next calls return false.
  void Close();

 private:
  friend class detail::Conn;
  Rows(detail::Conn* conn, sqlite3_stmt* st, bool one_off, detail::Pool* pool)
      : conn_(conn), st_(st), one_off_(one_off), pool_(pool) {}

  // Holds the connection's mutex while a row is read, so that the columns
  // are read as values without a lock of their own each (every column call
  // of a serialized connection takes it otherwise, three times a column).
  class RowLock {
   public:
    explicit RowLock(const Rows& rows);
    ~RowLock();
    RowLock(const RowLock&) = delete;
    RowLock& operator=(const RowLock&) = delete;

   private:
    sqlite3_mutex* mu_;
  };

  base::Error checkScan(size_t n) const;
  base::Error column(int i, int64_t& v);
  base::Error column(int i, int& v);
  base::Error column(int i, uint8_t& v);
  base::Error column(int i, uint16_t& v);
  base::Error column(int i, bool& v);
  base::Error column(int i, std::string& v);
  base::Error column(int i, std::optional<std::string>& v);
  base::Error columnInt(int i, int64_t min, int64_t max, std::string_view type, int64_t& out);
  base::Error columnText(int i, sqlite3_value* v, int type, std::string& out);
  base::Error scanError(int i, std::string_view what) const;

  detail::Conn* conn_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  bool one_off_ = false;          // not from the statement cache: finalize on close
  detail::Pool* pool_ = nullptr;  // where the connection goes back, if it is ours
  bool on_row_ = false;
  base::Error err_;
};

// The result of QueryRow: the first row, read by Scan, which also releases
// the connection.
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

  // Runs sql, which may hold several statements; the arguments are taken by
  // the statements in order.
  base::Result<ExecResult> Exec(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return exec(sql, Args(args.begin(), args.size()));
  }
  base::Result<ExecResult> Exec(std::string_view sql, Args args) { return exec(sql, args); }

  // Runs a query and gives the cursor over its rows.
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

class DB;

// How a transaction begins: "BEGIN" or "BEGIN IMMEDIATE" (see DB::Begin).
enum class TxKind { kDeferred, kImmediate };

// Runs fn inside one transaction of db: "BEGIN", then fn, then "COMMIT", or
// "ROLLBACK" when fn fails. A failed BEGIN is returned without calling fn; a
// failed COMMIT is rolled back and its error returned. The outcome of a
// rollback is never reported.
base::Result<void> WithTx(DB& db, const std::function<base::Result<void>(TX&)>& fn,
                          TxKind kind = TxKind::kDeferred);

}  // namespace sqliteutil
