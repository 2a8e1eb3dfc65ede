#include "hub/wire/state_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/base/encoding.h"
#include "platform/base/strings.h"

namespace hub::wire {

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
                              kPublicIP.size() + kPort.size() + kMaxU16 + kRelay.size() + kMaxBool + kPubKey.size() +
                              kPubSignKey.size() + 1;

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

}  // namespace hub::wire
