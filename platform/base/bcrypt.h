// Password hashing with bcrypt.
//
// Hashes are the 60-byte encoded form "$2a$10$" + 22 salt characters + 31
// hash characters, in bcrypt's own base64 alphabet. A password is hashed as
// the bytes of its text, all of them: one longer than 72 bytes, or holding a
// NUL byte, cannot be hashed whole by bcrypt and is refused rather than cut.
//
// Both calls are slow on purpose (about 50 ms at cost 10): never run them on
// an I/O thread. The hashing itself runs on the low-priority threads of
// blocking.h, while the calling thread waits in a BlockingScope.
//
//   auto hash = base::BcryptHash(password, base::kBcryptDefaultCost);
//   if (auto ok = base::BcryptCompare(*hash, attempt); !ok) { ... }
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace base {

inline constexpr int kBcryptMinCost = 4;
inline constexpr int kBcryptMaxCost = 31;
inline constexpr int kBcryptDefaultCost = 10;
inline constexpr size_t kBcryptMaxPasswordBytes = 72;

// "bcrypt: hashed password is not the hash of the given password"
extern const Error ErrBcryptMismatch;
// "bcrypt: password length exceeds 72 bytes"
extern const Error ErrBcryptPasswordTooLong;
// "bcrypt: password contains a NUL byte"
extern const Error ErrBcryptPasswordHasNUL;
// "bcrypt: hashed password is not a valid bcrypt hash"
extern const Error ErrBcryptInvalidHash;
// "bcrypt: cost is outside the range 4 to 31"
extern const Error ErrBcryptInvalidCost;

// The "$2a$" hash of password at the given cost, with 16 fresh random salt
// bytes.
Result<std::string> BcryptHash(std::string_view password, int cost);

// Success when hash is the bcrypt hash of password. The comparison of the
// hashes takes the same time wherever they differ.
Result<void> BcryptCompare(std::string_view hash, std::string_view password);

// Whether hash has the shape of an encoded bcrypt hash: 60 bytes, version
// $2a$, $2b$ or $2y$, cost 04 to 31, then salt and hash in bcrypt's alphabet.
bool BcryptValidHash(std::string_view hash);

}  // namespace base
