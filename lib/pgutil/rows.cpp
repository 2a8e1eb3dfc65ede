#include <libpq-fe.h>

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "lib/pgutil/tx.h"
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
bool isText(Oid t) {
  return t == kText || t == kVarchar || t == kBpchar || t == kName || t == kChar || t == kUnknown;
}

// A big-endian signed integer of n bytes.
int64_t bigEndian(const char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | static_cast<unsigned char>(p[i]);
  // Sign-extend from n bytes.
  int shift = 64 - 8 * n;
  return shift == 0 ? static_cast<int64_t>(v) : static_cast<int64_t>(v << shift) >> shift;
}

}  // namespace

Rows::Rows(detail::Result result) : result_(std::move(result)), count_(result_ ? PQntuples(result_.get()) : 0) {}

bool Rows::Next() {
  if (!result_ || row_ + 1 >= count_) {
    Close();
    return false;
  }
  row_++;
  return true;
}

void Rows::Close() {
  result_.reset();
  row_ = count_;
}

base::Error Rows::checkScan(size_t n) const {
  if (!result_ || row_ < 0 || row_ >= count_) return base::Error::New("sql: Scan called without calling Next");
  auto have = static_cast<size_t>(PQnfields(result_.get()));
  if (n != have) {
    return base::Error::New(fmt::format("sql: expected {} destination arguments in Scan, not {}", have, n));
  }
  return {};
}

base::Error Rows::scanError(int i, std::string_view what) const {
  const char* name = PQfname(result_.get(), i);
  return base::Error::New(
      fmt::format("sql: Scan error on column index {}, name {}: {}", i, base::Quote(name ? name : ""), what));
}

std::string_view Rows::typeName(int i) const {
  switch (PQftype(result_.get(), i)) {
    case kBool: return "boolean";
    case kBytea: return "bytea";
    case kInt2: return "smallint";
    case kInt4: return "integer";
    case kInt8: return "bigint";
    case kText: case kVarchar: case kBpchar: case kName: case kChar: case kUnknown: return "text";
    default: return "a column of an unsupported type";
  }
}

base::Error Rows::columnInt(int i, int64_t min, int64_t max, std::string_view type, int64_t& out) {
  PGresult* r = result_.get();
  if (PQgetisnull(r, row_, i)) return scanError(i, fmt::format("converting NULL to {} is unsupported", type));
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
    if (ec != std::errc() || end != p + n) return scanError(i, fmt::format("converting {} to {}: invalid syntax",
                                                                           base::Quote(std::string_view(p, n)), type));
  }
  if (v < min || v > max) return scanError(i, fmt::format("converting {} to {}: value out of range", v, type));
  out = v;
  return {};
}

base::Error Rows::column(int i, int64_t& v) {
  return columnInt(i, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "int64", v);
}

base::Error Rows::column(int i, int& v) {
  int64_t x = 0;
  auto e = columnInt(i, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), "int", x);
  if (!e) v = static_cast<int>(x);
  return e;
}

base::Error Rows::column(int i, uint8_t& v) {
  int64_t x = 0;
  auto e = columnInt(i, 0, 255, "uint8", x);
  if (!e) v = static_cast<uint8_t>(x);
  return e;
}

base::Error Rows::column(int i, uint16_t& v) {
  int64_t x = 0;
  auto e = columnInt(i, 0, 65535, "uint16", x);
  if (!e) v = static_cast<uint16_t>(x);
  return e;
}

base::Error Rows::column(int i, std::optional<int64_t>& v) {
  if (PQgetisnull(result_.get(), row_, i)) {
    v.reset();
    return {};
  }
  int64_t x = 0;
  auto e = column(i, x);
  if (!e) v = x;
  return e;
}

base::Error Rows::column(int i, bool& v) {
  PGresult* r = result_.get();
  if (PQgetisnull(r, row_, i)) return scanError(i, "converting NULL to bool is unsupported");
  if (PQftype(r, i) == kBool) {
    const char* p = PQgetvalue(r, row_, i);
    v = PQfformat(r, i) == 1 ? p[0] != 0 : p[0] == 't';
    return {};
  }
  int64_t x = 0;
  auto e = columnInt(i, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "bool", x);
  if (!e) v = x != 0;
  return e;
}

base::Error Rows::column(int i, std::optional<std::string>& v) {
  PGresult* r = result_.get();
  if (PQgetisnull(r, row_, i)) {
    v.reset();
    return {};
  }
  Oid t = PQftype(r, i);
  if (!isText(t) && t != kBytea) return scanError(i, fmt::format("converting {} to string is unsupported", typeName(i)));
  if (t == kBytea && PQfformat(r, i) != 1) return scanError(i, "bytea read as text");
  v.emplace(PQgetvalue(r, row_, i), static_cast<size_t>(PQgetlength(r, row_, i)));
  return {};
}

base::Error Rows::column(int i, std::string& v) {
  if (PQgetisnull(result_.get(), row_, i)) return scanError(i, "converting NULL to string is unsupported");
  std::optional<std::string> s;
  auto e = column(i, s);
  if (!e) v = std::move(*s);
  return e;
}

Row::Row(base::Result<Rows> rows) {
  if (rows) {
    rows_ = std::move(*rows);
  } else {
    err_ = rows.error();
  }
}

}  // namespace pgutil
