/*
 * Builds and reads the shared storage behind a Value. A constructor given contents fills a fresh
 * Rep and hands it to rep_ only when it is complete. As rep_ points to const, a Rep no longer
 * changes after that and copies can share it. The readers check kind_ and then rep_, and answer
 * with views or pointers into the Rep, which stay valid only while some Value holds it. Record
 * gathers fields with unique names, and the sorted lookup in Field() counts on that.
 */
#include "platform/tmpl/value.h"

#include <algorithm>

namespace tmpl {

// The shared part of a text, byte string, list or record. Empty ones have no
// Rep at all.
struct Value::Rep {
  std::string bytes;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> fields;
  // Positions of fields sorted by name; only built for larger records, where
  // a binary search beats a scan.
  std::vector<std::uint32_t> index;
};

namespace {

constexpr size_t kIndexedFields = 12;

}  // namespace

// The text must not be null, because its length is found by looking for the terminating zero.
// Without this overload a literal would convert to bool.
Value::Value(const char* text) : Value(std::string_view(text)) {}

Value::Value(std::string_view text) : kind_(Kind::kText), u_(0) {
  // An empty text leaves rep_ null. Truth() tests just that pointer, so a Rep must not be made for
  // empty contents.
  if (!text.empty()) {
    auto rep = std::make_shared<Rep>();
    rep->bytes.assign(text);
    rep_ = std::move(rep);
  }
}

Value::Value(std::string text) : kind_(Kind::kText), u_(0) {
  if (!text.empty()) {
    auto rep = std::make_shared<Rep>();
    rep->bytes = std::move(text);
    rep_ = std::move(rep);
  }
}

Value::Value(std::vector<Value> items) : kind_(Kind::kList), u_(0) {
  if (!items.empty()) {
    auto rep = std::make_shared<Rep>();
    rep->items = std::move(items);
    rep_ = std::move(rep);
  }
}

Value::Value(Record record) : kind_(Kind::kRecord), u_(0) {
  if (record.fields_.empty()) return;
  auto rep = std::make_shared<Rep>();
  rep->fields = std::move(record.fields_);
  if (rep->fields.size() >= kIndexedFields) {
    rep->index.resize(rep->fields.size());
    for (std::uint32_t i = 0; i < rep->index.size(); ++i) rep->index[i] = i;
    const auto& fields = rep->fields;
    // Sorts positions and leaves the fields in their given order. If the names were c, a, b and so
    // on, the index would begin 1, 2, 0.
    std::sort(rep->index.begin(), rep->index.end(),
              [&fields](std::uint32_t a, std::uint32_t b) { return fields[a].first < fields[b].first; });
  }
  rep_ = std::move(rep);
}

Value Value::Bytes(std::string_view bytes) {
  Value v(bytes);
  // Only the kind differs from a text, so AsText() on the result is empty.
  v.kind_ = Kind::kBytes;
  return v;
}

Value Value::Bytes(std::span<const std::uint8_t> bytes) {
  return Bytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string_view Value::AsText() const {
  return kind_ == Kind::kText && rep_ ? std::string_view(rep_->bytes) : std::string_view();
}

std::string_view Value::AsBytes() const {
  return kind_ == Kind::kBytes && rep_ ? std::string_view(rep_->bytes) : std::string_view();
}

std::span<const Value> Value::AsList() const {
  if (kind_ != Kind::kList || !rep_) return {};
  return rep_->items;
}

std::span<const std::pair<std::string, Value>> Value::Fields() const {
  if (kind_ != Kind::kRecord || !rep_) return {};
  return rep_->fields;
}

const Value* Value::Field(std::string_view name) const {
  if (kind_ != Kind::kRecord || !rep_) return nullptr;
  const auto& fields = rep_->fields;
  // A Rep of a record has at least one field, so an empty index means a record below
  // kIndexedFields.
  if (rep_->index.empty()) {
    for (const auto& [n, v] : fields) {
      if (n == name) return &v;
    }
    return nullptr;
  }
  auto it = std::lower_bound(rep_->index.begin(), rep_->index.end(), name,
                             [&fields](std::uint32_t i, std::string_view n) { return fields[i].first < n; });
  // lower_bound gives the first name not less than the one sought, which may be a different name
  // or the end.
  if (it == rep_->index.end() || fields[*it].first != name) return nullptr;
  return &fields[*it].second;
}

bool Value::Truth() const {
  switch (kind_) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
      return b_;
    case Kind::kInt:
      return i_ != 0;
    case Kind::kUint:
      return u_ != 0;
    case Kind::kText:
    case Kind::kBytes:
    case Kind::kList:
    case Kind::kRecord:
      return rep_ != nullptr;
  }
  return false;
}

std::string_view Value::KindName() const {
  switch (kind_) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
    case Kind::kUint:
      return "integer";
    case Kind::kText:
      return "text";
    case Kind::kBytes:
      return "byte string";
    case Kind::kList:
      return "list";
    case Kind::kRecord:
      return "record";
  }
  return "value";
}

Record::Record(std::initializer_list<std::pair<std::string, Value>> fields) {
  fields_.reserve(fields.size());
  // Goes through Set(), so a repeated name collapses: A=1, B=2, A=3 becomes A=3, B=2.
  for (const auto& [name, value] : fields) Set(name, value);
}

Record& Record::Set(std::string name, Value value) {
  for (auto& field : fields_) {
    if (field.first == name) {
      field.second = std::move(value);
      return *this;
    }
  }
  fields_.emplace_back(std::move(name), std::move(value));
  return *this;
}

}  // namespace tmpl
