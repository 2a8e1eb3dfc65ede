/*
 * Converts addresses between the text an operator types and the raw bytes that are stored.
 * ParseAddress lets the first telling character choose the IPv4 or IPv6 parser; both report a
 * refusal as an AddrError, which addrErrorText turns into the error callers see. FormatAddress
 * goes the other way and chooses the notation by length alone.
 */
#include "hub/service/address.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/base/strings.h"

namespace hub::service {

namespace {

// Why an address text was refused. at is the rest of the text from where
// parsing stopped, for the reasons that point at a place; empty otherwise.
struct AddrError {
  std::string_view msg;
  // A view into the text being parsed, so an AddrError must be turned into its message while that
  // text still lives.
  std::string_view at;
};

using Bytes16 = std::array<uint8_t, 16>;

base::Error addrErrorText(std::string_view in, const AddrError& e) {
  std::string text = fmt::format("ParseAddr({}): {}", base::Quote(in), e.msg);
  if (!e.at.empty()) text += fmt::format(" (at {})", base::Quote(e.at));
  return base::Wrap(std::move(text), ErrNotAnAddress);
}

// Reads the four dotted decimal fields of s into out.
std::optional<AddrError> parseIPv4Fields(std::string_view s, uint8_t* out) {
  int val = 0, pos = 0, ndigits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // Refuses a second digit after a zero: "0" passes, "00" and "01" do not.
      if (ndigits == 1 && val == 0) return AddrError{"IPv4 field has octet with leading zero", {}};
      val = val * 10 + (c - '0');
      ++ndigits;
      // Checked after every digit, so val is at most 2559 here and cannot overflow however long
      // the field is.
      if (val > 255) return AddrError{"IPv4 field has value >255", {}};
    } else if (c == '.') {
      // Catches a dot at the start, at the end or right after another. The i == 0 test comes first
      // so that s[i - 1] is not read before the text.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return AddrError{"IPv4 field must have at least one digit", s.substr(i)};
      }
      // Refuses a fourth dot before the write below, which keeps that write within out[0] to
      // out[2].
      if (pos == 3) return AddrError{"IPv4 address too long", {}};
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      ndigits = 0;
    } else {
      return AddrError{"unexpected character", s.substr(i)};
    }
  }
  // Also refuses an empty text. Past this line the last field has a digit, as a trailing dot was
  // refused above.
  if (pos < 3) return AddrError{"IPv4 address too short", {}};
  out[3] = static_cast<uint8_t>(val);
  return std::nullopt;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills ip from the left, remembers where "::" stood, and spreads the groups apart at the end once
// their number is known.
std::optional<AddrError> parseIPv6(std::string_view in, Bytes16& ip) {
  std::string_view s = in;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == s.size()) return AddrError{"zone must be a non-empty string", {}};
    s = s.substr(0, pct);  // the zone is dropped
  }
  ip.fill(0);
  int ellipsis = -1;  // where "::" stands, as a byte index into ip
  // A leading "::" is taken here because the loop expects a digit at the start of each group. "::"
  // alone is the all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return std::nullopt;
  }

  int i = 0;  // bytes of ip filled so far
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int d = hexValue(s[off]);
      if (d < 0) break;
      // A fifth digit is refused, so acc fits the two bytes written below.
      if (off > 3) return AddrError{"each group must have 4 or less digits", s};
      acc = (acc << 4) + static_cast<uint32_t>(d);
    }
    if (off == 0) return AddrError{"each colon-separated field must have at least one digit", s};

    if (off < s.size() && s[off] == '.') {
      // The group was the start of a trailing IPv4 part.
      if (ellipsis < 0 && i != 12) {
        return AddrError{"embedded IPv4 address must replace the final 2 fields of the address", s};
      }
      if (i + 4 > 16) {
        return AddrError{"too many hex fields to fit an embedded IPv4 at the end of the address", s};
      }
      // Parses again from the start of the group, since its digits were read as hexadecimal above.
      if (auto err = parseIPv4Fields(s, ip.data() + i)) return err;
      s = {};
      i += 4;
      break;
    }

    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return AddrError{"unexpected character, want colon", s};
    if (s.size() == 1) return AddrError{"colon must be followed by more characters", s};
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return AddrError{"multiple :: in address", s};
      // The "::" is noted as a position only; the bytes that follow are written right after it for
      // now.
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }

  // Text is left over when 16 bytes are full, as the "9" in "1:2:3:4:5:6:7:8:9".
  if (!s.empty()) return AddrError{"trailing garbage after address", s};

  if (i < 16) {
    if (ellipsis < 0) return AddrError{"address string too short", {}};
    // Move the groups after "::" to the end and zero the gap.
    int n = 16 - i;
    // For "fe80::1", i is 4, ellipsis 2 and n 12: bytes 2 and 3 move to 14 and 15, then 2 to 13
    // are zeroed. Going from the top down keeps an overlapping move from overwriting bytes not yet
    // copied.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, uint8_t{0});
  } else if (ellipsis >= 0) {
    return AddrError{"the :: must expand to at least one field of zeros", {}};
  }
  return std::nullopt;
}

std::string dotted(const uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

}  // namespace

const base::Error ErrNotAnAddress = base::Error::New("not an IP address");

base::Result<std::string> ParseAddress(std::string_view in) {
  in = base::TrimSpace(in);
  // Succeeds with no bytes, so a caller that requires an address has to check for empty itself.
  if (in.empty()) return std::string();
  for (char c : in) {
    if (c == '.') {
      uint8_t b[4];
      if (auto err = parseIPv4Fields(in, b)) return base::Fail(addrErrorText(in, *err));
      return std::string(reinterpret_cast<const char*>(b), 4);
    }
    if (c == ':') {
      Bytes16 ip;
      if (auto err = parseIPv6(in, ip)) return base::Fail(addrErrorText(in, *err));
      return std::string(reinterpret_cast<const char*>(ip.data()), ip.size());
    }
    if (c == '%') return base::Fail(addrErrorText(in, {"missing IPv6 address", {}}));
  }
  return base::Fail(addrErrorText(in, {"unable to parse IP", {}}));
}

std::string FormatAddress(std::string_view in) {
  const auto* b = reinterpret_cast<const uint8_t*>(in.data());
  if (in.size() == 4) return dotted(b);
  if (in.size() != 16) return {};

  // Tested before the general form, which would print the last four bytes as hexadecimal groups.
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMappedPrefix, sizeof kMappedPrefix) == 0) return "::ffff:" + dotted(b + 12);

  uint16_t groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = static_cast<uint16_t>(b[2 * g] << 8 | b[2 * g + 1]);
  // The leftmost longest run of two or more zero groups.
  int zero_start = -1, zero_len = 0;
  for (int g = 0; g < 8; ++g) {
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    // The strict comparison keeps the leftmost of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1".
    if (end - g >= 2 && end - g > zero_len) {
      zero_start = g;
      zero_len = end - g;
    }
  }
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == zero_start) {
      out += "::";
      // Skips the run; the loop's own ++g takes the last step.
      g += zero_len - 1;
      continue;
    }
    // No colon directly after "::", which already ends in one. Without a run the sum is -1 and
    // matches no group.
    if (g > 0 && g != zero_start + zero_len) out += ':';
    out += fmt::format("{:x}", groups[g]);
  }
  return out;
}

}  // namespace hub::service
