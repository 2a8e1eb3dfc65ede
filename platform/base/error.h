// Errors as values.
//
// An Error is a shared pointer to an immutable text with an optional cause.
// Two errors are equal when they are the same object, so a sentinel such as
// db::ErrInvalidPeerName is defined once and recognised by identity, however
// often it is handed on. Wrap makes a new error whose text is written out in
// full and that keeps the error it was made from; Is walks that chain.
//
//   const base::Error ErrNotFound = base::Error::New("not found");
//   base::Error e = base::Wrap(fmt::format("load {}: {}", name, ErrNotFound.text()), ErrNotFound);
//   base::Is(e, ErrNotFound);   // true
//
// A default-constructed Error is "no error" and tests false.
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

 private:
  struct Node;
  friend Error Wrap(std::string text, Error cause);
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// A new error with the given full text that carries cause.
Error Wrap(std::string text, Error cause);

// Whether err is target, or target is somewhere in err's chain of causes.
bool Is(const Error& err, const Error& target);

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
