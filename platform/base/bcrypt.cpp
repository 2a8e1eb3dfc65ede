/*
 * Makes and checks bcrypt hashes with libcrypt. Hashing and comparing both refuse bad input first,
 * because that costs nothing next to the hash, and then go through runCrypt, which does the slow
 * part on a low-priority thread while the caller waits. A comparison hashes the attempt with the
 * stored hash as its setting and expects the same text back.
 */
#include "platform/base/bcrypt.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/base/blocking.h"
#include "platform/base/random.h"

namespace base {

const Error ErrBcryptMismatch = Error::New("bcrypt: hashed password is not the hash of the given password");
const Error ErrBcryptPasswordTooLong = Error::New("bcrypt: password length exceeds 72 bytes");
const Error ErrBcryptPasswordHasNUL = Error::New("bcrypt: password contains a NUL byte");
const Error ErrBcryptInvalidHash = Error::New("bcrypt: hashed password is not a valid bcrypt hash");
const Error ErrBcryptInvalidCost = Error::New("bcrypt: cost is outside the range 4 to 31");

namespace {

constexpr size_t kHashBytes = 60;
// 128 bits of salt, which take 22 characters of 6 bits each in the encoded hash.
constexpr size_t kSaltBytes = 16;

bool inAlphabet(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The refusals that come before any hashing: bcrypt reads at most 72 bytes,
// and crypt(3) stops at the first NUL.
Result<void> checkPassword(std::string_view password) {
  if (password.size() > kBcryptMaxPasswordBytes) return Fail(ErrBcryptPasswordTooLong);
  if (password.find('\0') != std::string_view::npos) return Fail(ErrBcryptPasswordHasNUL);
  return {};
}

// Runs crypt over password with setting (a salt or a whole stored hash),
// at low priority: a flood of sign-ins must not slow the peers' requests.
// crypt_data is 32 KiB, too big for the stack of a worker.
Result<std::string> runCrypt(std::string_view password, const std::string& setting) {
  // make_unique also zeroes the struct, as the crypt functions expect of a fresh one.
  auto data = std::make_unique<crypt_data>();
  // A string_view need not end in NUL, and crypt_rn takes a C string.
  std::string pw(password);
  const char* out = nullptr;
  int failure = 0;
  RunAtLowPriority([&] {
    errno = 0;
    out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof *data);
    // errno belongs to the thread that ran crypt_rn, so it is saved here; the calling thread would
    // read its own.
    failure = errno;
  });
  // libcrypt signals failure by null or by a string starting with '*', which no valid hash does.
  if (out == nullptr || out[0] == '*') {
    return Fail(fmt::format("bcrypt: hashing failed: {}", std::strerror(failure ? failure : EINVAL)));
  }
  // out points into data, which is freed on return, hence the copy.
  return std::string(out);
}

}  // namespace

bool BcryptValidHash(std::string_view hash) {
  // Must come first: the fixed indexes below rely on the length. In "$2a$10$" the version letter
  // is at 2, the cost digits at 4 and 5, and the salt starts at 7.
  if (hash.size() != kHashBytes) return false;
  if (hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return false;
  int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < kBcryptMinCost || cost > kBcryptMaxCost) return false;
  for (char c : hash.substr(7)) {
    if (!inAlphabet(c)) return false;
  }
  return true;
}

Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (auto ok = checkPassword(password); !ok) return Fail(ok.error());
  if (cost < kBcryptMinCost || cost > kBcryptMaxCost) return Fail(ErrBcryptInvalidCost);
  std::string random = RandomBytes(kSaltBytes);
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), random.data(), static_cast<int>(random.size()), salt,
                       sizeof salt) == nullptr) {
    return Fail(fmt::format("bcrypt: making the salt failed: {}", std::strerror(errno ? errno : EINVAL)));
  }
  auto hash = runCrypt(password, salt);
  if (!hash) return hash;
  // Keeps a hash from being handed out that BcryptCompare would later refuse.
  if (!BcryptValidHash(*hash)) return Fail(ErrBcryptInvalidHash);
  return hash;
}

Result<void> BcryptCompare(std::string_view hash, std::string_view password) {
  if (!BcryptValidHash(hash)) return Fail(ErrBcryptInvalidHash);
  if (auto ok = checkPassword(password); !ok) return ok;
  // crypt takes version, cost and salt from the front of the stored hash, so the right password
  // reproduces it in full.
  auto got = runCrypt(password, std::string(hash));
  if (!got) return Fail(got.error());
  // The sizes are compared first, since CRYPTO_memcmp reads hash.size() bytes from both.
  if (got->size() != hash.size() || CRYPTO_memcmp(got->data(), hash.data(), hash.size()) != 0) {
    return Fail(ErrBcryptMismatch);
  }
  return {};
}

}  // namespace base
