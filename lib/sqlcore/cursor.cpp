/*
 * Turns the current row of a driver's cursor into C++ variables. Scan visits each destination
 * pointer, whose type picks a column overload; the overload deals with NULL itself and only then
 * asks the driver's virtual reader for the value, so those readers meet non-NULL columns only.
 */
#include "lib/sqlcore/cursor.h"

#include <limits>
#include <variant>

#include <fmt/format.h>

#include "platform/base/strings.h"

namespace sqlcore {

// Columns are written as they are read, so when one fails, the destinations to its left already
// hold the new row's values and those to its right are untouched.
base::Error ColumnCursor::Scan(std::span<const Dest> dest) {
  if (base::Error e = checkRow(dest.size()); e) return e;
  base::Error err;
  for (size_t i = 0; i < dest.size() && !err; i++) {
    err = std::visit([&](auto* d) { return column(static_cast<int>(i), *d); }, dest[i]);
  }
  return err;
}

base::Error ColumnCursor::scanError(int i, std::string_view what) const {
  return base::Error::New(
      fmt::format("sql: Scan error on column index {}, name {}: {}", i, base::Quote(columnName(i)), what));
}

// The driver gets Int's limits as the bounds, so the cast cannot lose bits: for uint8_t they are 0
// and 255, and 300 is an error that leaves v alone.
template <typename Int>
base::Error ColumnCursor::narrow(int i, std::string_view type, Int& v) {
  if (isNull(i)) return scanError(i, fmt::format("converting NULL to {} is unsupported", type));
  int64_t x = 0;
  auto e = columnInt(i, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max(), type, x);
  if (!e) v = static_cast<Int>(x);
  return e;
}

base::Error ColumnCursor::column(int i, int64_t& v) { return narrow(i, "int64", v); }
base::Error ColumnCursor::column(int i, int& v) { return narrow(i, "int", v); }
base::Error ColumnCursor::column(int i, uint8_t& v) { return narrow(i, "uint8", v); }
base::Error ColumnCursor::column(int i, uint16_t& v) { return narrow(i, "uint16", v); }

base::Error ColumnCursor::column(int i, bool& v) {
  if (isNull(i)) return scanError(i, "converting NULL to bool is unsupported");
  return columnBool(i, v);
}

base::Error ColumnCursor::column(int i, std::string& v) {
  if (isNull(i)) return scanError(i, "converting NULL to string is unsupported");
  return columnBytes(i, v);
}

base::Error ColumnCursor::column(int i, std::optional<std::string>& v) {
  if (isNull(i)) {
    v.reset();
    return {};
  }
  if (!v) v.emplace();
  return columnBytes(i, *v);
}

base::Error ColumnCursor::column(int i, std::optional<int64_t>& v) {
  if (isNull(i)) {
    v.reset();
    return {};
  }
  // Goes through a local so that v keeps its old value when the read fails.
  int64_t x = 0;
  auto e = column(i, x);
  if (!e) v = x;
  return e;
}

}  // namespace sqlcore
