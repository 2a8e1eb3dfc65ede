// The data that pages are rendered from.
//
// A Value is null, a bool, a signed or unsigned 64-bit integer, a text, a
// byte string (kept apart from text: an address is bytes, a name is text), a
// list, or a record of named fields in the order they were given. Texts,
// byte strings, lists and records live in shared immutable storage, so a
// Value is cheap to copy and safe to read from many threads at once.
//
// Handlers build one record per request from their stored records:
//
//   tmpl::Value data = tmpl::Record{
//       {"Session", tmpl::Record{{"SignedIn", true}, {"CSRF", session.CSRF}}},
//       {"Peers", std::vector<tmpl::Value>{tmpl::Record{{"Name", "alpha"}}}},
//       {"PublicIP", tmpl::Value::Bytes(peer.PublicIP)},
//   };
//
// How a value prints when a template inserts it: integers in decimal, bools
// as true or false, text as it is and null as nothing. A byte string, a list
// or a record cannot be printed (the template fails with an execution error
// that says so); convert them with a function such as ipToString first.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace tmpl {

class Record;

class Value {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kInt, kUint, kText, kBytes, kList, kRecord };

  // Null.
  Value() noexcept : kind_(Kind::kNull), u_(0) {}
  Value(std::nullptr_t) noexcept : Value() {}

  Value(bool b) noexcept : kind_(Kind::kBool), b_(b) {}

  // Any signed integer type gives kInt, any unsigned one kUint.
  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  Value(T i) noexcept : kind_(Kind::kInt), i_(i) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) noexcept : kind_(Kind::kUint), u_(u) {}

  // Text.
  Value(const char* text);
  Value(std::string_view text);
  Value(std::string text);

  // A list.
  Value(std::vector<Value> items);

  // A record (see Record below).
  Value(Record record);

  // A byte string.
  static Value Bytes(std::string_view bytes);
  static Value Bytes(std::span<const std::uint8_t> bytes);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }

  // The scalar accessors give the value for their own kind and a zero value
  // for any other kind; check kind() first where it matters.
  bool AsBool() const { return kind_ == Kind::kBool && b_; }
  std::int64_t AsInt() const { return kind_ == Kind::kInt ? i_ : 0; }
  std::uint64_t AsUint() const { return kind_ == Kind::kUint ? u_ : 0; }
  // The text of a kText, the bytes of a kBytes; empty otherwise.
  std::string_view AsText() const;
  std::string_view AsBytes() const;
  // The items of a kList; empty otherwise.
  std::span<const Value> AsList() const;

  // The field of a record by name; nullptr when this is not a record or has
  // no such field.
  const Value* Field(std::string_view name) const;
  // The fields of a record in their order; empty otherwise.
  std::span<const std::pair<std::string, Value>> Fields() const;

  // Whether a template treats the value as set: false, 0, null and an empty
  // text, byte string, list or record are not; everything else is.
  bool Truth() const;

  // A short name of the kind for messages: "null", "bool", "integer",
  // "text", "byte string", "list", "record".
  std::string_view KindName() const;

 private:
  friend class Record;
  struct Rep;
  Kind kind_;
  union {
    bool b_;
    std::int64_t i_;
    std::uint64_t u_;
  };
  std::shared_ptr<const Rep> rep_;
};

// A record under construction: fields in order, a later field with the same
// name replacing the earlier one in place. It converts to a Value.
class Record {
 public:
  Record() = default;
  Record(std::initializer_list<std::pair<std::string, Value>> fields);

  Record& Set(std::string name, Value value);

 private:
  friend class Value;
  std::vector<std::pair<std::string, Value>> fields_;
};

// A function that templates call by name with one argument, as in
// {{ipToString .Peer.PublicIP}} or {{.Peer.PublicIP | ipToString}}. A failure
// ends the execution with an error that carries the function's error.
using Func = std::function<base::Result<Value>(const Value&)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

}  // namespace tmpl
