// Conditional requests: the If-None-Match test of a cached answer.
//
//   w.Header().Set("ETag", etag);
//   if (httpd::NoneMatch(r, etag)) { w.WriteHeader(304); return; }
#pragma once

#include <string_view>

#include "platform/http/http.h"

namespace httpd {

// Whether the request's If-None-Match fields name etag (a strong tag such as
// "\"abc\"", quotes included), so that the answer is 304 Not Modified: a
// field of "*", or a comma-separated list of tags one of which equals etag,
// weak ones (W/"abc") compared by their quoted part alone. Without the field,
// or with text that is no list of tags, false.
bool NoneMatch(const Request& r, std::string_view etag);

}  // namespace httpd
