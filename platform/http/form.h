// Form parsing: query strings, URL-encoded bodies and multipart/form-data
// bodies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/http.h"

namespace httpd {

// The largest URL-encoded body that ParseForm reads: 10 MB.
inline constexpr int64_t kMaxFormBody = int64_t{10} << 20;

// What the multipart parser keeps in memory beyond the caller's max_memory.
inline constexpr int64_t kMultipartReserve = int64_t{10} << 20;

extern const base::Error ErrFormTooLarge;      // "http: POST too large"
extern const base::Error ErrNotMultipart;      // "request Content-Type isn't multipart/form-data"
extern const base::Error ErrMissingBoundary;   // "no multipart boundary param in Content-Type"
extern const base::Error ErrMessageTooLarge;   // "multipart: message too large"

// Parses a query string into out: '&'-separated name=value pairs, '+' for a
// blank, %XX escapes. A pair with a malformed escape or a ';' is skipped;
// the first such fault is the error, and every other pair is kept in out.
// Past 10000 pairs the rest is dropped with an error.
//   "a=1&b=x+y&a=%32" gives a=[1, 2], b=[x y].
base::Result<void> ParseQuery(std::string_view query, Values& out);

// The same, for callers that want all pairs or none: any fault is the error.
base::Result<Values> ParseQuery(std::string_view query);

// Fills r.form and r.post_form, once (r.form_parsed). The query string is
// always parsed. For POST, PUT and PATCH with Content-Type
// application/x-www-form-urlencoded the body is parsed too and consumed
// (r.body becomes empty); in r.form the body's values of a name come before
// the query's. A body over kMaxFormBody gives ErrFormTooLarge and no body
// fields. Any other body is left alone and gives no fields. The error is
// the first fault met; whatever parsed is kept.
base::Result<void> ParseForm(Request& r);

// A file part of a multipart form.
struct FilePart {
  std::string field;     // the form field name
  std::string filename;  // the last element of the sent file name
  HeaderMap header;
  std::string content;
};

struct MultipartForm {
  Values value;                 // the non-file parts, in body order
  std::vector<FilePart> files;  // the file parts, in body order
};

// Parses a multipart/form-data body (RFC 7578, RFC 2046 framing with CRLF
// line ends). Everything kept counts against max_memory plus
// kMultipartReserve; past that, or past 1000 parts, the body is refused
// with ErrMessageTooLarge. Parts without a form-data name are skipped.
base::Result<MultipartForm> ReadMultipartForm(std::string_view body, std::string_view boundary, int64_t max_memory);

// ParseForm, then for a multipart/form-data request the parts: their values
// are added to r.form after the query's and to r.post_form; file parts are
// dropped. The body is consumed. Gives ErrNotMultipart or
// ErrMissingBoundary for a request that is not multipart, the parser's
// error for a bad body (then no part is added), or else ParseForm's error.
base::Result<void> ParseMultipartForm(Request& r, int64_t max_memory);

}  // namespace httpd
