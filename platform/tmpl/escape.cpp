/*
 * Follows a template's HTML byte by byte, so that an inserted value is escaped for the spot where
 * it lands. Text appends the markup and runs it through feed, which moves state_ through tags,
 * attributes, comments and raw elements; Insert chooses the escaping by state_, or fails, and
 * sends the result through Text as well. In URL attributes urlChar and urlDecoded also record how
 * far the URL has got and whether its scheme may still be incomplete. Calls must follow the order
 * of the output, since each starts from the state the last one left.
 */
#include "platform/tmpl/escape.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "platform/base/strings.h"

namespace tmpl {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool oneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (s == n) return true;
  }
  return false;
}

// Elements whose content the browser does not parse as markup.
bool rawTextElement(std::string_view tag) {
  return oneOf(tag, {"script", "style", "xmp", "iframe", "noembed", "noframes", "noscript", "plaintext"});
}
// In these elements tags are not parsed but character references still are, so Insert can escape a
// value as in text. In a raw element a reference would show up literally, hence Insert refuses
// there.
bool rcdataElement(std::string_view tag) { return oneOf(tag, {"textarea", "title"}); }

bool urlAttribute(std::string_view name) {
  if (oneOf(name, {"action", "archive", "background", "cite", "classid", "codebase", "data", "formaction", "href",
                   "icon", "longdesc", "manifest", "ping", "poster", "profile", "src", "usemap", "xmlns"})) {
    return true;
  }
  // Catches names beyond the list by a part of them, such as imgurl, or image-src once
  // enterAttrValue has cut a data- prefix.
  return name.find("url") != name.npos || name.find("uri") != name.npos || name.find("src") != name.npos;
}

const char kHexDigits[] = "0123456789ABCDEF";

void appendPercent(std::string& out, unsigned char c) {
  out += '%';
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 15];
}

bool urlUnreserved(char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool urlReserved(char c) { return std::string_view("!#$&'()*+,/:;=?@[]").find(c) != std::string_view::npos; }

// The character a reference such as "#63", "#x3F" or "quest" stands for,
// where it matters for the structure of a URL.
std::optional<char32_t> decodeCharref(std::string_view ref) {
  // The number builds up digit by digit: #63 gives 6, then 63, and #x3F gives 3, then 3 * 16 + 15
  // = 63, both a question mark. urlChar has let in only digits of the right base.
  if (ref.starts_with('#')) {
    bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
    auto digits = ref.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    char32_t cp = 0;
    for (char c : digits) {
      unsigned d = isDigit(c) ? c - '0' : lower(c) - 'a' + 10;
      cp = cp * (hex ? 16 : 10) + d;
      // Holding an oversized number at 0x110000 keeps a long run of digits from wrapping round to
      // a small character.
      if (cp > 0x10FFFF) cp = 0x110000;
    }
    if (cp == 0 || cp > 0x10FFFF) return base::kRuneError;
    return cp;
  }
  static constexpr std::array<std::pair<std::string_view, char32_t>, 12> kNamed{{
      {"amp", '&'},
      {"lt", '<'},
      {"gt", '>'},
      {"quot", '"'},
      {"apos", '\''},
      {"quest", '?'},
      {"num", '#'},
      {"colon", ':'},
      {"sol", '/'},
      {"Tab", '\t'},
      {"NewLine", '\n'},
      {"nbsp", 0xA0},
  }};
  for (const auto& [name, cp] : kNamed) {
    if (ref == name) return cp;
  }
  return std::nullopt;
}

}  // namespace

std::string EscapeHTML(std::string_view s) { return base::EscapeHTML(s, true); }

// A blank would end an unquoted value, so it and the other characters below get references of
// their own. None of these references holds a blank or a >, so feed stays inside the value when it
// reads them.
std::string EscapeUnquotedAttr(std::string_view s) {
  std::string out;
  base::AppendHTMLEscaped(out, s, true, [](char c) -> std::string_view {
    switch (c) {
      case '\t':
        return "&#9;";
      case '\n':
        return "&#10;";
      case '\f':
        return "&#12;";
      case '\r':
        return "&#13;";
      case ' ':
        return "&#32;";
      case '=':
        return "&#61;";
      case '`':
        return "&#96;";
      default:
        return {};
    }
  });
  return out;
}

