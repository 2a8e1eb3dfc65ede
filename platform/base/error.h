// Errors as values.
//
// An Error is a shared pointer to an immutable text with an optional cause.
// Two errors are equal when they are the same object, so a sentinel such as
// store::ErrInvalidPeerName is defined once and recognised by identity, however
// often it is handed on. Wrap makes a new error whose text is written out in
// full and that keeps the error it was made from; Is walks that chain.
//
//   const base::Error ErrNotFound = base::Error::New("not found");
//   base::Error e = base::Wrap(fmt::format("load {}: {}", name, ErrNotFound.text()), ErrNotFound);
//   base::Is(e, ErrNotFound);   // true
//
// A default-constructed Error is "no error" and tests false.
//
// An error may carry a detail beside its text: a value of any copyable type
// for callers that must tell more than the text says (a database error's
// SQLSTATE and the constraint it names). DetailOf finds it on the error or
// the nearest cause that carries one of that type:
//
//   struct Code { int value; };
//   base::Error e = base::WithDetail("busy", Code{5});
//   if (const Code* c = base::DetailOf<Code>(Wrap("x: busy", e))) ...   // c->value == 5
//
// Results are std::expected<T, Error>; Result<void> stands for "an error or
// nothing". Panic is kept for states that must not occur: it throws a
// PanicError, which the HTTP server catches at the request boundary.
#pragma once

#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

namespace base {

class Error {
 public:
  // (Written out rather than defaulted: g++ 12 fails to emit a defaulted one
  // for "base::Error e{}" members in aggregates.)
  Error() noexcept {}

  // A new, distinct error with the given text.
  static Error New(std::string text);

  // True when this is an error.
  explicit operator bool() const { return node_ != nullptr; }

  // The whole text; empty for "no error".
  const std::string& text() const;

  // The error this one was made from, or "no error".
  const Error& cause() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // The detail of type type carried by this error or the nearest cause
  // that carries one; null when none does. (DetailOf is the typed form.)
  const void* detail(const std::type_info& type) const;

 private:
  struct Node;
  friend Error Wrap(std::string text, Error cause);
  friend Error withDetail(std::string text, Error cause, std::shared_ptr<const void> detail,
                          const std::type_info& type);
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A new error with the given full text that carries cause.
Error Wrap(std::string text, Error cause);

// Whether err is target, or target is somewhere in err's chain of causes.
bool Is(const Error& err, const Error& target);

// The untyped form of WithDetail.
Error withDetail(std::string text, Error cause, std::shared_ptr<const void> detail, const std::type_info& type);

// A new error with the given full text that carries detail (and cause).
template <typename T>
Error WithDetail(std::string text, T detail, Error cause = {}) {
  return withDetail(std::move(text), std::move(cause), std::make_shared<const T>(std::move(detail)), typeid(T));
}

// The detail of type T that err or the nearest error of its chain of causes
// carries; null when none does. It lives as long as the error.
template <typename T>
const T* DetailOf(const Error& err) {
  return static_cast<const T*>(err.detail(typeid(T)));
}

// The detail of an error about one field of a request (a form field, a
// JSON member): the field's name as the request spells it.
struct FieldAtFault {
  std::string name;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// The failing side of a Result: `return base::Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error::New(std::move(text))); }

// The exception behind Panic.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Ends the current request (or, outside one, the process) for a state that
// must not occur.
[[noreturn]] void Panic(std::string_view text);

}  // namespace base
