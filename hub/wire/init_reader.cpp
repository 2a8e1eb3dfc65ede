#include "hub/wire/init_reader.h"

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>

#include "hub/wire/json_chars.h"
#include "hub/wire/syntax_error.h"
#include "platform/base/encoding.h"
#include "platform/base/strings.h"

namespace hub::wire {

// Reading
//
// The body goes through the event parser, whose events fill the fields and
// note the first wrong kind or bad Base64; a syntax error anywhere in the
// value overrides those, so the outcome is as if the whole value had been
// checked first. Malformed input is then described by a small scan of our
// own that finds the offending character and what the grammar wanted there.

namespace {

namespace json = boost::json;

// Bodies are flat objects; the limit only bounds what hostile input can make
// the parser hold (its stack grows by about a hundred bytes a level).
constexpr size_t kMaxDepth = 1000;

constexpr std::string_view kMessage = "PeerInitArgs";
constexpr std::string_view kFieldNames[] = {"EncPubKey", "PubSignKey"};

// Whether key equals name, an ASCII field name, under Unicode simple case
// folding. Besides ASCII case, two characters fold onto ASCII letters: the
// Kelvin sign onto k and the long s onto s. A byte that is not valid UTF-8
// matches nothing.
bool foldEqual(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i == key.size()) return false;
    char c = key[i];
    if (static_cast<uint8_t>(c) < 0x80) {
      if (LowerASCII(c) != LowerASCII(want)) return false;
      ++i;
      continue;
    }
    auto [r, n] = base::DecodeRune(key.substr(i));
    bool folds = (r == 0x212A && LowerASCII(want) == 'k') || (r == 0x17F && LowerASCII(want) == 's');
    if (!folds) return false;
    i += n;
  }
  return i == key.size();
}

// The field a key selects: its index in kFieldNames, or -1.
int fieldOf(std::string_view key) {
  for (int i = 0; i < 2; ++i)
    if (key == kFieldNames[i]) return i;
  for (int i = 0; i < 2; ++i)
    if (foldEqual(key, kFieldNames[i])) return i;
  return -1;
}

// The event parser rejects two things that are valid JSON: \u escapes of
// unpaired UTF-16 surrogates and exponents too large for it. Neither can
// matter here: a lone surrogate stands for U+FFFD, and numbers are only ever
// wrong kinds or skipped. This rewrites both in place of the same length
// (the surrogate as \ufffd, the exponent digits as zeros), so offsets stay
// the same. Gives nothing when there was nothing to rewrite.
std::optional<std::string> withoutParserLimits(std::string_view s) {
  std::optional<std::string> out;
  auto patch = [&](size_t at, std::string_view with) {
    if (!out) out.emplace(s);
    out->replace(at, with.size(), with);
  };
  auto hex4 = [&](size_t at) -> int {  // the value of four hex digits at at, or -1
    if (at + 4 > s.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      if (!IsHex(s[k])) return -1;
      v = v * 16 + (IsDigit(s[k]) ? s[k] - '0' : LowerASCII(s[k]) - 'a' + 10);
    }
    return v;
  };
  bool inString = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\' && i + 1 < s.size() && s[i + 1] == 'u') {
        int u = hex4(i + 2);
        if (u >= 0xD800 && u <= 0xDFFF) {
          bool pair = u <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' && hex4(i + 8) >= 0xDC00 &&
                      hex4(i + 8) <= 0xDFFF;
          if (pair) {
            i += 12;
            continue;
          }
          patch(i + 2, "fffd");
        }
        i += u >= 0 ? 6 : 2;
        continue;
      } else if (c == '\\') {
        i += 2;
        continue;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if ((c == 'e' || c == 'E') && i > 0 && IsDigit(s[i - 1])) {
      size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      size_t k = j;
      while (k < s.size() && IsDigit(s[k])) ++k;
      if (k - j > 9) patch(j, std::string(k - j, '0'));
      i = k;
      continue;
    }
    ++i;
  }
  return out;
}

