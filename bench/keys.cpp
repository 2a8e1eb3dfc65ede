/*
 * Loads keys from a text file and turns one into a Basic Authorization value, encoding the user
 * and key with the Base64 here.
 */
#include "bench/keys.h"

#include <cstdint>
#include <fstream>

namespace bench {

std::vector<std::string> ReadKeys(const std::string& path) {
  std::vector<std::string> keys;
  std::ifstream in(path);
  for (std::string key; std::getline(in, key);) {
    // Blank lines take no index in the result; getline clears the moved-from key before refilling
    // it.
    if (!key.empty()) keys.push_back(std::move(key));
  }
  return keys;
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Without the uint8_t casts, bytes above 127 could sign-extend over their neighbours.
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two bytes remain: "a" (0x61) gives indexes 24 and 16, so "YQ==".
  if (size_t rest = in.size() - i) {
    uint32_t v = uint8_t(in[i]) << 16 | (rest > 1 ? uint8_t(in[i + 1]) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string BasicAuth(std::string_view key) {
  std::string credentials = "bench:";
  credentials += key;
  return "Basic " + Base64(credentials);
}

}  // namespace bench
