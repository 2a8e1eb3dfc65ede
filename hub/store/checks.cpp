/*
 * Trims and fills in fields of network and peer records, then tests them against fixed rules, with
 * no database access. The Validate functions take a const record and refuse stray blanks or port 0
 * rather than repair them, so the Sanitize functions must run first.
 */
#include "hub/store/checks.h"

#include <algorithm>

#include "platform/base/strings.h"

namespace hub::store {

// The extern declarations in the header give these constants external linkage; without them const
// would keep each private to this file.
const base::Error ErrInvalidIP = base::Error::New("invalid IP");
const base::Error ErrNonPrivateIP = base::Error::New("non-private IP");
const base::Error ErrInvalidPort = base::Error::New("invalid port");
const base::Error ErrInvalidNetName = base::Error::New("invalid network name");
const base::Error ErrInvalidPeerName = base::Error::New("invalid peer name");

namespace {

constexpr uint16_t kDefaultPort = 456;
constexpr size_t kMaxNetNameBytes = 16;

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Bytes outside ASCII, valid UTF-8 or not, are never among the allowed
// characters, so checking byte by byte is checking character by character.
bool onlyChars(std::string_view s, bool (*allowed)(char)) { return std::all_of(s.begin(), s.end(), allowed); }

void trim(std::string& s) { s = std::string(base::TrimSpace(s)); }

}  // namespace

void SanitizeNetwork(Network& n) { trim(n.Name); }

base::Result<void> ValidateNetwork(const Network& n) {
  if (n.Name.empty() || n.Name.size() > kMaxNetNameBytes) return base::Fail(ErrInvalidNetName);
  if (!onlyChars(n.Name, lowerOrDigit)) return base::Fail(ErrInvalidNetName);
  // An absent address becomes an empty string and fails the length test, so b never reads past
  // four bytes.
  const std::string ip = n.Network.value_or("");
  if (ip.size() != 4) return base::Fail(ErrInvalidIP);
  // Where char is signed, 192 would read as -64 and match no range without this cast.
  auto b = [&](int i) { return static_cast<unsigned char>(ip[i]); };
  if (b(3) != 0) return base::Fail(ErrInvalidIP);
  if (b(0) == 0) return base::Fail(ErrInvalidIP);
  bool private_ = b(0) == 10 || (b(0) == 172 && b(1) >= 16 && b(1) <= 31) || (b(0) == 192 && b(1) == 168);
  if (!private_) return base::Fail(ErrNonPrivateIP);
  return {};
}

void SanitizePeer(Peer& p) {
  trim(p.Name);
  if (p.Port == 0) p.Port = kDefaultPort;
}

base::Result<void> ValidatePeer(const Peer& p) {
  size_t n = p.PublicIP ? p.PublicIP->size() : 0;
  if (n != 0 && n != 4 && n != 16) return base::Fail(ErrInvalidIP);
  if (p.Port == 0) return base::Fail(ErrInvalidPort);
  // An empty name passes, since all_of is true for no characters.
  if (!onlyChars(p.Name, [](char c) { return lowerOrDigit(c) || c == '.' || c == '-'; })) {
    return base::Fail(ErrInvalidPeerName);
  }
  return {};
}

}  // namespace hub::store
