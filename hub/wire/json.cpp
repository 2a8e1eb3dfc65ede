#include "hub/wire/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "platform/base/encoding.h"
#include "platform/base/strings.h"

namespace hub::wire {

// ---------------------------------------------------------------------------
// Writing
//
// Every state fetch of every peer goes through here, so the text goes into
// one buffer: each piece's upper bound is reserved first, and the piece is
// written through a plain pointer.

namespace {

constexpr std::string_view kNull = "null";
constexpr std::string_view kStateOpen = R"({"Peers":[)";
constexpr std::string_view kStateClose = "]}";
constexpr std::string_view kRespPeerIP = R"({"PeerIP":)";
constexpr std::string_view kRespNetwork = R"(,"Network":)";
constexpr std::string_view kRespState = R"(,"NetworkState":)";
constexpr std::string_view kPeerIP = R"({"PeerIP":)";
constexpr std::string_view kVersion = R"(,"Version":)";
constexpr std::string_view kName = R"(,"Name":)";
constexpr std::string_view kPublicIP = R"(,"PublicIP":)";
constexpr std::string_view kPort = R"(,"Port":)";
constexpr std::string_view kRelay = R"(,"Relay":)";
constexpr std::string_view kPubKey = R"(,"PubKey":)";
constexpr std::string_view kPubSignKey = R"(,"PubSignKey":)";

constexpr size_t kSlots = std::tuple_size_v<decltype(NetworkState::Peers)>;
static_assert(kSlots == 256, "a slot index is one byte");

constexpr size_t kMaxU8 = 3;      // "255"
constexpr size_t kMaxU16 = 5;     // "65535"
constexpr size_t kMaxI64 = 20;    // "-9223372036854775808"
constexpr size_t kMaxBool = 5;    // "false"
constexpr size_t kMaxEscape = 6;  // one input byte gives at most "\u00XX" or "\ufffd"
constexpr size_t kMaxGuess = 256 << 10;  // of the room made ahead for a whole state

// A peer object without its name and byte strings, at its longest.
constexpr size_t kPeerFixed = kPeerIP.size() + kMaxU8 + kVersion.size() + kMaxI64 + kName.size() + 2 +
                              kPublicIP.size() + kPort.size() + kMaxU16 + kRelay.size() + kMaxBool +
                              kPubKey.size() + kPubSignKey.size() + 1;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789abcdef";

// How a byte below 0x80 appears inside a name: 0 as itself, 'u' as \u00XX,
// any other value as a backslash and that letter.
constexpr std::array<char, 128> escapeTable() {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  return t;
}
constexpr auto kEscape = escapeTable();

size_t bytesBound(const Bytes& b) { return b ? 2 + (b->size() + 2) / 3 * 4 : kNull.size(); }

size_t peerBound(const PeerRef& peer) {
  return kPeerFixed + kMaxEscape * peer.Name.size() + bytesBound(peer.PublicIP) + bytesBound(peer.PubKey) +
         bytesBound(peer.PubSignKey);
}

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

template <typename Int>
char* putInt(char* p, Int v) {
  return std::to_chars(p, p + kMaxI64, v).ptr;
}

// Every pair of Base64 symbols, indexed by the 12 bits they stand for, so
// three bytes take two lookups.
constexpr auto kBase64Pairs = [] {
  std::array<char, 2 * 4096> t{};
  for (size_t v = 0; v < 4096; ++v) {
    t[2 * v] = kBase64[v >> 6];
    t[2 * v + 1] = kBase64[v & 63];
  }
  return t;
}();

char* putBase64(char* p, std::string_view data) {
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    std::memcpy(p, &kBase64Pairs[2 * (v >> 12)], 2);
    std::memcpy(p + 2, &kBase64Pairs[2 * (v & 0xfff)], 2);
    p += 4;
  }
  if (size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
    *p++ = kBase64[v >> 18 & 63];
    *p++ = kBase64[v >> 12 & 63];
    *p++ = rest == 2 ? kBase64[v >> 6 & 63] : '=';
    *p++ = '=';
  }
  return p;
}

char* putBytes(char* p, const Bytes& b) {
  if (!b) return put(p, kNull);
  *p++ = '"';
  p = putBase64(p, *b);
  *p++ = '"';
  return p;
}

char* putUnicodeEscape(char* p, std::string_view four) {
  *p++ = '\\';
  *p++ = 'u';
  return put(p, four);
}

char* putName(char* p, std::string_view s) {
  *p++ = '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      char e = kEscape[c];
      if (e == 0) {
        *p++ = char(c);
      } else if (e == 'u') {
        const char hex[] = {'0', '0', kHex[c >> 4], kHex[c & 15]};
        p = putUnicodeEscape(p, {hex, 4});
      } else {
        *p++ = '\\';
        *p++ = e;
      }
      ++i;
      continue;
    }
    auto [r, n] = base::DecodeRune(s.substr(i));
    if (r == base::kRuneError && n == 1) {
      p = putUnicodeEscape(p, "fffd");
    } else if (r == 0x2028) {
      p = putUnicodeEscape(p, "2028");
    } else if (r == 0x2029) {
      p = putUnicodeEscape(p, "2029");
    } else {
      p = put(p, s.substr(i, n));
    }
    i += n;
  }
  *p++ = '"';
  return p;
}

