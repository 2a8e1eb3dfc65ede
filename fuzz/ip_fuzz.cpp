// Address text both ways.
//
// Any input is tried as typed text: it parses to 0, 4 or 16 bytes or fails
// with a "ParseAddr(" message, and a parsed address formats to a text that
// parses back to the same bytes and formats the same again. Inputs of 4 and
// 16 bytes are also taken as stored addresses: their text parses back to
// them exactly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "hub/service/address.h"

namespace {

void checkStored(std::string_view bytes) {
  std::string text = hub::service::FormatAddress(bytes);
  if (bytes.size() != 4 && bytes.size() != 16) {
    FUZZ_CHECK(text.empty());
    return;
  }
  FUZZ_CHECK(!text.empty());
  auto back = hub::service::ParseAddress(text);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkStored(in);

  auto ip = hub::service::ParseAddress(in);
  if (!ip) {
    FUZZ_CHECK(ip.error().text().starts_with("ParseAddr("));
    return 0;
  }
  FUZZ_CHECK(ip->size() == 0 || ip->size() == 4 || ip->size() == 16);
  std::string text = hub::service::FormatAddress(*ip);
  auto again = hub::service::ParseAddress(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *ip);
  FUZZ_CHECK(hub::service::FormatAddress(*again) == text);
  return 0;
}
