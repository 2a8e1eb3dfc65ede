/*
 * Defines the shared error values and the untemplated parts of Rows and Row.
 */
#include "lib/sqlcore/tx.h"

namespace sqlcore {

const base::Error ErrNoRows = base::Error::New("sql: no rows in result set");
const base::Error ErrTxDone = base::Error::New("sql: transaction has already been committed or rolled back");

namespace {
// Err returns a reference, so Rows without a cursor need an empty error that outlives the call.
const base::Error kNone;
const base::Error kNoNext = base::Error::New("sql: Scan called without calling Next");
}  // namespace

const base::Error& Rows::Err() const { return cursor_ ? cursor_->Err() : kNone; }

base::Error Rows::scan(std::span<const Dest> dest) {
  if (!cursor_) return kNoNext;
  return cursor_->Scan(dest);
}

// A failed query is kept until Scan reports it.
Row::Row(base::Result<Rows> rows) {
  if (rows) {
    rows_ = std::move(*rows);
  } else {
    err_ = rows.error();
  }
}

}  // namespace sqlcore
