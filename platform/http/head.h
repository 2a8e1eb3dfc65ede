// The head of an answer as both protocol writers send it: which of the
// handler's header fields go out, the one Content-Length and the Date.
//
//   httpd::ForEachHeadField(response, httpd::Wire::kHttp1, [&](std::string_view name, std::string_view value) {
//     out += name; out += ": "; httpd::AppendFieldValue(out, value); out += "\r\n";
//   });
#pragma once

#include <charconv>
#include <string_view>

#include "platform/base/strings.h"
#include "platform/http/response.h"
#include "platform/http/wire.h"

namespace httpd {

enum class Wire { kHttp1, kHttp2 };

// Whether the answer's body goes on the wire (not for HEAD, 1xx, 204, 304).
inline bool SendsBody(const BufferedResponse& r) { return BodyAllowedForStatus(r.status()) && !r.head(); }

// Whether a field of this name belongs to one connection, so that the
// server sets it itself (HTTP/1.1) or it may not be sent at all (HTTP/2).
inline bool ConnectionField(std::string_view name, Wire wire) {
  using base::EqualFoldASCII;
  if (EqualFoldASCII(name, "Connection") || EqualFoldASCII(name, "Transfer-Encoding")) return true;
  if (wire == Wire::kHttp1) return false;
  return EqualFoldASCII(name, "Keep-Alive") || EqualFoldASCII(name, "Proxy-Connection") ||
         EqualFoldASCII(name, "Upgrade") || EqualFoldASCII(name, "TE");
}

// Calls field(name, value) for each header field to send with the finished
// answer r, in the handler's order: fields with an invalid name and the
// connection's fields are left out; one Content-Length, which is the body's
// own size when the body is sent (the body goes whole, so that is the only
// length that keeps the connection in step) and otherwise the handler's
// first; a Date of now when the handler set none. Names keep their
// spelling (HTTP/2 lower-cases them); values are as the handler set them,
// to be written with AppendFieldValue.
template <class F>
void ForEachHeadField(const BufferedResponse& r, Wire wire, F&& field) {
  const bool send_body = SendsBody(r);
  char length[24];
  auto [end, ec] = std::to_chars(length, length + sizeof length, r.body().size());
  const std::string_view body_length(length, static_cast<std::size_t>(end - length));
  bool has_length = false, has_date = false;
  for (const auto& [name, value] : r.sent_header().fields()) {
    if (!ValidFieldName(name) || ConnectionField(name, wire)) continue;
    if (base::EqualFoldASCII(name, "Content-Length")) {
      if (has_length) continue;
      has_length = true;
      if (send_body) {
        field("Content-Length", body_length);
      } else {
        field(name, value);
      }
      continue;
    }
    if (base::EqualFoldASCII(name, "Date")) has_date = true;
    field(name, value);
  }
  if (send_body && !has_length) field("Content-Length", body_length);
  if (!has_date) field("Date", DateText());
}

}  // namespace httpd
