/*
 * Turns query strings, URL-encoded bodies and multipart bodies into named values and file parts.
 * ParseForm picks the body's treatment from the method and Content-Type, then adds the query;
 * ParseMultipartForm runs it first and afterwards cuts the remaining body into parts with
 * MultipartParser. Both work on the Request, whose form_parsed flag and emptied body tell a later
 * call what has been done. URL-encoded parsing keeps the good pairs and reports the first fault,
 * while multipart parsing gives the whole form or only an error. Counts and sizes are capped
 * throughout, so a small request cannot grow into a huge form.
 */
#include "platform/http/form.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>

#include "platform/base/strings.h"
#include "platform/http/wire.h"

namespace httpd {

// The extern declarations in form.h give these constants external linkage; without them a const at
// namespace scope would be private to this file.
const base::Error ErrFormTooLarge = base::Error::New("http: POST too large");
const base::Error ErrNotMultipart = base::Error::New("request Content-Type isn't multipart/form-data");
const base::Error ErrMissingBoundary = base::Error::New("no multipart boundary param in Content-Type");
const base::Error ErrMessageTooLarge = base::Error::New("multipart: message too large");

namespace {

// Counts every opened part, including those later skipped for want of a name.
constexpr int kMaxParts = 1000;
// Shared by all parts of one body, not granted to each part.
constexpr int kMaxHeaderLines = 10000;
// A body of 10 MB must not bring a million fields.
constexpr int kMaxQueryPairs = 10000;

std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), LowerASCII);
  return out;
}

// Undoes query escaping: '+' is a blank, %XX a byte.
base::Result<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Plain bytes are copied a run at a time, up to the next '+' or '%'.
  size_t plus = s.find('+'), percent = s.find('%');
  // plus and percent hold the next place of each character and are searched again only once
  // passed, so the work stays linear. "x+y%32" copies "x", adds a blank, copies "y", then turns
  // %32 into '2'. When neither is left both are npos, and the minimum is the end of the text.
  for (size_t i = 0; i < s.size();) {
    size_t stop = std::min({plus, percent, s.size()});
    out.append(s.substr(i, stop - i));
    i = stop;
    if (i == s.size()) break;
    if (i == plus) {
      out += ' ';
      plus = s.find('+', ++i);
      continue;
    }
    // Both digits must lie inside the text. A bad first digit makes lo negative as well, so one
    // test covers both.
    int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = hi >= 0 ? HexValue(s[i + 2]) : -1;
    // substr stops at the end of the text, so a cut escape is quoted as it stands: "%2".
    if (lo < 0) return base::Fail("invalid URL escape " + base::Quote(s.substr(i, 3)));
    out += static_cast<char>(hi * 16 + lo);
    i += 3;
    if (plus < i) plus = s.find('+', i);
    percent = s.find('%', i);
  }
  return out;
}

// These characters end a token, and they are also the ones a backslash may escape in a quoted
// value.
bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

bool isTokenChar(char c) {
  // As an unsigned value a byte such as 0xE2 is 226 and fails the upper bound whether or not char
  // is signed.
  auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x7f && !isTSpecial(c);
}

// Cuts the longest token off the front of s. Empty text means s did not start with one, which
// callers treat as a syntax fault.
std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  auto token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\r' || s[0] == '\n')) s.remove_prefix(1);
}