// Receives the parser's events for one body.
class ArgsHandler {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  PeerInitArgs args;
  base::Error firstError;  // the first wrong kind or bad Base64 in text order

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (depth_ > 0) wrongKind("object");
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    wrongKind("array");
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    field_ = fieldOf(whole(s));
    part_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (selected()) part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (!selected()) return wrongKind("string");
    auto decoded = base::Base64Decode(whole(s));
    part_.clear();
    if (!decoded) return note(atField(decoded.error().text(), ErrNotBase64));
    slot() = std::move(*decoded);
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, json::error_code&) { return wrongKind("number"); }
  bool on_uint64(uint64_t, json::string_view, json::error_code&) { return wrongKind("number"); }
  bool on_double(double, json::string_view, json::error_code&) { return wrongKind("number"); }
  bool on_bool(bool, json::error_code&) { return wrongKind("boolean"); }

  bool on_null(json::error_code&) {
    if (selected()) slot().reset();
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Whether the value now arriving is the value of a field's key.
  bool selected() const { return depth_ == 1 && field_ >= 0; }
  Bytes& slot() { return field_ == 0 ? args.EncPubKey : args.PubSignKey; }

  // The text of a key or string delivered in parts, or s alone.
  std::string_view whole(json::string_view s) {
    if (part_.empty()) return {s.data(), s.size()};
    part_.append(s.data(), s.size());
    return part_;
  }

  // An error of the selected field's value.
  base::Error atField(std::string text, const base::Error& cause) const {
    return base::WithDetail(std::move(text), base::FieldAtFault{std::string(kFieldNames[field_])}, cause);
  }

  bool note(base::Error err) {
    if (!firstError) firstError = std::move(err);
    return true;
  }

  // A value of the given kind arrived: wrong as the whole body or as a
  // field's value, and skipped anywhere else.
  bool wrongKind(std::string_view kind) {
    if (depth_ == 0)
      return note(
          base::Wrap(fmt::format("json: cannot unmarshal {} into {} of type object", kind, kMessage), ErrWrongKind));
    if (selected())
      return note(atField(
          fmt::format("json: cannot unmarshal {} into {}.{} of type bytes", kind, kMessage, kFieldNames[field_]),
          ErrWrongKind));
    return true;
  }

  size_t depth_ = 0;  // containers open around the current event
  int field_ = -1;    // the field selected by the last key of the body's object
  std::string part_;  // a key or selected string delivered in parts
};

json::parse_options parseOptions() {
  json::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;
  return opt;
}

// One parse of text; a failure is the parser's own error code.
struct Parsed {
  json::error_code ec;
  ArgsHandler handler;
};

void parse(std::string_view text, Parsed& out) {
  json::basic_parser<ArgsHandler> p(parseOptions());
  p.write_some(false, text.data(), text.size(), out.ec);
  out.handler = std::move(p.handler());
}

}  // namespace

const base::Error ErrMalformedJSON = base::Error::New("malformed JSON");
const base::Error ErrWrongKind = base::Error::New("wrong JSON kind");
const base::Error ErrNotBase64 = base::Error::New("not Base64");

base::Result<PeerInitArgs> ReadPeerInitArgs(std::string_view body) {
  Parsed parsed;
  parse(body, parsed);
  std::optional<std::string> rewritten;
  if (parsed.ec && parsed.ec != json::error::incomplete && (rewritten = withoutParserLimits(body))) {
    body = *rewritten;
    parsed = Parsed{};
    parse(body, parsed);
  }
  if (auto ec = parsed.ec) {
    if (ec == json::error::incomplete) {
      bool blank = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
      return base::Fail(base::Wrap(blank ? "EOF" : "unexpected EOF", ErrMalformedJSON));
    }
    if (ec == json::error::too_deep) {
      return base::Fail(base::Wrap(fmt::format("exceeded max depth of {}", kMaxDepth), ErrMalformedJSON));
    }
    std::string text = DescribeSyntax(body);
    if (text.empty()) text = fmt::format("invalid JSON: {}", ec.message());
    return base::Fail(base::Wrap(std::move(text), ErrMalformedJSON));
  }
  if (parsed.handler.firstError) return base::Fail(parsed.handler.firstError);
  return std::move(parsed.handler.args);
}

}  // namespace hub::wire
