// Cookie headers in, Set-Cookie values out.
//
// The input gives a cookie name and then Cookie header values, one per line.
// Checked: a found value lies inside one of the headers and holds only bytes
// a cookie value may hold; a Set-Cookie value never holds a control byte
// (no header splitting), starts with the name, and its pair read back as a
// Cookie header gives the value that was set, for any value of valid bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/http/cookie.h"

namespace {

bool valueByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\';
}

bool inside(std::string_view part, std::string_view whole) {
  std::less_equal<const char*> le;
  return le(whole.data(), part.data()) && le(part.data() + part.size(), whole.data() + whole.size());
}

void checkRead(const std::string& name, std::string_view headers) {
  httpd::Request r;
  while (!headers.empty()) {
    auto nl = headers.find('\n');
    r.header.Add("Cookie", std::string(headers.substr(0, nl)));
    headers = nl == std::string_view::npos ? std::string_view() : headers.substr(nl + 1);
  }
  std::string_view value = httpd::CookieValue(r, name);
  if (value.empty()) return;
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(std::all_of(value.begin(), value.end(), valueByte));
  bool found = false;
  for (const auto& [key, line] : r.header.fields()) found = found || inside(value, line);
  FUZZ_CHECK(found);
}

void checkWrite(FuzzedDataProvider& in, const std::string& name) {
  httpd::Cookie c;
  c.name = name;
  c.value = in.ConsumeRandomLengthString(64);
  c.path = in.ConsumeRandomLengthString(32);
  c.domain = in.ConsumeRandomLengthString(32);
  if (in.ConsumeBool()) c.max_age = in.ConsumeIntegral<int64_t>();
  if (in.ConsumeBool()) c.expires = in.ConsumeIntegral<int64_t>();
  if (in.ConsumeBool()) c.expires = in.ConsumeIntegralInRange<int64_t>(-12000000000, 254000000000);
  c.http_only = in.ConsumeBool();
  c.secure = in.ConsumeBool();
  c.same_site = static_cast<httpd::Cookie::SameSite>(in.ConsumeIntegralInRange(0, 3));

  std::string set = httpd::CookieString(c);
  if (set.empty()) return;
  FUZZ_CHECK(set.starts_with(name + "="));
  FUZZ_CHECK(std::none_of(set.begin(), set.end(),
                          [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; }));

  if (!std::all_of(c.value.begin(), c.value.end(), valueByte)) return;
  // The name=value pair ends at the first "; " outside the quotes.
  std::string_view pair(set);
  size_t from = name.size() + 1;
  if (from < pair.size() && pair[from] == '"') from = pair.find('"', from + 1);
  pair = pair.substr(0, pair.find(';', from));
  httpd::Request r;
  r.header.Add("Cookie", std::string(pair));
  // A value with blanks or commas went out quoted and comes back without
  // the quotes; any other value went out as it is.
  FUZZ_CHECK(httpd::CookieValue(r, name) == c.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string name = in.ConsumeRandomLengthString(24);
  std::string headers = in.ConsumeRandomLengthString(4096);
  checkRead(name, headers);
  checkWrite(in, name);
  return 0;
}