char* putPeer(char* p, const PeerRef& peer) {
  p = put(p, kPeerIP);
  p = putInt(p, unsigned(peer.PeerIP));
  p = put(p, kVersion);
  p = putInt(p, peer.Version);
  p = put(p, kName);
  p = putName(p, peer.Name);
  p = put(p, kPublicIP);
  p = putBytes(p, peer.PublicIP);
  p = put(p, kPort);
  p = putInt(p, unsigned(peer.Port));
  p = put(p, kRelay);
  p = put(p, peer.Relay ? "true" : "false");
  p = put(p, kPubKey);
  p = putBytes(p, peer.PubKey);
  p = put(p, kPubSignKey);
  p = putBytes(p, peer.PubSignKey);
  *p++ = '}';
  return p;
}

// ",null" for every slot, so a run of empty slots is one copy.
constexpr auto kCommaNulls = [] {
  std::array<char, 5 * kSlots> t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = ",null"[i % 5];
  return t;
}();

// The empty slots from..to-1, after the slot before them if any.
char* putNulls(char* p, size_t from, size_t to) {
  if (from == to) return p;
  size_t skip = from == 0 ? 1 : 0;  // no comma before the first slot
  return put(p, {kCommaNulls.data() + skip, 5 * (to - from) - skip});
}

// Grows out by bound bytes, lets write fill them from a pointer and keeps
// what it wrote.
template <typename Write>
void appendBounded(std::string& out, size_t bound, Write write) {
  size_t old = out.size();
  out.resize_and_overwrite(old + bound, [&](char* buf, size_t) {
    char* end = write(buf + old);
    return size_t(end - buf);
  });
}

// The registration answer up to its state.
size_t respOpenBound(const Bytes& network) {
  return kRespPeerIP.size() + kMaxU8 + kRespNetwork.size() + bytesBound(network) + kRespState.size();
}
void appendRespOpen(std::string& out, uint8_t peerIP, const Bytes& network) {
  appendBounded(out, respOpenBound(network), [&](char* p) {
    p = put(p, kRespPeerIP);
    p = putInt(p, unsigned(peerIP));
    p = put(p, kRespNetwork);
    p = putBytes(p, network);
    return put(p, kRespState);
  });
}

}  // namespace

StateWriter::StateWriter(std::string& out) : out_(out) {
  // Room for the empty state; peers grow it as they come.
  out_.reserve(out_.size() + kStateOpen.size() + kSlots * 5 + kStateClose.size() + 2);
  out_.append(kStateOpen);
}

