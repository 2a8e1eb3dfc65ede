// The plain answers that the router, the file server and the gates share:
// the plain-text error answer and the redirect answer with its short HTML
// link body.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace httpd {

// The error answer: drops any Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", writes
// status and then text with a line feed as the whole body.
void Error(ResponseWriter& w, std::string_view text, int status);

// The error answer "404 page not found" with status 404.
void NotFound(ResponseWriter& w, const Request& r);

// Answers r with a redirect to url with status code (301, 303, ...).
//
// A url without scheme and host is made absolute against the directory of
// the request path and cleaned (a trailing slash stays; the query is kept
// as given). Location carries the target with bytes outside ASCII
// percent-encoded. When no Content-Type was set before, GET and HEAD get
// "text/html; charset=utf-8" and GET also the one-line body
//   <a href="/sign-in/">See Other</a>.
// with the reason phrase of code; other methods get no body.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

}  // namespace httpd
