// Session IDs that vouch for themselves, so that a browser's session costs
// a row only once it signs in.
//
// A new ID is 20 bytes in standard base32 (32 characters, the form of every
// other token): 5 bytes of its issue time (Unix seconds, big-endian), 10
// random bytes, and the first 5 bytes of an HMAC-SHA256 over those 15 under
// the hub's session key. Its CSRF token is the first 20 bytes of an
// HMAC-SHA256 of the ID under the same key, in base32. So a cookie the hub
// issued and never stored is still recognised, with the same token, at the
// sign-in an hour (or a restart) later, and a stranger's flood of cookieless
// requests writes nothing at all.
//
//   SessionMint mint(key);
//   std::string id = mint.NewID(now());
//   auto issued = mint.IssuedAt(cookie);   // nothing for a text it did not make
//   std::string csrf = mint.CSRF(id);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hub::service {

class SessionMint {
 public:
  // The key's length: what a new key is made with.
  static constexpr size_t kKeySize = 32;

  explicit SessionMint(std::string key) : key_(std::move(key)) {}

  // A new ID issued at now. Panics when the secure random source fails.
  std::string NewID(int64_t now) const;
  // When id was issued, if it is an ID this key made.
  std::optional<int64_t> IssuedAt(std::string_view id) const;
  // The CSRF token of id.
  std::string CSRF(std::string_view id) const;

 private:
  std::string mac(std::string_view label, std::string_view data) const;

  std::string key_;
};

}  // namespace hub::service
