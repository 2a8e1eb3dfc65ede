/*
 * Mints session IDs, reads the issue time back out of them and derives CSRF tokens, all from one
 * key and with no stored state. NewID appends a truncated MAC to the time and random bytes;
 * IssuedAt decodes the text, recomputes that MAC and gives the time only when the two agree. CSRF
 * works on the ID's text without checking it, so getting a token says nothing about whether the ID
 * is genuine.
 */
#include "hub/service/session_id.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/base/encoding.h"
#include "platform/base/error.h"
#include "platform/base/random.h"

namespace hub::service {
namespace {

constexpr size_t kTimeBytes = 5;
constexpr size_t kRandomBytes = 10;
constexpr size_t kSignedBytes = kTimeBytes + kRandomBytes;  // 24 base32 characters
constexpr size_t kMacBytes = 5;                             // 8 more
constexpr size_t kIDChars = 32;

// The bytes of standard base32 text without padding whose length is a
// multiple of 8; nothing for any other text.
std::optional<std::string> base32Bytes(std::string_view text) {
  if (text.size() % 8 != 0) return std::nullopt;
  std::string out;
  uint64_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return std::nullopt;
    }
    // Bits already written out stay above the low count bits and finally shift off the top; the
    // 0xFF mask below hides them. After two characters count is 10, so the byte is bits >> 2 and 2
    // bits wait for the next.
    bits = (bits << 5) | static_cast<uint64_t>(v);
    count += 5;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::string SessionMint::mac(std::string_view label, std::string_view data) const {
  std::string msg(label);
  // The NUL ends the label, so a label and its data cannot run together into the message of
  // another label.
  msg.push_back('\0');
  msg.append(data);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(msg.data()),
           msg.size(), out, &n) == nullptr) {
    base::Panic("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string SessionMint::NewID(int64_t now) const {
  std::string raw;
  // Most significant byte first; bits of now above the low 40 are dropped.
  for (int i = static_cast<int>(kTimeBytes) - 1; i >= 0; --i) {
    raw.push_back(static_cast<char>((static_cast<uint64_t>(now) >> (8 * i)) & 0xFF));
  }
  raw += base::RandomBytes(kRandomBytes);
  raw += mac("session id", raw).substr(0, kMacBytes);
  return base::Base32Encode(raw);
}

std::optional<int64_t> SessionMint::IssuedAt(std::string_view id) const {
  // 32 characters decode to exactly 20 bytes, which keeps the MAC read at offset 15 in bounds.
  if (id.size() != kIDChars) return std::nullopt;
  auto raw = base32Bytes(id);
  if (!raw) return std::nullopt;
  std::string_view signedPart = std::string_view(*raw).substr(0, kSignedBytes);
  std::string want = mac("session id", signedPart).substr(0, kMacBytes);
  // Compares in constant time, so timing does not show how many bytes matched.
  if (CRYPTO_memcmp(want.data(), raw->data() + kSignedBytes, kMacBytes) != 0) return std::nullopt;
  int64_t t = 0;
  // Without the unsigned cast, a byte of 0x80 or more could sign-extend and overwrite the higher
  // bits of t.
  for (size_t i = 0; i < kTimeBytes; ++i) t = (t << 8) | static_cast<unsigned char>((*raw)[i]);
  return t;
}

// 20 bytes are 160 bits, which fill 32 base32 characters with no padding.
std::string SessionMint::CSRF(std::string_view id) const { return base::Base32Encode(mac("csrf", id).substr(0, 20)); }

}  // namespace hub::service
