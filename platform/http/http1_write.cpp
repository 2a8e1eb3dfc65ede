/*
 * Appends HTTP/1.1 answers to a caller's string: either a complete error answer that announces the
 * connection's close, or a buffered response whose large body is handed back instead of copied.
 */
#include "platform/http/http1.h"

#include <fmt/format.h>

#include <iterator>

#include "platform/base/strings.h"
#include "platform/http/head.h"
#include "platform/http/wire.h"

namespace httpd {

namespace {

constexpr std::size_t kInlineBody = 16 * 1024;  // bodies up to this size are copied next to the header

}  // namespace

void AppendErrorAnswer(std::string& out, int status) {
  std::string_view text = StatusText(status);
  std::string body = fmt::format("{} {}", status, text);
  fmt::format_to(std::back_inserter(out),
                 "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                 "{}Connection: close\r\n\r\n{}",
                 status, text, body.size(), status == 503 ? "Retry-After: 1\r\n" : "", body);
}

bool ClosesAfter(bool keep_alive, const BufferedResponse& r) {
  // A connection that could persist still closes when one of the response's own Connection fields
  // lists close.
  if (!keep_alive) return true;
  for (const auto& [name, value] : r.sent_header().fields()) {
    if (base::EqualFoldASCII(name, "Connection") && HasToken(value, "close")) return true;
  }
  return false;
}

// A non-empty result is body bytes that out lacks: they must be sent right after out, while r
// still holds them.
std::string_view AppendAnswer(std::string& out, const BufferedResponse& r, int proto_minor, bool close) {
  const int status = r.status();
  out += "HTTP/1.1 ";
  fmt::format_to(std::back_inserter(out), "{:03} ", status);
  out += StatusText(status);
  out += "\r\n";
  ForEachHeadField(r, Wire::kHttp1, [&](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    AppendFieldValue(out, value);
    out += "\r\n";
  });
  if (close) {
    out += "Connection: close\r\n";
  } else if (proto_minor < 1) {
    // HTTP/1.0 closes by default, so persistence has to be announced; 1.1 persists unless told
    // otherwise.
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!SendsBody(r)) return {};
  const std::string_view body = r.body();
  // A body of 16384 bytes is still copied; one of 16385 is returned.
  if (body.size() <= kInlineBody) {
    out += body;
    return {};
  }
  return body;
}

}  // namespace httpd