// Structure characters stay, while other bytes are percent-encoded one by one. The text a b%20c%
// becomes a%20b%20c%25: %20 is already an escape, but the last % has no two digits after it.
std::string NormalizeURL(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (urlUnreserved(c) || urlReserved(c)) {
      out += c;
    } else if (c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out += c;  // an escape that is already there stays as it is
    } else {
      appendPercent(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Encodes reserved characters and % too, so a value cannot start another parameter or end the
// query: a&b=50% becomes a%26b%3D50%25.
std::string EscapeURLQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (urlUnreserved(c)) {
      out += c;
    } else {
      appendPercent(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

bool SafeURLScheme(std::string_view url) {
  // Browsers drop tabs and line breaks anywhere in a URL and blanks and
  // control characters at its start before they look for a scheme.
  std::string s;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  }
  size_t start = 0;
  while (start < s.size() && static_cast<unsigned char>(s[start]) <= 0x20) ++start;
  std::string_view v = std::string_view(s).substr(start);
  // The first of these characters decides. /a:b has its slash before the colon, so it is relative
  // and passes; java, a line break and script:x have been joined into a javascript scheme and
  // fail. A colon at the very start gives an empty scheme, which fails too.
  auto end = v.find_first_of(":/?#");
  if (end == v.npos || v[end] != ':') return true;
  auto scheme = v.substr(0, end);
  return base::EqualFoldASCII(scheme, "http") || base::EqualFoldASCII(scheme, "https") ||
         base::EqualFoldASCII(scheme, "mailto");
}

void HtmlWriter::Text(std::string_view text) {
  out_.append(text);
  for (char c : text) feed(c);
}

// The failures all return before Text(v), so nothing has been written to out_ by then.
base::Result<void> HtmlWriter::Insert(std::string_view value) {
  if (in_charref_) {
    // A "&" of the template text that the value continues is literal text.
    in_charref_ = false;
    urlDecoded('&');
    for (char c : charref_) urlDecoded(static_cast<unsigned char>(c));
  }
  std::string v;
  switch (state_) {
    case State::kText:
    case State::kRCData:
      v = EscapeHTML(value);
      break;
    case State::kRawText:
      return base::Fail(fmt::format("cannot insert a value inside <{}>", raw_tag_));
    case State::kBeforeAttrValue:
    case State::kAttrValueDQ:
    case State::kAttrValueSQ:
    case State::kAttrValueUnquoted: {
      if (end_tag_) return base::Fail("cannot insert a value inside an end tag");
      if (attr_kind_ == AttrKind::kRefused) {
        return base::Fail(fmt::format("cannot insert a value into the {} attribute", attr_));
      }
      if (attr_kind_ == AttrKind::kURL) {
        // url_head_ is the decoded start of the URL written so far, so the scheme is judged on
        // both parts joined: java in the template and script:x in the value fail together. Once a
        // colon or slash has passed, the value can no longer change the scheme and skips the
        // check.
        if (url_part_ != UrlPart::kQuery && url_scheme_open_ && !SafeURLScheme(url_head_ + std::string(value))) {
          // As this goes through Text, its # moves url_part_ to kQuery, so a later value in the
          // same attribute gets EscapeURLQuery.
          v = "#ZgotmplZ";
        } else {
          v = url_part_ == UrlPart::kQuery ? EscapeURLQuery(value) : NormalizeURL(value);
        }
      } else {
        v = value;
      }
      // The HTML escaping comes second because the browser undoes it first. It also covers the &
      // that NormalizeURL keeps.
      if (state_ == State::kAttrValueDQ || state_ == State::kAttrValueSQ) {
        v = EscapeHTML(v);
      } else {
        v = EscapeUnquotedAttr(v);
        // An empty unquoted value would let the next attribute become this
        // one's value.
        if (v.empty() && state_ == State::kBeforeAttrValue) v = "\"\"";
      }
      break;
    }
    case State::kMarkupDecl:
    case State::kMarkupDeclDash:
    case State::kCommentStart:
    case State::kCommentStartDash:
    case State::kComment:
    case State::kCommentEndDash:
    case State::kCommentEnd:
    case State::kCommentEndBang:
    case State::kBogusComment:
      return base::Fail("cannot insert a value inside an HTML comment or declaration");
    case State::kTagOpen:
    case State::kEndTagOpen:
    case State::kTagName:
    case State::kBeforeAttrName:
    case State::kAttrName:
    case State::kAfterAttrName:
    case State::kAfterAttrValueQuoted:
    case State::kSelfClosing:
      return base::Fail("cannot insert a value inside a tag outside of an attribute value");
  }
  Text(v);
  return {};
}

// An end tag leads back to text, whatever its name. For a start tag the name alone decides, so a
// script tag written with a closing slash still opens raw content. raw_tag_ is kept for finding
// the matching end tag; plaintext has none, which raw_forever_ records.
void HtmlWriter::startTagEnd() {
  if (end_tag_) {
    state_ = State::kText;
    return;
  }
  if (rawTextElement(tag_)) {
    state_ = State::kRawText;
  } else if (rcdataElement(tag_)) {
    state_ = State::kRCData;
  } else {
    state_ = State::kText;
    return;
  }
  raw_tag_ = tag_;
  raw_match_ = 0;
  raw_forever_ = tag_ == "plaintext";
}

void HtmlWriter::enterAttrValue() {
  state_ = State::kBeforeAttrValue;
  std::string_view name = attr_;
  // The prefixes go first so that the rest is judged like the plain name: data-onclick is refused
  // as onclick, xlink:href is a URL as href, and xmlns:svg counts as xmlns.
  if (name.starts_with("data-")) name.remove_prefix(5);
  if (auto colon = name.find(':'); colon != name.npos) {
    name = name.substr(0, colon) == "xmlns" ? std::string_view("xmlns") : name.substr(colon + 1);
  }
  if (name.starts_with("on") || name == "style" || name == "srcdoc") {
    attr_kind_ = AttrKind::kRefused;
  } else if (urlAttribute(name)) {
    attr_kind_ = AttrKind::kURL;
  } else {
    attr_kind_ = AttrKind::kPlain;
  }
  url_part_ = UrlPart::kStart;
  url_scheme_open_ = true;
  url_head_.clear();
  in_charref_ = false;
  charref_.clear();
}

// One byte of a URL attribute's value as written; character references are
// decoded before the URL sees them.
void HtmlWriter::urlChar(char c) {
  if (attr_kind_ != AttrKind::kURL) return;
  if (in_charref_) {
    bool numeric = charref_.starts_with('#');
    if (charref_.empty()) {
      if (c == '#' || isAlpha(c)) {
        charref_ += c;
        return;
      }
    } else if (numeric) {
      bool hex = charref_.size() > 1 && (charref_[1] == 'x' || charref_[1] == 'X');
      if (charref_ == "#" && (c == 'x' || c == 'X')) {
        charref_ += c;
        return;
      }
      if ((hex ? isHex(c) : isDigit(c)) && charref_.size() < 16) {
        charref_ += c;
        return;
      }
    } else if (isAlnum(c) && charref_.size() < 32) {
      charref_ += c;
      return;
    }
    in_charref_ = false;
    std::optional<char32_t> cp;
    // A numeric reference is decoded even without its semicolon, a named one only with it. When x
    // follows &#58, the 58 decodes to a colon and the x is still read below, whereas a semicolon
    // would be used up here.
    if (numeric || c == ';') cp = decodeCharref(charref_);
    if (cp) {
      urlDecoded(*cp);
      if (c == ';') return;
    } else {
      urlDecoded('&');
      for (char r : charref_) urlDecoded(static_cast<unsigned char>(r));
    }
  }
  if (c == '&') {
    in_charref_ = true;
    charref_.clear();
    return;
  }
  urlDecoded(static_cast<unsigned char>(c));
}

// url_part_ only moves forward within a value, from kStart to kPath to kQuery. In /a?b= the slash
// enters the path and closes the scheme, and the ? opens the query; a # counts as query as well.
// Leading blanks and control characters are skipped, as in SafeURLScheme.
void HtmlWriter::urlDecoded(char32_t c) {
  if (url_part_ == UrlPart::kStart) {
    if (c <= 0x20) return;
    url_part_ = UrlPart::kPath;
  }
  if (url_part_ == UrlPart::kPath && (c == '?' || c == '#')) url_part_ = UrlPart::kQuery;
  if (url_scheme_open_) {
    if (c == ':' || c == '/' || c == '?' || c == '#') {
      url_scheme_open_ = false;
    } else if (url_head_.size() < 256) {
      base::AppendRune(url_head_, c);
    }
  }
}

// Takes one byte. Where that byte ends one part and may open the next, the state is changed first
// and the byte is fed again, so that it is judged in the new state.
void HtmlWriter::feed(char c) {
  switch (state_) {
    case State::kText:
      if (c == '<') state_ = State::kTagOpen;
      return;
    case State::kRCData:
    case State::kRawText: {
      if (raw_forever_) return;
      const size_t n = raw_tag_.size();
      // raw_match_ counts how much of the end tag has been seen: 1 for the <, 2 with the slash,
      // then one more per letter of the name. For title it reaches 2 + 5 = 7, and only then can a
      // blank, a slash or a > confirm the tag.
      if (raw_match_ == 0) {
        if (c == '<') raw_match_ = 1;
        return;
      }
      if (raw_match_ == 1) {
        if (c == '/') {
          raw_match_ = 2;
          return;
        }
      } else if (raw_match_ < 2 + n) {
        if (lower(c) == raw_tag_[raw_match_ - 2]) {
          ++raw_match_;
          return;
        }
      } else if (isSpace(c) || c == '/' || c == '>') {
        // The element's end tag: go on as in any end tag's name.
        raw_match_ = 0;
        end_tag_ = true;
        tag_ = raw_tag_;
        state_ = State::kTagName;
        feed(c);
        return;
      }
      raw_match_ = 0;
      feed(c);
      return;
    }
    case State::kTagOpen:
      if (c == '!') {
        state_ = State::kMarkupDecl;
      } else if (c == '/') {
        state_ = State::kEndTagOpen;
      } else if (isAlpha(c)) {
        end_tag_ = false;
        tag_.assign(1, lower(c));
        state_ = State::kTagName;
      } else if (c == '?') {
        state_ = State::kBogusComment;
      } else {
        state_ = State::kText;
        feed(c);
      }
      return;
    case State::kEndTagOpen:
      if (isAlpha(c)) {
        end_tag_ = true;
        tag_.assign(1, lower(c));
        state_ = State::kTagName;
      } else if (c == '>') {
        state_ = State::kText;
      } else {
        state_ = State::kBogusComment;
      }
      return;
    case State::kTagName:
      if (isSpace(c)) {
        state_ = State::kBeforeAttrName;
      } else if (c == '/') {
        state_ = State::kSelfClosing;
      } else if (c == '>') {
        startTagEnd();
      } else if (tag_.size() < 32) {
        tag_ += lower(c);
      }
      return;
    case State::kBeforeAttrName:
      if (isSpace(c)) return;
      if (c == '/' || c == '>') {
        state_ = State::kAfterAttrName;
        feed(c);
        return;
      }
      attr_.assign(1, lower(c));
      state_ = State::kAttrName;
      return;
    case State::kAttrName:
      if (isSpace(c) || c == '/' || c == '>') {
        state_ = State::kAfterAttrName;
        feed(c);
      } else if (c == '=') {
        enterAttrValue();
      } else if (attr_.size() < 64) {
        attr_ += lower(c);
      }
      return;
    case State::kAfterAttrName:
      if (isSpace(c)) return;
      if (c == '/') {
        state_ = State::kSelfClosing;
      } else if (c == '=') {
        enterAttrValue();
      } else if (c == '>') {
        startTagEnd();
      } else {
        attr_.assign(1, lower(c));
        state_ = State::kAttrName;
      }
      return;
    case State::kBeforeAttrValue:
      if (isSpace(c)) return;
      if (c == '"') {
        state_ = State::kAttrValueDQ;
      } else if (c == '\'') {
        state_ = State::kAttrValueSQ;
      } else if (c == '>') {
        startTagEnd();
      } else {
        state_ = State::kAttrValueUnquoted;
        feed(c);
      }
      return;
    case State::kAttrValueDQ:
    case State::kAttrValueSQ:
      if (c == (state_ == State::kAttrValueDQ ? '"' : '\'')) {
        state_ = State::kAfterAttrValueQuoted;
        in_charref_ = false;
      } else {
        urlChar(c);
      }
      return;
    case State::kAttrValueUnquoted:
      // A slash does not end an unquoted value: in href=/x/ both belong to it.
      if (isSpace(c)) {
        state_ = State::kBeforeAttrName;
        in_charref_ = false;
      } else if (c == '>') {
        in_charref_ = false;
        startTagEnd();
      } else {
        urlChar(c);
      }
      return;
    case State::kAfterAttrValueQuoted:
      if (isSpace(c)) {
        state_ = State::kBeforeAttrName;
      } else if (c == '/') {
        state_ = State::kSelfClosing;
      } else if (c == '>') {
        startTagEnd();
      } else {
        // No blank is needed after the closing quote; the next attribute may follow at once.
        state_ = State::kBeforeAttrName;
        feed(c);
      }
      return;
    case State::kSelfClosing:
      if (c == '>') {
        startTagEnd();
      } else {
        state_ = State::kBeforeAttrName;
        feed(c);
      }
      return;
    case State::kMarkupDecl:
      if (c == '-') {
        state_ = State::kMarkupDeclDash;
      } else {
        // A doctype comes through here too and runs to the next >. Feeding c again lets a > right
        // after the ! end it at once.
        state_ = State::kBogusComment;
        feed(c);
      }
      return;
    case State::kMarkupDeclDash:
      if (c == '-') {
        state_ = State::kCommentStart;
      } else {
        state_ = State::kBogusComment;
        feed(c);
      }
      return;
    case State::kCommentStart:
      if (c == '-') {
        state_ = State::kCommentStartDash;
      } else if (c == '>') {
        // A comment may close right after it opens, as in browsers; the same holds after one more
        // dash.
        state_ = State::kText;
      } else {
        state_ = State::kComment;
      }
      return;
    case State::kCommentStartDash:
      if (c == '-') {
        state_ = State::kCommentEnd;
      } else if (c == '>') {
        state_ = State::kText;
      } else {
        state_ = State::kComment;
      }
      return;
    case State::kComment:
      if (c == '-') state_ = State::kCommentEndDash;
      return;
    case State::kCommentEndDash:
      state_ = c == '-' ? State::kCommentEnd : State::kComment;
      return;
    case State::kCommentEnd:
      if (c == '>') {
        state_ = State::kText;
      } else if (c == '!') {
        // Browsers also end a comment at two dashes followed by ! and >.
        state_ = State::kCommentEndBang;
      } else if (c != '-') {
        state_ = State::kComment;
      }
      return;
    case State::kCommentEndBang:
      if (c == '-') {
        state_ = State::kCommentEndDash;
      } else if (c == '>') {
        state_ = State::kText;
      } else {
        state_ = State::kComment;
      }
      return;
    case State::kBogusComment:
      if (c == '>') state_ = State::kText;
      return;
  }
}

}  // namespace tmpl