std::string_view trimSpace(std::string_view s) {
  skipSpace(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A parameter value: a token, or a quoted string in which a backslash
// escapes a special character (any other backslash stays, as in a Windows
// file name). Gives false when there is no value.
bool consumeValue(std::string_view& s, std::string& value) {
  if (s.empty()) return false;
  if (s[0] != '"') {
    auto token = consumeToken(s);
    value = std::string(token);
    return !token.empty();
  }
  value.clear();
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      // Leaves s just after the closing quote. On failure inside a quoted string s is not moved,
      // and parsing of the header value ends there.
      s.remove_prefix(i + 1);
      return true;
    }
    // So "q\"uote" loses its backslash, while the one in "C:\dir" stays because 'd' is not
    // special.
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      value += s[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    value += c;
  }
  return false;
}

// An extended value of RFC 2231 ("utf-8''%e2%82%ac"), for UTF-8 and ASCII.
std::optional<std::string> decodeExtended(std::string_view v) {
  // The form is charset'language'text. In "utf-8''%e2%82%ac" the quotes are at 5 and 6, the text
  // starts at 7 and decodes to three bytes; the language is ignored.
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  auto charset = toLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  auto text = v.substr(q2 + 1);
  if (text.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    int hi = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    int lo = hi >= 0 ? HexValue(text[i + 2]) : -1;
    if (lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own step passes the '%'.
    i += 2;
  }
  return out;
}

// Checks a media type ("text/plain") or disposition type ("form-data").
base::Error checkType(std::string_view t) {
  // t is this function's own copy of the view, so consuming it leaves the caller's text alone.
  if (consumeToken(t).empty()) return base::Error::New("mime: no media type");
  // A lone token is accepted because dispositions such as "form-data" have no slash.
  if (t.empty()) return {};
  if (t[0] != '/') return base::Error::New("mime: expected slash after first token");
  t.remove_prefix(1);
  if (consumeToken(t).empty()) return base::Error::New("mime: expected token after slash");
  if (!t.empty()) return base::Error::New("mime: unexpected content after media subtype");
  return {};
}

struct MediaType {
  std::string type;  // lower case: "multipart/form-data", "form-data"
  std::map<std::string, std::string> params;  // names in lower case
};

// Parses a Content-Type or Content-Disposition value. A malformed type
// leaves out.type empty; malformed parameters still give the type, with the
// error.
base::Error parseMediaType(std::string_view v, MediaType& out) {
  auto semi = v.find(';');
  out.type = toLower(trimSpace(v.substr(0, semi)));
  if (auto err = checkType(out.type)) {
    out.type.clear();
    return err;
  }
  std::map<std::string, std::string> extended;
  // rest starts at the semicolon itself, so each round of the loop can demand one before a
  // parameter.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  for (;;) {
    skipSpace(rest);
    if (rest.empty()) break;
    auto bad = base::Error::New("mime: invalid media parameter");
    if (rest[0] != ';') return bad;
    rest.remove_prefix(1);
    skipSpace(rest);
    if (rest.empty()) break;  // a trailing semicolon
    std::string key = toLower(consumeToken(rest));
    skipSpace(rest);
    if (key.empty() || rest.empty() || rest[0] != '=') return bad;
    rest.remove_prefix(1);
    skipSpace(rest);
    std::string value;
    if (!consumeValue(rest, value)) return bad;
    // Starred names wait in a map of their own, so "name*" wins over "name" whichever comes first.
    auto& into = key.find('*') == std::string::npos ? out.params : extended;
    // A repeated name is tolerated if its value is the same; with two values none can be chosen,
    // so all parameters are dropped and only the type remains.
    if (auto [it, fresh] = into.emplace(key, value); !fresh && it->second != value) {
      out.params.clear();
      return base::Error::New("mime: duplicate parameter name");
    }
  }
  // "name*" carries an encoded value that replaces "name"; continued
  // values ("name*0", "name*1*") are not supported and are left out.
  for (const auto& [key, value] : extended) {
    // The only star must be the last character: "name*" has it at 4 of 5 characters and passes,
    // "name*0" and "name*1*" do not. A value that fails to decode leaves a plain "name" in place.
    if (key.size() < 2 || key.find('*') != key.size() - 1) continue;
    if (auto decoded = decodeExtended(value)) out.params[key.substr(0, key.size() - 1)] = *decoded;
  }
  return {};
}

// Leaves out CR and LF, unlike skipSpace, because delimiterAt must still see the line end.
bool isLWSP(char c) { return c == ' ' || c == '\t'; }

// A cursor over a multipart body.
class MultipartParser {
 public:
  // For "XyZ" the two patterns are "--XyZ" and the same after CRLF. The second is built from the
  // first, so dash_ must stay declared before nl_dash_. The body is only viewed and must last
  // through Parse.
  MultipartParser(std::string_view body, std::string_view boundary)
      : body_(body), dash_("--" + std::string(boundary)), nl_dash_("\r\n" + dash_) {}

  base::Result<MultipartForm> Parse(int64_t max_memory);

 private:
  // kNone lets the search go on, since the bytes were ordinary content; kBad is a delimiter with
  // junk behind it and refuses the body.
  enum class Delimiter { kNone, kOpen, kClose, kBad };
  // What starts at pos, which holds dash_: sets next past its line.
  Delimiter delimiterAt(size_t pos, size_t& next) const;
  // Moves pos past the blank line that ends the headers, and takes each header line off
  // lines_left.
  base::Result<std::vector<HeaderMap::Field>> readHeaders(size_t& pos, int& lines_left) const;

  std::string_view body_;
  std::string dash_, nl_dash_;
};

MultipartParser::Delimiter MultipartParser::delimiterAt(size_t pos, size_t& next) const {
  size_t i = pos + dash_.size();
  // "--XyZ--" closes. "--XyZ-not" does not: its next two bytes are "-n", so it counts as a longer
  // word.
  bool close = body_.substr(i, 2) == "--";
  if (close) {
    i += 2;
  } else if (i < body_.size() && !isLWSP(body_[i]) && body_[i] != '\r' && body_[i] != '\n') {
    return Delimiter::kNone;  // a longer word that begins like the boundary
  }
  while (i < body_.size() && isLWSP(body_[i])) ++i;
  // Blanks may pad the line, but CRLF must follow. Only a closing delimiter may instead end with
  // the body. next is set in just these two cases.
  if (body_.substr(i, 2) == "\r\n") {
    next = i + 2;
  } else if (close && i == body_.size()) {
    next = i;
  } else {
    return Delimiter::kBad;
  }
  return close ? Delimiter::kClose : Delimiter::kOpen;
}

base::Result<std::vector<HeaderMap::Field>> MultipartParser::readHeaders(size_t& pos, int& lines_left) const {
  std::vector<HeaderMap::Field> fields;
  for (;;) {
    auto end = body_.find("\r\n", pos);
    if (end == std::string_view::npos) return base::Fail("unexpected EOF");
    auto line = body_.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) return fields;
    // With 10000 lines allowed, the 10001st brings the count to -1. The blank line is not charged.
    if (--lines_left < 0) return base::Fail(ErrMessageTooLarge);
    auto colon = line.find(':');
    auto name = line.substr(0, colon);
    // The name must be a token right up to the colon, so a folded line or a blank before the colon
    // is refused. The explicit length 3 makes the NUL part of the set of forbidden bytes.
    if (colon == std::string_view::npos || name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar) ||
        line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return base::Fail("malformed MIME header line: " + std::string(line));
    }
    fields.emplace_back(std::string(name), std::string(trimSpace(line.substr(colon + 1))));
  }
}

