/*
 * Reads the server's report out of an error: SqlState and Retryable both go through AsServerError,
 * so an error that carries no report has an empty code and is never retryable.
 */
#include "lib/pgutil/errors.h"

namespace pgutil {

const base::Error ErrUnavailable = base::Error::New("database unavailable");
const base::Error ErrBusy = base::Error::New("database busy");

const ServerError* AsServerError(const base::Error& err) { return base::DetailOf<ServerError>(err); }

std::string_view SqlState(const base::Error& err) {
  const ServerError* e = AsServerError(err);
  return e ? std::string_view(e->sqlstate) : std::string_view();
}

bool Retryable(const base::Error& err) {
  auto code = SqlState(err);
  return code == sqlstate::kSerializationFailure || code == sqlstate::kDeadlockDetected;
}

}  // namespace pgutil
