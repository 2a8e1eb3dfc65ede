/*
 * Tests an entity tag against each If-None-Match field in turn, stopping at the first match. A
 * malformed field ends only its own scan; later fields are still read.
 */
#include "platform/http/conditional.h"

namespace httpd {

namespace {

bool isOWS(char c) { return c == ' ' || c == '\t'; }

// Whether one field value names etag; false at the first text that is not a
// tag.
bool listNames(std::string_view v, std::string_view etag) {
  size_t i = 0;
  auto skip = [&] {
    while (i < v.size() && (isOWS(v[i]) || v[i] == ',')) i++;
  };
  skip();
  if (v.substr(i) == "*" || (v.substr(i, 1) == "*" && v.find_first_not_of(" \t", i + 1) == std::string_view::npos)) {
    return true;
  }
  while (i < v.size()) {
    if (v.substr(i, 2) == "W/") i += 2;
    if (i >= v.size() || v[i] != '"') return false;
    // The tag runs to the next quote, so the comma in "a,bc" does not split it.
    size_t end = v.find('"', i + 1);
    if (end == std::string_view::npos) return false;
    // Both sides include their quotes; W/ was skipped above.
    if (v.substr(i, end + 1 - i) == etag) return true;
    i = end + 1;
    while (i < v.size() && isOWS(v[i])) i++;
    if (i < v.size() && v[i] != ',') return false;
    skip();
  }
  return false;
}

}  // namespace

bool NoneMatch(const Request& r, std::string_view etag) {
  for (std::string_view v : r.header.Values("If-None-Match")) {
    if (listNames(v, etag)) return true;
  }
  return false;
}

}  // namespace httpd