base::Result<MultipartForm> MultipartParser::Parse(int64_t max_memory) {
  int64_t budget;
  // A negative max_memory forfeits the reserve too, so no named part fits. The next branch avoids
  // overflow in the sum below it.
  if (max_memory < 0) {
    budget = 0;
  } else if (max_memory > std::numeric_limits<int64_t>::max() - kMultipartReserve) {
    budget = std::numeric_limits<int64_t>::max();
  } else {
    budget = max_memory + kMultipartReserve;
  }

  // The first delimiter, after an optional preamble.
  size_t next = 0;
  // A delimiter at the very start has no CRLF before it, so the search below would miss it.
  Delimiter d = body_.starts_with(dash_) ? delimiterAt(0, next) : Delimiter::kNone;
  for (size_t search = 0; d == Delimiter::kNone;) {
    auto found = body_.find(nl_dash_, search);
    if (found == std::string_view::npos) return base::Fail("multipart: NextPart: EOF");
    // Adding 2 steps over the CRLF to the dashes.
    d = delimiterAt(found + 2, next);
    search = found + 1;
  }

  MultipartForm form;
  int parts = 0, header_lines = kMaxHeaderLines;
  while (d == Delimiter::kOpen) {
    if (++parts > kMaxParts) return base::Fail(ErrMessageTooLarge);
    size_t pos = next;
    size_t header_start = pos;
    auto fields = readHeaders(pos, header_lines);
    if (!fields) return base::Fail(fields.error());
    int64_t header_size = static_cast<int64_t>(pos - header_start);

    // The content runs to the next CRLF and delimiter.
    size_t end = pos;
    // Text that merely resembles the delimiter stays in the content. Once a real one is found, d
    // and next already describe the following part, so the loop may continue from any later point.
    for (;;) {
      end = body_.find(nl_dash_, end);
      if (end == std::string_view::npos) return base::Fail("unexpected EOF");
      d = delimiterAt(end + 2, next);
      if (d == Delimiter::kBad) return base::Fail("multipart: malformed delimiter line");
      if (d != Delimiter::kNone) break;
      ++end;
    }
    auto content = body_.substr(pos, end - pos);

    HeaderMap header;
    for (auto& [k, v] : *fields) header.Add(std::move(k), std::move(v));
    MediaType disposition;
    // Even a usable type is discarded when its parameters are malformed, and the part is then
    // skipped.
    if (parseMediaType(header.Get("Content-Disposition"), disposition)) disposition = {};
    // A missing name reads as empty text, the same as an empty one.
    std::string name = disposition.type == "form-data" ? disposition.params["name"] : std::string();
    if (name.empty()) continue;
    std::string filename = disposition.params["filename"];

    constexpr int64_t kEntryOverhead = 200, kFileOverhead = 100;
    // Charged before the content is copied. A field "a" holding one byte costs 1 + 200 + 1 = 202;
    // a file also pays for its header bytes and 100 more.
    budget -= static_cast<int64_t>(name.size()) + kEntryOverhead + static_cast<int64_t>(content.size());
    if (!filename.empty()) budget -= header_size + kFileOverhead;
    if (budget < 0) return base::Fail(ErrMessageTooLarge);

    // An empty filename makes the part an ordinary value.
    if (filename.empty()) {
      form.value.Add(std::move(name), std::string(content));
      continue;
    }
    // Only the last element of a sent path names the file.
    while (filename.size() > 1 && filename.back() == '/') filename.pop_back();
    // "dir/a.txt" becomes "a.txt" and "dir/" has already become "dir"; a lone "/" is kept.
    if (auto slash = filename.rfind('/'); slash != std::string::npos && filename.size() > 1) {
      filename.erase(0, slash + 1);
    }
    form.files.push_back(FilePart{std::move(name), std::move(filename), std::move(header), std::string(content)});
  }
  // Only the first delimiter can get here as kBad, since the loop returns for later ones. Text
  // after the closing delimiter is not examined.
  if (d == Delimiter::kBad) return base::Fail("multipart: malformed delimiter line");
  return form;
}

