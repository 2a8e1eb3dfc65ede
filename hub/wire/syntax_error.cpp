/*
 * Walks the text once with a small state machine: want holds what the grammar allows next, open
 * the containers still unclosed, and i the position that the scanners share. Each turn of the loop
 * skips white space, then lets the state and one character decide, handing strings, numbers and
 * literals to a scanner. The first error text ends the walk and is the result. Nesting is kept in
 * a vector rather than in recursion, so deep input costs heap and not call stack.
 */
#include "hub/wire/syntax_error.h"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hub/wire/json_chars.h"
#include "platform/base/strings.h"

namespace hub::wire {

namespace {

// The offending character of a syntax error, quoted for the message.
std::string quoteChar(std::string_view rest) {
  // Needs a non-empty rest. It is the whole remaining text, not one byte, because a character
  // beyond ASCII takes several.
  char c = rest[0];
  switch (c) {
    case '\'':
      return R"('\'')";
    case '\\':
      return R"('\\')";
    case '\b':
      return R"('\b')";
    case '\f':
      return R"('\f')";
    case '\n':
      return R"('\n')";
    case '\r':
      return R"('\r')";
    case '\t':
      return R"('\t')";
    default:
      break;
  }
  auto u = static_cast<uint8_t>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  if (u >= 0x80) {
    auto [r, n] = base::DecodeRune(rest);
    // A decoding error one byte long is a broken sequence, while a real U+FFFD takes three bytes
    // and is printed. C1 controls (below U+00A0) and the two Unicode line separators would be
    // invisible or break the line, so they fall through to the hex form.
    if (!(r == base::kRuneError && n == 1) && r >= 0xA0 && r != 0x2028 && r != 0x2029)
      return fmt::format("'{}'", rest.substr(0, n));
  }
  // Shows the first byte alone: U+0085, encoded as c2 85, comes out as '\xc2'.
  return fmt::format("'\\x{:02x}'", u);
}

}  // namespace

std::string DescribeSyntax(std::string_view s) {
  enum class Want { Value, ValueOrClose, KeyOrClose, Key, Colon, Next };
  std::vector<char> open;  // '{' and '[' of the containers around the position
  Want want = Want::Value;
  size_t i = 0;
  // at must lie before the end of s, since quoteChar reads the character there; the callers test
  // for the end first.
  auto invalid = [&](size_t at, std::string_view context) {
    return fmt::format("invalid character {} {}", quoteChar(s.substr(at)), context);
  };
  const std::string kUnexpectedEOF = "unexpected EOF";

  // Each scanner starts at the token's first character and leaves i after
  // the token; it gives an error text, or an empty one when the token is fine.
  auto scanString = [&]() -> std::string {
    for (++i; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        ++i;
        return {};
      }
      // The cast matters where char is signed: bytes from 0x80 up would be negative and be refused
      // as control characters.
      if (static_cast<uint8_t>(c) < 0x20) return invalid(i, "in string literal");
      if (c != '\\') continue;
      if (++i == s.size()) return kUnexpectedEOF;
      c = s[i];
      if (c == 'u') {
        // Stops on the fourth hex digit, and the outer loop's ++i then steps past it.
        for (int k = 0; k < 4; ++k) {
          if (++i == s.size()) return kUnexpectedEOF;
          if (!IsHex(s[i])) return invalid(i, "in \\u hexadecimal character escape");
        }
      } else if (std::string_view(R"("\/bfnrt)").find(c) == std::string_view::npos) {
        return invalid(i, "in string escape code");
      }
    }
    return kUnexpectedEOF;
  };
  auto digits = [&]() -> std::string {  // one or more
    if (i == s.size()) return kUnexpectedEOF;
    if (!IsDigit(s[i])) return invalid(i, "in numeric literal");
    while (i < s.size() && IsDigit(s[i])) ++i;
    return {};
  };
  auto scanNumber = [&]() -> std::string {
    if (s[i] == '-') ++i;
    // A leading zero stands alone, so in "[01]" the number ends after the 0 and the 1 is reported
    // "after array element".
    if (i < s.size() && s[i] == '0') {
      ++i;
    } else if (auto e = digits(); !e.empty()) {
      return e;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (auto e = digits(); !e.empty()) return e;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      // The sign is optional but digits are not: "1e+" ends in "unexpected EOF".
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (auto e = digits(); !e.empty()) return e;
    }
    return {};
  };
  auto scanLiteral = [&](std::string_view word) -> std::string {
    for (size_t k = 0; k < word.size(); ++k, ++i) {
      if (i == s.size()) return kUnexpectedEOF;
      // For "nulx" this gives: invalid character 'x' in literal null (expecting 'l').
      if (s[i] != word[k]) return invalid(i, fmt::format("in literal {} (expecting '{}')", word, word[k]));
    }
    return {};
  };

  for (;;) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    // Comes before the end test, so that "1" with nothing behind it counts as complete. What
    // follows a complete value is not looked at: "1 2" gives an empty text too.
    if (want == Want::Next && open.empty()) return {};
    // Plain "EOF" means there was no value at all, just nothing or white space. After "[1," the
    // state is also Value, but open is not empty.
    if (i == s.size()) return open.empty() && want == Want::Value ? "EOF" : kUnexpectedEOF;
    char c = s[i];
    switch (want) {
      // Holds just after '['. A comma leads to Value instead, which is why "[]" passes and the ']'
      // in "[1,]" is an error.
      case Want::ValueOrClose:
        if (c == ']') {
          open.pop_back();
          ++i;
          want = Want::Next;
          break;
        }
        [[fallthrough]];
      case Want::Value: {
        std::string e;
        if (c == '{') {
          open.push_back('{');
          ++i;
          want = Want::KeyOrClose;
          break;
        }
        if (c == '[') {
          open.push_back('[');
          ++i;
          want = Want::ValueOrClose;
          break;
        }
        if (c == '"') {
          e = scanString();
        } else if (c == '-' || IsDigit(c)) {
          e = scanNumber();
        } else if (c == 't') {
          e = scanLiteral("true");
        } else if (c == 'f') {
          e = scanLiteral("false");
        } else if (c == 'n') {
          e = scanLiteral("null");
        } else {
          return invalid(i, "looking for beginning of value");
        }
        if (!e.empty()) return e;
        want = Want::Next;
        break;
      }
      // The same split as for arrays: '}' may follow '{' directly, but not a comma.
      case Want::KeyOrClose:
        if (c == '}') {
          open.pop_back();
          ++i;
          want = Want::Next;
          break;
        }
        [[fallthrough]];
      case Want::Key:
        if (c != '"') return invalid(i, "looking for beginning of object key string");
        if (auto e = scanString(); !e.empty()) return e;
        want = Want::Colon;
        break;
      case Want::Colon:
        if (c != ':') return invalid(i, "after object key");
        ++i;
        want = Want::Value;
        break;
      case Want::Next:
        // open cannot be empty here, as the loop returns above in that case.
        if (open.back() == '{') {
          if (c == ',') {
            want = Want::Key;
          } else if (c == '}') {
            open.pop_back();
          } else {
            return invalid(i, "after object key:value pair");
          }
        } else {
          if (c == ',') {
            want = Want::Value;
          } else if (c == ']') {
            open.pop_back();
          } else {
            return invalid(i, "after array element");
          }
        }
        // Steps over the comma or the closing bracket. After a bracket want stays Next, now judged
        // by the enclosing container.
        ++i;
        break;
    }
  }
}

}  // namespace hub::wire
