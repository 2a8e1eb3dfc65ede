// The JSON answers of the peer API: Content-Type application/json and the
// text as the wire writers made it. A write that fails is logged ("Failed
// to send JSON: ..."): the answer is under way, and nothing else can be.
#pragma once

#include <memory>
#include <string>

#include "hub/service/view.h"
#include "platform/http/http.h"

namespace hub::peerapi {

// Answers with text.
void SendJSON(httpd::ResponseWriter& w, std::string text);

// Answers with the text of state, shared with every other answer of that
// state, not copied.
void SendState(httpd::ResponseWriter& w, std::shared_ptr<const service::State> state);

}  // namespace hub::peerapi
