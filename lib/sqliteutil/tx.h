// The statement interface of SQLite connections: sqlcore's (see
// lib/sqlcore/tx.h), with the handle (db.h) and its transactions
// implementing TX, so code that takes a TX works on the handle (each
// statement in its own implicit transaction) and inside a transaction
// alike. Arguments bind to "?" or "$1" marks from the left; a boolean binds
// as 0 or 1.
//
// SQLite's messages pass through unchanged as the error texts
// ("UNIQUE constraint failed: networks.Name"). All calls block: never run
// them on an I/O thread.
#pragma once

#include <functional>

#include "lib/sqlcore/tx.h"

namespace sqliteutil {

using sqlcore::Arg;
using sqlcore::Args;
using sqlcore::ErrNoRows;
using sqlcore::ErrTxDone;
using sqlcore::ExecResult;
using sqlcore::Row;
using sqlcore::Rows;
using sqlcore::TX;

class DB;

// How a transaction begins: "BEGIN" or "BEGIN IMMEDIATE" (see DB::Begin).
enum class TxKind { kDeferred, kImmediate };

// Runs fn inside one transaction of db: "BEGIN", then fn, then "COMMIT", or
// "ROLLBACK" when fn fails. A failed BEGIN is returned without calling fn; a
// failed COMMIT is rolled back and its error returned. The outcome of a
// rollback is never reported.
base::Result<void> WithTx(DB& db, const std::function<base::Result<void>(TX&)>& fn, TxKind kind = TxKind::kDeferred);

}  // namespace sqliteutil