StateWriter::StateWriter(std::string& out, uint8_t peerIP, const Bytes& network) : out_(out), resp_(true) {
  out_.reserve(out_.size() + respOpenBound(network) + kStateOpen.size() + kSlots * 5 + kStateClose.size() + 2);
  appendRespOpen(out_, peerIP, network);
  out_.append(kStateOpen);
}

bool StateWriter::Put(size_t i, const PeerRef& peer) {
  if (i < next_ || i >= kSlots || finished_) return false;
  if (next_ == 0 && !grown_) {
    // The first peer: room for as many more like it as there are slots
    // after it (its bound less the escapes that names rarely need, and at
    // most kMaxGuess in all), so that a full state is written without the
    // text growing, and being copied, a step at a time. Each piece still
    // reserves its own bound.
    grown_ = true;
    size_t like = peerBound(peer) - (kMaxEscape - 1) * peer.Name.size() + 1;
    out_.reserve(out_.size() + std::min((kSlots - i) * like + 5 * i + kStateClose.size() + 2, kMaxGuess));
  }
  appendBounded(out_, 5 * (i - next_) + 1 + peerBound(peer), [&](char* p) {
    p = putNulls(p, next_, i);
    if (i > 0) *p++ = ',';
    return putPeer(p, peer);
  });
  next_ = i + 1;
  return true;
}

void StateWriter::Finish() {
  if (finished_) return;
  finished_ = true;
  appendBounded(out_, 5 * (kSlots - next_) + kStateClose.size() + 2, [&](char* p) {
    p = putNulls(p, next_, kSlots);
    p = put(p, kStateClose);
    if (resp_) *p++ = '}';
    *p++ = '\n';
    return p;
  });
}

void AppendInitResp(std::string& out, uint8_t peerIP, const Bytes& network, std::string_view state) {
  if (state.ends_with('\n')) state.remove_suffix(1);
  out.reserve(out.size() + respOpenBound(network) + state.size() + 2);
  appendRespOpen(out, peerIP, network);
  out.append(state);
  out.append("}\n");
}

void AppendJSON(std::string& out, const NetworkState& state) {
  StateWriter w(out);
  for (size_t i = 0; i < kSlots; ++i) {
    if (state.Peers[i]) w.Put(i, RefOf(*state.Peers[i]));
  }
  w.Finish();
}

void AppendJSON(std::string& out, const PeerInitResp& resp) {
  StateWriter w(out, resp.PeerIP, resp.Network);
  for (size_t i = 0; i < kSlots; ++i) {
    if (resp.NetworkState.Peers[i]) w.Put(i, RefOf(*resp.NetworkState.Peers[i]));
  }
  w.Finish();
}

// ---------------------------------------------------------------------------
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

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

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
      if (lowerASCII(c) != lowerASCII(want)) return false;
      ++i;
      continue;
    }
    auto [r, n] = base::DecodeRune(key.substr(i));
    bool folds = (r == 0x212A && lowerASCII(want) == 'k') || (r == 0x17F && lowerASCII(want) == 's');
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

// The offending character of a syntax error, quoted for the message.
std::string quoteChar(std::string_view rest) {
  char c = rest[0];
  switch (c) {
    case '\'': return R"('\'')";
    case '\\': return R"('\\')";
    case '\b': return R"('\b')";
    case '\f': return R"('\f')";
    case '\n': return R"('\n')";
    case '\r': return R"('\r')";
    case '\t': return R"('\t')";
    default: break;
  }
  auto u = static_cast<uint8_t>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  if (u >= 0x80) {
    auto [r, n] = base::DecodeRune(rest);
    if (!(r == base::kRuneError && n == 1) && r >= 0xA0 && r != 0x2028 && r != 0x2029)
      return fmt::format("'{}'", rest.substr(0, n));
  }
  return fmt::format("'\\x{:02x}'", u);
}