bool validBoundary(std::string_view b) {
  // The emptiness test must come first, as back() needs a character.
  if (b.empty() || b.size() > 70 || b.back() == ' ') return false;
  return std::all_of(b.begin(), b.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
  });
}

}  // namespace

base::Result<void> ParseQuery(std::string_view query, Values& out) {
  base::Error first;
  // Every piece between '&' signs counts towards the limit, also empty and skipped ones.
  for (int pairs = 0; !query.empty(); ++pairs) {
    if (pairs == kMaxQueryPairs) {
      if (!first) first = base::Error::New("number of URL query parameters exceeded limit");
      break;
    }
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = base::Error::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // Only the first '=' splits: "a=1=2" gives the value "1=2", and "a" alone gives an empty
    // value.
    auto eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Both halves are decoded before anything is added, so a pair goes in whole or not at all.
    if (!key || !value) {
      if (!first) first = key ? value.error() : key.error();
      continue;
    }
    out.Add(std::move(*key), std::move(*value));
  }
  if (first) return base::Fail(first);
  return {};
}

base::Result<Values> ParseQuery(std::string_view query) {
  Values out;
  if (auto r = ParseQuery(query, out); !r) return base::Fail(r.error());
  return out;
}

base::Result<void> ParseForm(Request& r) {
  if (r.form_parsed) return {};
  // Set before any parsing, so a failed parse is not repeated; later calls return success.
  r.form_parsed = true;
  base::Error err;
  Values post;
  if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    std::string_view ct = r.header.Get("Content-Type");
    // Stands in for a missing type, which parseMediaType would otherwise report as an error.
    if (ct.empty()) ct = "application/octet-stream";
    MediaType type;
    // type may be filled in despite an error, in which case the body is still parsed.
    err = parseMediaType(ct, type);
    if (type.type == "application/x-www-form-urlencoded") {
      if (static_cast<int64_t>(r.body.size()) > kMaxFormBody) {
        err = ErrFormTooLarge;
      } else if (auto parsed = ParseQuery(r.body, post); !parsed && !err) {
        err = parsed.error();
      }
      // Emptied after a fault or an oversized body as well.
      r.body.clear();
    }
  }
  // The copy must precede the move on the next line, which leaves post unusable.
  r.post_form = post;
  r.form = std::move(post);
  Values query;
  if (auto parsed = ParseQuery(r.raw_query, query); !parsed && !err) err = parsed.error();
  r.form.Append(query);
  if (err) return base::Fail(err);
  return {};
}

base::Result<MultipartForm> ReadMultipartForm(std::string_view body, std::string_view boundary, int64_t max_memory) {
  if (!validBoundary(boundary)) return base::Fail("multipart: invalid boundary");
  return MultipartParser(body, boundary).Parse(max_memory);
}

base::Result<void> ParseMultipartForm(Request& r, int64_t max_memory) {
  // Must be read before ParseForm, which sets the flag.
  bool parsed_before = r.form_parsed;
  // Held back until the end, so a fault in the query does not stop the parts from being read.
  auto form_result = ParseForm(r);

  std::string_view ct = r.header.Get("Content-Type");
  MediaType type;
  if (ct.empty() || parseMediaType(ct, type) || type.type != "multipart/form-data") {
    return base::Fail(ErrNotMultipart);
  }
  auto boundary = type.params.find("boundary");
  if (boundary == type.params.end()) return base::Fail(ErrMissingBoundary);
  // An earlier call has read the body already.
  if (parsed_before && r.body.empty()) return {};

  auto form = ReadMultipartForm(r.body, boundary->second, max_memory);
  // The parts own copies of their text, so the body can go now, even if parsing failed.
  r.body.clear();
  if (!form) return base::Fail(form.error());
  for (const auto& [name, values] : form->value.fields()) {
    for (const auto& v : values) {
      r.form.Add(name, v);
      r.post_form.Add(name, v);
    }
  }
  return form_result;
}

}  // namespace httpd
