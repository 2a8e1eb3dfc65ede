/*
 * Turns a finished libpq result into rows that Scan can read. RowsOf hands the result to a
 * ResultCursor, which owns it; Next moves row_ through it, checkRow vets the row and the number of
 * destinations, and the column methods convert one field by the column's type and format, text or
 * binary. Those methods use result_ and row_ unchecked, so they need a current row. Closing, or
 * running past the last row, frees the result.
 */
#include <libpq-fe.h>

#include <charconv>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "lib/pgutil/tx.h"
#include "lib/sqlcore/cursor.h"
#include "platform/base/strings.h"

namespace pgutil {
namespace {

// The type OIDs that Scan reads (fixed in every PostgreSQL release).
enum : Oid {
  kBool = 16,
  kBytea = 17,
  kChar = 18,
  kName = 19,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kText = 25,
  kUnknown = 705,
  kBpchar = 1042,
  kVarchar = 1043,
};

bool isInteger(Oid t) { return t == kInt2 || t == kInt4 || t == kInt8; }
bool isText(Oid t) { return t == kText || t == kVarchar || t == kBpchar || t == kName || t == kChar || t == kUnknown; }

// A big-endian signed integer of n bytes.
int64_t bigEndian(const char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | static_cast<unsigned char>(p[i]);
  // Sign-extend from n bytes.
  int shift = 64 - 8 * n;
  // The bytes FF FE with n = 2 give v = 0xFFFE and shift = 48; moved up and back down, that is -2.
  // Eight bytes fill the value, so there is nothing to extend.
  return shift == 0 ? static_cast<int64_t>(v) : static_cast<int64_t>(v << shift) >> shift;
}

// A whole result, read row by row.
class ResultCursor final : public sqlcore::ColumnCursor {
 public:
  explicit ResultCursor(detail::Result result)
      : result_(std::move(result)), count_(result_ ? PQntuples(result_.get()) : 0) {}

  bool Next() override {
    // With two rows, row_ goes from -1 to 0 and 1, and the third call closes. A null or empty
    // result closes on the first call.
    if (!result_ || row_ + 1 >= count_) {
      Close();
      return false;
    }
    row_++;
    return true;
  }
  // Always "no error": the whole result arrived before the rows were made.
  const base::Error& Err() const override { return err_; }
  // May be called again. The string views that columnName gave out point into the result and end
  // with it.
  void Close() override {
    result_.reset();
    row_ = count_;
  }

 private:
  base::Error checkRow(size_t n) const override;
  std::string_view columnName(int i) const override {
    const char* name = PQfname(result_.get(), i);
    return name ? name : "";
  }
  // libpq hands out NULL as an empty value, so this has to be asked first: columnBytes would read
  // it as an empty string, and columnInt would fail on it.
  bool isNull(int i) const override { return PQgetisnull(result_.get(), row_, i) != 0; }
  base::Error columnInt(int i, int64_t min, int64_t max, std::string_view type, int64_t& out) override;
  base::Error columnBool(int i, bool& v) override;
  base::Error columnBytes(int i, std::string& v) override;
  std::string_view typeName(int i) const;

  detail::Result result_;
  int count_ = 0;
  int row_ = -1;
  base::Error err_;
};

base::Error ResultCursor::checkRow(size_t n) const {
  if (!result_ || row_ < 0 || row_ >= count_) return base::Error::New("sql: Scan called without calling Next");
  auto have = static_cast<size_t>(PQnfields(result_.get()));
  if (n != have) {
    return base::Error::New(fmt::format("sql: expected {} destination arguments in Scan, not {}", have, n));
  }
  return {};
}

std::string_view ResultCursor::typeName(int i) const {
  switch (PQftype(result_.get(), i)) {
    case kBool:
      return "boolean";
    case kBytea:
      return "bytea";
    case kInt2:
      return "smallint";
    case kInt4:
      return "integer";
    case kInt8:
      return "bigint";
    case kText:
    case kVarchar:
    case kBpchar:
    case kName:
    case kChar:
    case kUnknown:
      return "text";
    default:
      return "a column of an unsupported type";
  }
}

// Writes out only on success; on an error the caller's value stays as it was.
base::Error ResultCursor::columnInt(int i, int64_t min, int64_t max, std::string_view type, int64_t& out) {
  PGresult* r = result_.get();
  Oid t = PQftype(r, i);
  if (!isInteger(t)) return scanError(i, fmt::format("converting {} to {} is unsupported", typeName(i), type));
  const char* p = PQgetvalue(r, row_, i);
  int n = PQgetlength(r, row_, i);
  int64_t v = 0;
  if (PQfformat(r, i) == 1) {
    if (n != 2 && n != 4 && n != 8) return scanError(i, fmt::format("an integer of {} bytes", n));
    v = bigEndian(p, n);
  } else {
    auto [end, ec] = std::from_chars(p, p + n, v);
    // The whole field must be used up: "12x" stops at the x and is refused, and so is an empty
    // field.
    if (ec != std::errc() || end != p + n)
      return scanError(i,
                       fmt::format("converting {} to {}: invalid syntax", base::Quote(std::string_view(p, n)), type));
  }
  // A value that does not fit is refused, not cut: 300 for a range of 0 to 255 is an error and
  // does not become 44.
  if (v < min || v > max) return scanError(i, fmt::format("converting {} to {}: value out of range", v, type));
  out = v;
  return {};
}

base::Error ResultCursor::columnBool(int i, bool& v) {
  PGresult* r = result_.get();
  if (PQftype(r, i) == kBool) {
    const char* p = PQgetvalue(r, row_, i);
    v = PQfformat(r, i) == 1 ? p[0] != 0 : p[0] == 't';
    return {};
  }
  // An integer column reads as a bool too, true for anything but 0. The range passed is that of
  // int64_t, so the range check cannot fail here.
  int64_t x = 0;
  auto e = columnInt(i, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "bool", x);
  if (!e) v = x != 0;
  return e;
}

base::Error ResultCursor::columnBytes(int i, std::string& v) {
  PGresult* r = result_.get();
  Oid t = PQftype(r, i);
  if (!isText(t) && t != kBytea)
    return scanError(i, fmt::format("converting {} to string is unsupported", typeName(i)));
  // The text form of a bytea is an encoding of its bytes (hex or escapes); passed on as it is, it
  // would be taken for the bytes themselves.
  if (t == kBytea && PQfformat(r, i) != 1) return scanError(i, "bytea read as text");
  // Copied by length, so zero bytes inside the value are kept and v outlives the result.
  v.assign(PQgetvalue(r, row_, i), static_cast<size_t>(PQgetlength(r, row_, i)));
  return {};
}

}  // namespace

namespace detail {
Rows RowsOf(Result result) { return Rows(std::make_unique<ResultCursor>(std::move(result))); }
}  // namespace detail

}  // namespace pgutil