// Finds the first place where text stops being a JSON value and says why:
// "EOF", "unexpected EOF" or "invalid character ... <context>". Gives an
// empty text when the text starts with a complete value.
std::string describeSyntax(std::string_view s) {
  enum class Want { Value, ValueOrClose, KeyOrClose, Key, Colon, Next };
  std::vector<char> open;  // '{' and '[' of the containers around the position
  Want want = Want::Value;
  size_t i = 0;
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
      if (static_cast<uint8_t>(c) < 0x20) return invalid(i, "in string literal");
      if (c != '\\') continue;
      if (++i == s.size()) return kUnexpectedEOF;
      c = s[i];
      if (c == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (++i == s.size()) return kUnexpectedEOF;
          if (!isHex(s[i])) return invalid(i, "in \\u hexadecimal character escape");
        }
      } else if (std::string_view(R"("\/bfnrt)").find(c) == std::string_view::npos) {
        return invalid(i, "in string escape code");
      }
    }
    return kUnexpectedEOF;
  };
  auto digits = [&]() -> std::string {  // one or more
    if (i == s.size()) return kUnexpectedEOF;
    if (!isDigit(s[i])) return invalid(i, "in numeric literal");
    while (i < s.size() && isDigit(s[i])) ++i;
    return {};
  };
  auto scanNumber = [&]() -> std::string {
    if (s[i] == '-') ++i;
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
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (auto e = digits(); !e.empty()) return e;
    }
    return {};
  };
  auto scanLiteral = [&](std::string_view word) -> std::string {
    for (size_t k = 0; k < word.size(); ++k, ++i) {
      if (i == s.size()) return kUnexpectedEOF;
      if (s[i] != word[k])
        return invalid(i, fmt::format("in literal {} (expecting '{}')", word, word[k]));
    }
    return {};
  };

  for (;;) {
    while (i < s.size() && isSpace(s[i])) ++i;
    if (want == Want::Next && open.empty()) return {};
    if (i == s.size()) return open.empty() && want == Want::Value ? "EOF" : kUnexpectedEOF;
    char c = s[i];
    switch (want) {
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
        } else if (c == '-' || isDigit(c)) {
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
        ++i;
        break;
    }
  }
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
      if (!isHex(s[k])) return -1;
      v = v * 16 + (isDigit(s[k]) ? s[k] - '0' : lowerASCII(s[k]) - 'a' + 10);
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
          bool pair = u <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' &&
                      hex4(i + 8) >= 0xDC00 && hex4(i + 8) <= 0xDFFF;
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
    } else if ((c == 'e' || c == 'E') && i > 0 && isDigit(s[i - 1])) {
      size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      size_t k = j;
      while (k < s.size() && isDigit(s[k])) ++k;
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
    if (!decoded) return note(decoded.error());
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

  bool note(base::Error err) {
    if (!firstError) firstError = std::move(err);
    return true;
  }

  // A value of the given kind arrived: wrong as the whole body or as a
  // field's value, and skipped anywhere else.
  bool wrongKind(std::string_view kind) {
    if (depth_ == 0)
      return note(base::Error::New(fmt::format("json: cannot unmarshal {} into {} of type object", kind, kMessage)));
    if (selected())
      return note(base::Error::New(fmt::format("json: cannot unmarshal {} into {}.{} of type bytes", kind,
                                               kMessage, kFieldNames[field_])));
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
      return base::Fail(blank ? "EOF" : "unexpected EOF");
    }
    if (ec == json::error::too_deep) return base::Fail(fmt::format("exceeded max depth of {}", kMaxDepth));
    std::string text = describeSyntax(body);
    if (text.empty()) text = fmt::format("invalid JSON: {}", ec.message());
    return base::Fail(std::move(text));
  }
  if (parsed.handler.firstError) return base::Fail(parsed.handler.firstError);
  return std::move(parsed.handler.args);
}

}  // namespace hub::wire
