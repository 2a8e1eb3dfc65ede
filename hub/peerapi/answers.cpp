/*
 * Writes JSON answers from a text of their own or from a state's shared body.
 */
#include "hub/peerapi/answers.h"

#include "platform/base/log.h"

namespace hub::peerapi {

namespace {

void logFailure(const base::Result<size_t>& written) {
  if (!written) base::StdLog().Printf("Failed to send JSON: {}", written.error().text());
}

}  // namespace

void SendJSON(httpd::ResponseWriter& w, std::string text) {
  w.Header().Set("Content-Type", "application/json");
  logFailure(w.WriteString(std::move(text)));
}

void SendState(httpd::ResponseWriter& w, std::shared_ptr<const service::State> state) {
  w.Header().Set("Content-Type", "application/json");
  // Taken before state is moved from; the pointer made below refers to the body but owns the whole
  // State, keeping it alive.
  const std::string& body = state->body;
  logFailure(w.WriteShared(std::shared_ptr<const std::string>(std::move(state), &body)));
}

}  // namespace hub::peerapi
