// Text helpers shared by the parsers: UTF-8 decoding, Unicode white space,
// and the double-quoted form of a text used in error messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the UTF-8 character at the start of s. Gives the character and the
// number of bytes it takes; an invalid or cut sequence gives kRuneError and
// 1 (0 for an empty s).
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Appends the UTF-8 form of r.
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);

// Whether r is Unicode white space (White_Space property).
bool IsSpace(char32_t r);

// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// s in double quotes with backslash escapes for quotes, backslashes and
// characters that cannot be printed: "a\tb\x00".
std::string Quote(std::string_view s);

// s with the escapes of Quote but no quotes around it, and a double quote
// left as it is: a text shown on a terminal as one line that no control
// byte can move or colour (a\x1b[2Jb for "a", ESC, "[2Jb").
std::string Escape(std::string_view s);

// s with each byte that is not part of a valid UTF-8 sequence replaced by
// U+FFFD; valid text comes back as it is.
std::string ToValidUTF8(std::string_view s);

// ASCII case-insensitive equality.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Appends c as HTML text safe in element text and in quoted attribute
// values: & < > " ' as character references ("&amp;", "&#34;"), a NUL as
// U+FFFD when replace_nul is set, and extra, when given, as the references
// of further characters (extra(c) gives the reference, or empty text for
// none). Every HTML escaper of the server and the templates is this one.
void AppendHTMLEscaped(std::string& out, std::string_view s, bool replace_nul = false,
                       std::string_view (*extra)(char) = nullptr);

// s escaped as AppendHTMLEscaped does: "<a href=\"x\">" -> "&lt;a href=&#34;x&#34;&gt;".
std::string EscapeHTML(std::string_view s, bool replace_nul = false);

}  // namespace base
