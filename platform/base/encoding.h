// Base64 and base32 of RFC 4648 with the standard alphabets and padding.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace base {

// Standard Base64 (section 4) with "=" padding and no line breaks.
std::string Base64Encode(std::string_view data);

// Decodes standard Base64. Padding is required; carriage returns and line
// feeds anywhere in the text are skipped; bits after the last full byte are
// not checked. A text that cannot be decoded gives the error
// "illegal base64 data at input byte N", N counted from 0.
Result<std::string> Base64Decode(std::string_view text);

// Standard base32 (section 6) with "=" padding.
std::string Base32Encode(std::string_view data);

}  // namespace base
