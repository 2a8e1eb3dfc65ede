// Reading HTTP/1.1 answers as they arrive on a connection, for the load
// generator: where an answer ends (Content-Length or chunked framing), its
// status, and whether the server closes the connection after it.
//
//   if (auto a = bench::ParseAnswer(buf)) {   // nullopt: read more
//     if (a->status < 0) ...;                 // not an answer we can read
//     buf.erase(0, a->length);
//   }
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace bench {

// One complete answer at the start of a buffer; the views point into it.
struct Answer {
  int status = 0;
  size_t length = 0;  // bytes of the whole answer, head and body
  bool close = false;
  std::string_view head;
  std::string_view body;  // empty for chunked bodies
};

// Parses the answer at the start of buf: nullopt while it is incomplete;
// status -1 when it cannot be read (no status line, a head over 1 MiB, bad
// framing, or a body that runs to the end of the connection). An answer to
// HEAD (head_only) has no body whatever its header says.
std::optional<Answer> ParseAnswer(std::string_view buf, bool head_only = false);

// The value of the first header field called name (any letter case) in a
// head as Answer::head gives it, without surrounding blanks.
std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name);

}  // namespace bench
