// Errors of PostgreSQL access, as values.
//
// Every error of this library is a base::Error. One that the server
// reported carries its report as a ServerError detail (base::DetailOf):
// the SQLSTATE, the message, and the table, column and constraint it
// names, so that a caller can tell a duplicate key (23505) on one
// constraint from another and say so in its own words:
//
//   auto r = db->Exec("INSERT INTO networks(Name) VALUES($1)", {name});
//   if (!r && pgutil::SqlState(r.error()) == pgutil::sqlstate::kUniqueViolation) {
//     const pgutil::ServerError* e = pgutil::AsServerError(r.error());   // e->constraint
//   }
//
// The error's text is the server's message ("duplicate key value violates
// unique constraint \"networks_name_key\""), or libpq's on one line for a
// failure on the client's side.
//
// Two causes sort out what a caller can do about a failure
// (base::Is(err, ...)):
// - ErrUnavailable: no answer can be had from the database now. The
//   connection could not be made, was lost, or the server did not answer
//   within its deadline; or the server is shutting down, starting, or no
//   longer the one that takes writes. Worth trying again later, on another
//   connection (the pool drops the broken one).
// - ErrBusy: the database is there but did not take the work in time (no
//   connection of the pool came free, a lock or statement timeout).
#pragma once

#include <string>
#include <string_view>

#include "lib/sqlcore/tx.h"
#include "platform/base/error.h"

namespace pgutil {

// "sql: no rows in result set" and "sql: transaction has already been
// committed or rolled back": the values every driver shares.
using sqlcore::ErrNoRows;
using sqlcore::ErrTxDone;
// "database unavailable"
extern const base::Error ErrUnavailable;
// "database busy"
extern const base::Error ErrBusy;

// The fields of the server's error report (empty when it gave none).
struct ServerError {
  std::string sqlstate;  // five characters: "23505"
  std::string severity;  // "ERROR", "FATAL"
  std::string message;   // the primary message
  std::string detail;
  std::string hint;
  std::string schema;
  std::string table;
  std::string column;
  std::string constraint;
};

// The report that err, or an error of its chain of causes, carries; null
// when the error did not come from the server.
const ServerError* AsServerError(const base::Error& err);
// Its SQLSTATE; empty when the error did not come from the server.
std::string_view SqlState(const base::Error& err);

// Whether a transaction that failed with err may succeed when run again
// from its start: the server gave it up for a serialization failure or a
// deadlock.
bool Retryable(const base::Error& err);

// The SQLSTATE codes that callers of this library act on.
namespace sqlstate {
inline constexpr std::string_view kNotNullViolation = "23502";
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kReadOnlyTransaction = "25006";
inline constexpr std::string_view kSerializationFailure = "40001";
inline constexpr std::string_view kDeadlockDetected = "40P01";
inline constexpr std::string_view kLockNotAvailable = "55P03";
inline constexpr std::string_view kQueryCanceled = "57014";
inline constexpr std::string_view kAdminShutdown = "57P01";
}  // namespace sqlstate

}  // namespace pgutil
