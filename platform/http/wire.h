// The small pieces of HTTP syntax that both protocol front ends share:
// tokens and letter case, percent-decoding of a path, header values made
// safe to send, and the HTTP date.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace httpd {

inline char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// A character of a token (RFC 9110): a field name, a method, a cookie name.
bool IsTokenChar(unsigned char c);
// A non-empty token.
bool ValidFieldName(std::string_view name);

// Whether the comma-separated list value holds token, in any letter case:
// HasToken("keep-alive, Close", "close").
bool HasToken(std::string_view value, std::string_view token);

// The value of a hex digit, or -1.
int HexValue(char c);

// Percent-decodes in into out; false for a '%' without two hex digits.
bool UnescapePath(std::string_view in, std::string& out);

// Appends a header value with CR, LF and NUL turned into blanks, so that
// no value can end its field early.
void AppendFieldValue(std::string& out, std::string_view value);

// t, Unix seconds, in the HTTP date format: "Thu, 01 Jan 1970 00:00:00 GMT".
std::string HTTPDate(int64_t t);

// HTTPDate of now, formatted once a second on each thread; the view holds
// until the calling thread's next call.
std::string_view DateText();

}  // namespace httpd
