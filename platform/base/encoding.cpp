#include "platform/base/encoding.h"

#include <array>
#include <cstdint>

namespace base {

namespace {

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kPad = '=';

// Inverts kBase64: 'A' maps to 0 and '/' to 63. Other characters, among them '=' and line breaks,
// keep 0xff, which no six-bit value can equal.
constexpr std::array<uint8_t, 256> decodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = 0xff;
  for (size_t i = 0; i < kBase64.size(); ++i) m[static_cast<uint8_t>(kBase64[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr auto kDecode = decodeMap();

Error corrupt(size_t offset) { return Error::New("illegal base64 data at input byte " + std::to_string(offset)); }

bool isNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out += kBase64[v >> 18 & 63];
    out += kBase64[v >> 12 & 63];
    out += kBase64[v >> 6 & 63];
    out += kBase64[v & 63];
  }
  if (size_t rest = n - i; rest > 0) {
    // Missing bytes count as zero bits. "ab" gives v = 0x616200, whose slices 24, 22 and 8 are
    // "YWI", and one pad fills the group.
    uint32_t v = uint32_t(p[i]) << 16 | (rest == 2 ? uint32_t(p[i + 1]) << 8 : 0);
    out += kBase64[v >> 18 & 63];
    out += kBase64[v >> 12 & 63];
    out += rest == 2 ? kBase64[v >> 6 & 63] : kPad;
    out += kPad;
  }
  return out;
}

// Decodes quantum by quantum: four symbols give three bytes; "=" or "=="
// ends the text, and after it only line breaks may follow. Whole quanta of
// four symbols go first, four at a time; the first quantum with anything
// else in it (a line break, padding, a bad byte) and all after it go
// symbol by symbol.
Result<std::string> Base64Decode(std::string_view src) {
  std::string out;
  out.resize(src.size() / 4 * 3 + 3);
  char* o = out.data();
  const auto* in = reinterpret_cast<const uint8_t*>(src.data());
  size_t si = 0;
  for (; si + 4 <= src.size(); si += 4) {
    const uint8_t a = kDecode[in[si]], b = kDecode[in[si + 1]], c = kDecode[in[si + 2]], d = kDecode[in[si + 3]];
    if ((a | b | c | d) & 0x80) break;  // 0xff: not a symbol
    const uint32_t val = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | d;
    o[0] = char(val >> 16);
    o[1] = char(val >> 8);
    o[2] = char(val);
    o += 3;
  }
  const auto done = [&] {
    out.resize(static_cast<size_t>(o - out.data()));
    return std::move(out);
  };
  for (;;) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return done();
        return Fail(corrupt(si - j));  // a partial quantum without its padding
      }
      char c = src[si++];
      uint8_t v = kDecode[static_cast<uint8_t>(c)];
      if (v != 0xff) {
        dbuf[j] = v;
        continue;
      }
      if (isNewline(c)) {
        --j;
        continue;
      }
      if (c != kPad) return Fail(corrupt(si - 1));
      // Padding: only after two or three symbols.
      if (j < 2) return Fail(corrupt(si - 1));
      if (j == 2) {  // "==" expected; the first one is consumed
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return Fail(corrupt(src.size()));
        if (src[si] != kPad) return Fail(corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si < src.size()) return Fail(corrupt(si));  // text after the padding
      dlen = j;
      end = true;
      break;
    }
    uint32_t val = uint32_t(dbuf[0]) << 18 | uint32_t(dbuf[1]) << 12 | uint32_t(dbuf[2]) << 6 | dbuf[3];
    const char bytes[3] = {char(val >> 16), char(val >> 8), char(val)};
    for (size_t k = 0; k + 1 < dlen; ++k) *o++ = bytes[k];
    if (end) return done();
  }
}

std::string Base32Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t i = 0; i < data.size(); i += 5) {
    size_t n = std::min<size_t>(5, data.size() - i);
    uint64_t v = 0;
    for (size_t k = 0; k < 5; ++k) v = v << 8 | (k < n ? p[i + k] : 0);
    static constexpr size_t kSymbols[6] = {0, 2, 4, 5, 7, 8};  // symbols carrying data for n bytes
    // Symbol k sits 35 - 5 * k bits up in the 40-bit group. For "f" (0x66) the first two slices
    // are 12 and 24, "MY", and six pads follow.
    for (size_t k = 0; k < 8; ++k) out += k < kSymbols[n] ? kBase32[v >> (35 - 5 * k) & 31] : kPad;
  }
  return out;
}

}  // namespace base
