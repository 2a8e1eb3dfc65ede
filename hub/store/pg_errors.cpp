/*
 * Maps a pgutil error to SQLite's wording by a chain of tests, the first match deciding. What
 * matches is wrapped, so callers can still find the original in the chain, and the rest is
 * returned as it came. Column names pass through spelled on the way, to get their capitals back.
 */
#include "hub/store/pg_errors.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "lib/pgutil/errors.h"

namespace hub::store {
namespace {

// The columns as the records spell them (PostgreSQL reports them folded
// to lower case).
constexpr std::array<std::string_view, 20> kColumns = {
    "ConfigID",  "Password", "SessionID", "CSRF",       "SignedIn", "CreatedAt", "LastSeenAt",
    "NetworkID", "Name",     "Network",   "PeerIP",     "Version",  "APIKey",    "PublicIP",
    "Port",      "Relay",    "PubKey",    "PubSignKey", "KeyID",    "IssuedAt",
};

// Setting bit 0x20 folds ASCII letters to lower case, which is enough as the names in kColumns
// hold letters only: "peerip" gives "PeerIP". A column not in the list comes back as reported, so
// a new one belongs in kColumns.
std::string spelled(std::string_view column) {
  for (std::string_view c : kColumns) {
    if (c.size() != column.size()) continue;
    bool same = true;
    for (size_t i = 0; i < c.size() && same; i++) same = (c[i] | 0x20) == (column[i] | 0x20);
    if (same) return std::string(c);
  }
  return std::string(column);
}

}  // namespace

base::Error TranslatePgError(const base::Error& err) {
  if (!err) return err;
  // Tested first, so an error that also counts as retryable still reads as unavailable.
  if (base::Is(err, pgutil::ErrUnavailable)) return base::Wrap("database unavailable", err);
  if (base::Is(err, pgutil::ErrBusy) || pgutil::Retryable(err)) return base::Wrap("database is locked", err);
  const pgutil::ServerError* e = pgutil::AsServerError(err);
  if (e == nullptr) return err;
  if (e->sqlstate == pgutil::sqlstate::kUniqueViolation && !e->constraint.empty()) {
    return base::Wrap("UNIQUE constraint failed: " + e->constraint, err);
  }
  // Without both names the message could not be built, so such an error falls through unchanged.
  if (e->sqlstate == pgutil::sqlstate::kNotNullViolation && !e->table.empty() && !e->column.empty()) {
    return base::Wrap(fmt::format("NOT NULL constraint failed: {}.{}", e->table, spelled(e->column)), err);
  }
  if (e->sqlstate == pgutil::sqlstate::kLockNotAvailable || e->sqlstate == pgutil::sqlstate::kQueryCanceled) {
    return base::Wrap("database is locked", err);
  }
  return err;
}

}  // namespace hub::store
