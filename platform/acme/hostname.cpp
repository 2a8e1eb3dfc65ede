/*
 * Turns a host name into one comparable form: libidn2 converts it to ASCII, then upper case and
 * one trailing dot are removed, and last the limits are checked. The checks come after the
 * conversion because the length limits apply to the ASCII form, which can be longer than the
 * input.
 */
#include "platform/acme/hostname.h"

#include <fmt/format.h>
#include <idn2.h>

#include <memory>

#include "platform/base/strings.h"

namespace acme {
namespace {

base::Result<std::string> invalid(std::string_view name, std::string_view why) {
  return base::Fail(fmt::format("invalid host name {}: {}", base::Quote(name), why));
}

bool labelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

base::Result<std::string> NormalizeHost(std::string_view name) {
  // c_str() below ends at the first NUL, so "a\0b" would otherwise be converted as "a".
  if (name.find('\0') != std::string_view::npos) return invalid(name, "contains a NUL byte");
  std::string in(name);
  char* raw = nullptr;
  int rc = idn2_to_ascii_8z(in.c_str(), &raw, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, decltype(&idn2_free)> out(raw, &idn2_free);
  if (rc != IDN2_OK) return invalid(name, idn2_strerror(rc));

  std::string ascii(out.get());
  for (char& c : ascii) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!ascii.empty() && ascii.back() == '.') ascii.pop_back();
  if (ascii.empty()) return invalid(name, "empty");
  if (ascii.size() > 253) return invalid(name, "longer than 253 characters");

  size_t start = 0;
  // The <= lets a dot at the very end yield one more, empty label: "a.." has become "a.", the
  // second round starts at 2 == size and fails.
  while (start <= ascii.size()) {
    size_t end = ascii.find('.', start);
    if (end == std::string::npos) end = ascii.size();
    std::string_view label(ascii.data() + start, end - start);
    if (label.empty()) return invalid(name, "empty label");
    if (label.size() > 63) return invalid(name, "label longer than 63 characters");
    for (char c : label) {
      if (!labelChar(c))
        return invalid(name, fmt::format("character {} not allowed", base::Quote(std::string_view(&c, 1))));
    }
    start = end + 1;
  }
  return ascii;
}

}  // namespace acme
