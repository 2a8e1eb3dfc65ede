// The statement interface shared by the database handle and a transaction.
//
// TX runs one statement text with positional arguments bound to its $1,
// $2, ... marks. DB (db.h) and Tx implement it, so code that takes a TX
// works on the handle (each statement in a transaction of its own) and
// inside a transaction alike:
//
//   auto res = tx.Exec("UPDATE peers SET Name=$1 WHERE NetworkID=$2", {name, networkID});
//   int64_t n = 0;
//   auto ok = tx.QueryRow("SELECT count(*) FROM peers").Scan(n);
//   auto rows = tx.Query("SELECT Name FROM peers");
//   while (rows->Next()) { std::string s; rows->Scan(s); ... }
//
// A statement with arguments, and every Query, is prepared once per
// connection (the text and the kinds of its arguments name it) and then
// run with typed binary arguments and binary results; an Exec without
// arguments is sent as a simple query, which may hold several statements
// (a migration script). Results are read whole before the call returns,
// so a cursor holds no connection.
//
// All calls block: never run them on an I/O thread. None waits without
// bound (see DB's Options for the deadlines).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/pgutil/errors.h"

struct pg_result;

namespace pgutil {

// One argument of a statement: NULL, a 64-bit integer (int8), a boolean, a
// text or a byte string (bytea). Texts and bytes are views: the caller
// keeps them alive for the call. A byte string is bytea even when empty;
// an absent optional byte string is NULL (of the type the statement
// implies). Integers compare with and are stored into columns of every
// integer type (range-checked by the server); a function that takes an
// integer wants a cast ($1::int).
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
  int64_t rows_affected = 0;  // rows inserted, updated, deleted or selected by the last statement
};

namespace detail {
// A whole result of the server, freed when the last holder lets go.
using Result = std::shared_ptr<pg_result>;
}  // namespace detail

// The rows of a query, read whole. Supported destinations of Scan, from
// these column types (anything else is an error):
//   int64_t, int, uint8_t, uint16_t   smallint, integer, bigint (range-checked)
//   bool                              boolean, or an integer (non-zero is true)
//   std::string                       text, varchar, name, char, bytea
//   std::optional<std::string>        the same, NULL giving nullopt
//   std::optional<int64_t>            an integer, NULL giving nullopt
// NULL into any other destination is an error, as is 300 into a uint8_t.
class Rows {
 public:
  Rows() = default;
  explicit Rows(detail::Result result);

  // Moves to the next row; false when the rows are used up.
  bool Next();
  // Always "no error" (the whole result arrived before the rows were made);
  // kept so that a loop reads as it does over any cursor.
  const base::Error& Err() const { return err_; }
  // How many rows there are in all.
  int Count() const { return count_; }

  // Reads the current row's columns, from the left, into dest.
  template <typename... T>
  base::Result<void> Scan(T&... dest) {
    if (base::Error e = checkScan(sizeof...(T)); e) return base::Fail(e);
    int i = 0;
    base::Error err;
    ((err ? void() : void(err = column(i++, dest))), ...);
    if (err) return base::Fail(err);
    return {};
  }

  // Lets the result go; Next gives false from then on.
  void Close();

 private:
  base::Error checkScan(size_t n) const;
  base::Error column(int i, int64_t& v);
  base::Error column(int i, int& v);
  base::Error column(int i, uint8_t& v);
  base::Error column(int i, uint16_t& v);
  base::Error column(int i, bool& v);
  base::Error column(int i, std::string& v);
  base::Error column(int i, std::optional<std::string>& v);
  base::Error column(int i, std::optional<int64_t>& v);
  base::Error columnInt(int i, int64_t min, int64_t max, std::string_view type, int64_t& out);
  base::Error scanError(int i, std::string_view what) const;
  std::string_view typeName(int i) const;

  detail::Result result_;
  int count_ = 0;
  int row_ = -1;
  base::Error err_;
};

// The result of QueryRow: the first row, read by Scan.
class Row {
 public:
  explicit Row(base::Result<Rows> rows);

  // Reads the first row into dest; ErrNoRows when there is none, or the
  // error of the query.
  template <typename... T>
  base::Result<void> Scan(T&... dest) {
    if (err_) return base::Fail(err_);
    if (!rows_.Next()) return base::Fail(ErrNoRows);
    return rows_.Scan(dest...);
  }

 private:
  base::Error err_;
  Rows rows_;
};

// The three operations every statement goes through.
class TX {
 public:
  virtual ~TX() = default;

  base::Result<ExecResult> Exec(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return exec(sql, Args(args.begin(), args.size()));
  }
  base::Result<ExecResult> Exec(std::string_view sql, Args args) { return exec(sql, args); }

  base::Result<Rows> Query(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return query(sql, Args(args.begin(), args.size()));
  }
  base::Result<Rows> Query(std::string_view sql, Args args) { return query(sql, args); }

  Row QueryRow(std::string_view sql, std::initializer_list<Arg> args = {}) {
    return Row(query(sql, Args(args.begin(), args.size())));
  }
  Row QueryRow(std::string_view sql, Args args) { return Row(query(sql, args)); }

 protected:
  virtual base::Result<ExecResult> exec(std::string_view sql, Args args) = 0;
  virtual base::Result<Rows> query(std::string_view sql, Args args) = 0;
};

// The isolation of a transaction: what its reads may see of others' commits.
enum class Isolation {
  kReadCommitted,   // each statement sees what was committed when it began
  kRepeatableRead,  // every statement sees what was committed when the first began
  kSerializable,    // as if the transactions ran one after the other; a
                    // commit that would break that fails with 40001
};

struct TxOptions {
  Isolation isolation = Isolation::kReadCommitted;
  bool read_only = false;
  // The statement timeout of this transaction's statements (SET LOCAL),
  // and so their deadline; unset: the handle's.
  std::optional<std::chrono::milliseconds> statement_timeout{};
  // How often WithTx runs the function at most, when the server gives the
  // transaction up for a serialization failure or a deadlock.
  int max_attempts = 10;
};

class DB;

// Runs fn inside one transaction of db: BEGIN with the options, fn, COMMIT;
// ROLLBACK when fn fails. When the transaction fails with a serialization
// failure or a deadlock (40001, 40P01: in fn's statements or at COMMIT),
// it is rolled back and fn runs again in a new one, after a short random
// pause, up to max_attempts times in all; so fn must leave nothing behind
// but its statements (or redo it). A transaction whose connection is lost
// before COMMIT is sent, which therefore committed nothing, runs once more
// on a new connection. A lost connection during COMMIT is not retried:
// whether the commit happened is unknown, and the error says so.
base::Result<void> WithTx(DB& db, const TxOptions& options, const std::function<base::Result<void>(TX&)>& fn);
inline base::Result<void> WithTx(DB& db, const std::function<base::Result<void>(TX&)>& fn) {
  return WithTx(db, TxOptions{}, fn);
}

}  // namespace pgutil
