/*
 * Builds errors as immutable shared nodes, each holding its cause, and answers questions by
 * walking that chain. New, Wrap and withDetail each allocate a fresh node, which gives the error
 * its identity; Is and detail start at the error given and follow cause() until they reach one
 * that tests false.
 */
#include "platform/base/error.h"

namespace base {

struct Error::Node {
  std::string text;
  Error cause;
  std::shared_ptr<const void> detail;        // null: none
  const std::type_info* type = nullptr;      // the detail's type
};

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), Error(), nullptr, nullptr}));
}

const std::string& Error::text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

const Error& Error::cause() const {
  static const Error none;
  return node_ ? node_->cause : none;
}

Error Wrap(std::string text, Error cause) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), std::move(cause), nullptr, nullptr}));
}

Error withDetail(std::string text, Error cause, std::shared_ptr<const void> detail, const std::type_info& type) {
  return Error(
      std::make_shared<const Error::Node>(Error::Node{std::move(text), std::move(cause), std::move(detail), &type}));
}

const void* Error::detail(const std::type_info& type) const {
  for (const Error* e = this; *e; e = &e->cause()) {
    // Nodes from New and Wrap have a null type and are passed over.
    if (e->node_->type != nullptr && *e->node_->type == type) return e->node_->detail.get();
  }
  return nullptr;
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; *e; e = &e->cause()) {
    if (*e == target) return true;
  }
  // With an empty err the loop never runs; two empty errors still match.
  return !err && !target;
}

void Panic(std::string_view text) { throw PanicError(std::string(text)); }

}  // namespace base
