// The statement interface of PostgreSQL connections: sqlcore's (see
// lib/sqlcore/tx.h), with the handle (db.h) and its transactions
// implementing TX, so code that takes a TX works on the handle (each
// statement in a transaction of its own) and inside a transaction alike.
// Arguments bind to $1, $2, ... marks. Integers compare with and are
// stored into columns of every integer type (range-checked by the
// server); a function that takes an integer wants a cast ($1::int).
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
#include "lib/sqlcore/tx.h"

struct pg_result;

namespace pgutil {

using sqlcore::Arg;
using sqlcore::Args;
using sqlcore::ExecResult;
using sqlcore::Row;
using sqlcore::Rows;
using sqlcore::TX;

namespace detail {
// A whole result of the server, freed when the last holder lets go.
using Result = std::shared_ptr<pg_result>;
// The rows of a result. Supported destinations of Scan, from these column
// types (anything else is an error):
//   int64_t, int, uint8_t, uint16_t   smallint, integer, bigint (range-checked)
//   bool                              boolean, or an integer (non-zero is true)
//   std::string                       text, varchar, name, char, bytea
//   std::optional<std::string>        the same, NULL giving nullopt
//   std::optional<int64_t>            an integer, NULL giving nullopt
// NULL into any other destination is an error, as is 300 into a uint8_t.
Rows RowsOf(Result result);
}  // namespace detail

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
