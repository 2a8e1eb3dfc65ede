// Problem documents (RFC 9457): the error answers a client gets when it
// asks for them with "Accept: application/problem+json", beside the plain
// text answers that everyone else gets.
//
//   if (webutil::AcceptsProblem(r)) {
//     webutil::WriteProblem(w, {.status = 409, .type = "/problems/name-taken", .title = "Name already taken",
//                               .detail = "A network named home already exists.", .field = "Name"});
//   }
//   // 409, Content-Type: application/problem+json
//   // {"type":"/problems/name-taken","title":"Name already taken","status":409,
//   //  "detail":"A network named home already exists.","field":"Name"}
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace webutil {

inline constexpr std::string_view kProblemType = "application/problem+json";

struct Problem {
  int status = 500;
  std::string type = {};    // a URI reference that names the kind of problem
  std::string title = {};   // the kind in a few words, the same for every answer of the type
  std::string detail = {};  // this occurrence: what to fix
  std::string field = {};   // the request field at fault; left out when empty
  // An extension member: the text of the plain answer to the same request
  // (without its line feed), for programs that showed or logged it before;
  // left out when empty.
  std::string error = {};
};

// Whether the request's Accept header fields prefer application/problem+json
// to the plain text of today's error answers. Media ranges are read as a
// comma-separated list with parameters, letter case ignored; a range
// counts with its q-value (1 when absent). The problem type is preferred
// when a range names it exactly with q above 0 and no range that matches
// text/plain ranks higher. Wildcards alone ("*/*", "application/*") never
// ask for it: a client that sends them gets today's answer.
bool AcceptsProblem(const httpd::Request& r);
bool AcceptsProblem(std::string_view accept);

// The document as JSON, members in the order type, title, status, detail,
// field, error (the last two only when set).
std::string ProblemJSON(const Problem& p);

// Answers with the document: drops any Content-Length, sets Content-Type
// application/problem+json and X-Content-Type-Options nosniff, writes the
// status and the document with a line feed.
void WriteProblem(httpd::ResponseWriter& w, const Problem& p);

}  // namespace webutil
