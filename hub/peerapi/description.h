// The peer API's OpenAPI description (peer/openapi.json), compiled in and
// served to anyone as /peer/openapi.json: it holds no secret.
#pragma once

#include "platform/base/fs.h"

namespace hub::peerapi {

extern const base::EmbeddedTree peerDocFS;

}  // namespace hub::peerapi
