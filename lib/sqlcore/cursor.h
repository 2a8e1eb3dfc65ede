// What every driver's cursor shares: Scan over the destinations, the
// narrowing of integers with its range checks, NULL into an optional, and
// the texts of the errors. A driver reads the column kinds it stores.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/sqlcore/tx.h"

namespace sqlcore {

class ColumnCursor : public Cursor {
 public:
  base::Error Scan(std::span<const Dest> dest) override;

 protected:
  // Whether there is a current row with n columns; the error otherwise.
  virtual base::Error checkRow(size_t n) const = 0;
  virtual std::string_view columnName(int i) const = 0;
  virtual bool isNull(int i) const = 0;
  // The integer of column i (not NULL) if it lies in [min, max]; type
  // names the destination in the error.
  virtual base::Error columnInt(int i, int64_t min, int64_t max, std::string_view type, int64_t& out) = 0;
  virtual base::Error columnBool(int i, bool& out) = 0;
  // The text or bytes of column i (not NULL).
  virtual base::Error columnBytes(int i, std::string& out) = 0;

  // "sql: Scan error on column index 1, name \"Port\": " + what.
  base::Error scanError(int i, std::string_view what) const;

 private:
  base::Error column(int i, int64_t& v);
  base::Error column(int i, int& v);
  base::Error column(int i, uint8_t& v);
  base::Error column(int i, uint16_t& v);
  base::Error column(int i, bool& v);
  base::Error column(int i, std::string& v);
  base::Error column(int i, std::optional<std::string>& v);
  base::Error column(int i, std::optional<int64_t>& v);
  template <typename Int>
  base::Error narrow(int i, std::string_view type, Int& v);
};

}  // namespace sqlcore
