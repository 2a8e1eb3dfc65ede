// Basic credentials and the Base64 codec under them.
//
// The input is an Authorization header value, and also the bytes of a
// credential pair. Checked: credentials found are the header's decoded text
// split at its first colon; credentials that a client encodes come back
// exactly; Base64 decoding gives back any encoded bytes, a decoded text
// re-encodes to one that decodes the same, and a refusal names an offset
// inside the text. Base32 gives the padded length of the standard alphabet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/base/encoding.h"
#include "platform/http/auth.h"

namespace {

void checkHeader(std::string_view value) {
  httpd::Request r;
  r.header.Add("Authorization", std::string(value));
  r.header.Add("Authorization", "Basic dXNlcjpwYXNz");  // only the first header counts
  auto creds = httpd::BasicAuth(r);
  if (!creds) return;
  FUZZ_CHECK(value.size() >= 6);
  auto decoded = base::Base64Decode(value.substr(6));
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(creds->first.find(':') == std::string::npos);
  FUZZ_CHECK(creds->first + ":" + creds->second == *decoded);
}

void checkEncodedPair(std::string_view bytes) {
  std::string user(bytes.substr(0, bytes.size() / 3));
  std::replace(user.begin(), user.end(), ':', '_');
  std::string pass(bytes.substr(bytes.size() / 3));
  httpd::Request r;
  r.header.Add("authorization", "bAsIc " + base::Base64Encode(user + ":" + pass));
  auto creds = httpd::BasicAuth(r);
  FUZZ_CHECK(creds.has_value());
  FUZZ_CHECK(creds->first == user && creds->second == pass);
}

void checkBase64(std::string_view bytes) {
  std::string encoded = base::Base64Encode(bytes);
  FUZZ_CHECK(encoded.size() == (bytes.size() + 2) / 3 * 4);
  auto back = base::Base64Decode(encoded);
  FUZZ_CHECK(back.has_value() && *back == bytes);

  auto decoded = base::Base64Decode(bytes);
  if (decoded) {
    FUZZ_CHECK(decoded->size() <= bytes.size() / 4 * 3);
    auto again = base::Base64Decode(base::Base64Encode(*decoded));
    FUZZ_CHECK(again.has_value() && *again == *decoded);
  } else {
    constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
    const std::string& text = decoded.error().text();
    FUZZ_CHECK(text.starts_with(kPrefix));
    size_t at = std::stoul(text.substr(kPrefix.size()));
    FUZZ_CHECK(at <= bytes.size());
  }
}

void checkBase32(std::string_view bytes) {
  std::string encoded = base::Base32Encode(bytes);
  FUZZ_CHECK(encoded.size() == (bytes.size() + 4) / 5 * 8);
  FUZZ_CHECK(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567=") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkHeader(in);
  checkEncodedPair(in);
  checkBase64(in);
  checkBase32(in);
  return 0;
}
