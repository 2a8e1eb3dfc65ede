/*
 * Text is walked one character at a time: DecodeRune reports how many bytes to step over, and the
 * validity check, trimming, escaping and repair of bad bytes all advance by that length, so they
 * agree on where characters begin. It reports at least 1 for non-empty input, which is what makes
 * those loops end. Quote and Escape share one escaper and differ in the quotes alone. HTML
 * escaping and the ASCII comparison work on single bytes without decoding. No state is kept
 * between calls.
 */
#include "platform/base/strings.h"

#include <fmt/format.h>

namespace base {

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // The bounds test comes first, so a sequence cut off by the end of s is rejected without reading
  // past it.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start two-byte forms of values below 0x80,
  // which UTF-8 forbids.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    // For C3 A9: 0x03 << 6 gives 0xC0, and with 0x29 from the second byte that makes 0xE9.
    return {char32_t(c0 & 0x1F) << 6 | (b(1) & 0x3F), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    char32_t r = char32_t(c0 & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // E0 80 80 would be an overlong zero, and ED A0 80 gives 0xD800, a surrogate; both have
    // well-formed bytes, so only the value reveals them.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
    return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    char32_t r = char32_t(c0 & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    // F4 90 80 80 passes the byte checks but gives 0x110000, one past the last code point.
    if (r < 0x10000 || r > 0x10FFFF) return {kRuneError, 1};
    return {r, 4};
  }
  // What is left is a continuation byte with no lead before it, or a byte that starts no valid
  // sequence.
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Values with no UTF-8 form are replaced first, so what is appended is valid whatever the caller
  // passes.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | r >> 6);
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out += char(0xE0 | r >> 12);
    out += char(0x80 | (r >> 6 & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | r >> 18);
    out += char(0x80 | (r >> 12 & 0x3F));
    out += char(0x80 | (r >> 6 & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // Length 1 marks a bad byte; U+FFFD that really stands in the text decodes with length 3 and
    // is valid.
    if (r == kRuneError && n == 1 && !(s.size() >= 3 && s.substr(0, 3) == "\xEF\xBF\xBD")) return false;
    s.remove_prefix(n);
  }
  return true;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range stops before U+200B, the zero width space, which lacks the White_Space property.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (!IsSpace(r)) break;
    s.remove_prefix(n);
  }
  // Trailing: step back over continuation bytes to the start of the last character.
  while (!s.empty()) {
    // A character has four bytes at most, so the step back is bounded. For a final E2 80 A9
    // (U+2029) start moves back two bytes to E2.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    auto [r, n] = DecodeRune(s.substr(start));
    // The character must reach exactly to the end. In "a \x80" start lands on the blank, which
    // ends one byte short, so the stray byte stays and trimming stops.
    if (start + n != s.size() || !IsSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

namespace {

// Characters shown as they are inside a quoted text: graphic characters and
// the blank. Controls, format characters, separators other than the blank,
// and unassigned or private code points are escaped.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls, no-break space
  if (r == 0xAD) return false;               // soft hyphen
  // These three ranges hold spaces, zero width characters and direction controls, which would be
  // invisible or reorder the text around them.
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF || r == 0x1680) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

namespace {

void appendEscaped(std::string& out, std::string_view s, bool quoted) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (r == kRuneError && n == 1 && !(s.size() >= 3 && s.substr(0, 3) == "\xEF\xBF\xBD")) {
      // The raw byte is printed, since r is only the replacement character here.
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '"':
        out += quoted ? "\\\"" : "\"";
        break;
      case '\\':
        // Doubled in both modes, so that a backslash and an n in the text cannot be mistaken for
        // an escaped line feed.
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrint(r)) {
          out.append(s.substr(0, n));
        } else if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", uint32_t(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", uint32_t(r));
        } else {
          out += fmt::format("\\U{:08x}", uint32_t(r));
        }
    }
    s.remove_prefix(n);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string Escape(std::string_view s) {
  std::string out;
  appendEscaped(out, s, false);
  return out;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (r == kRuneError && n == 1 && !(s.size() >= 3 && s.substr(0, 3) == "\xEF\xBF\xBD")) {
      // Each bad byte gets its own three-byte replacement, so out can outgrow the reserved size.
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Bytes outside A to Z compare exactly, whatever the locale: "É" and "é" differ.
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void AppendHTMLEscaped(std::string& out, std::string_view s, bool replace_nul, std::string_view (*extra)(char)) {
  out.reserve(out.size() + s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        // Text that is already escaped is escaped again: "&amp;" becomes "&amp;amp;".
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&#34;";
        continue;
      case '\'':
        out += "&#39;";
        continue;
      case '\0':
        if (replace_nul) {
          out += "\xEF\xBF\xBD";
          continue;
        }
        // A NUL that is kept goes on to extra like an ordinary byte.
        break;
      default:
        break;
    }
    if (extra) {
      // extra is asked only about bytes not replaced above, so it can add references but not
      // change the fixed ones. It sees the bytes of a multi-byte character one by one.
      if (std::string_view ref = extra(c); !ref.empty()) {
        out += ref;
        continue;
      }
    }
    out += c;
  }
}

std::string EscapeHTML(std::string_view s, bool replace_nul) {
  std::string out;
  AppendHTMLEscaped(out, s, replace_nul);
  return out;
}

}  // namespace base
