/*
 * Builds errors as shared immutable nodes, each holding its cause, so a chain can be walked
 * without copying.
 */
#include "platform/base/error.h"

namespace base {

struct Error::Node {
  std::string text;
  Error cause;
};

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), Error()}));
}

const std::string& Error::text() const {
  // A static, because the caller gets a reference that must outlive the call.
  static const std::string empty;
  return node_ ? node_->text : empty;
}

const Error& Error::cause() const {
  static const Error none;
  return node_ ? node_->cause : none;
}

Error Wrap(std::string text, Error cause) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), std::move(cause)}));
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; *e; e = &e->cause()) {
    if (*e == target) return true;
  }
  // Reached when no link matched; "no error" matches only "no error".
  return !err && !target;
}

void Panic(std::string_view text) { throw PanicError(std::string(text)); }

}  // namespace base
