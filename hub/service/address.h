// Addresses as the operator types and reads them. A stored address is 0, 4
// or 16 bytes, most significant byte first: none, IPv4 or IPv6.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace hub::service {

// The stored form of an address typed by the operator. White space around it
// is ignored; an empty text is the empty address. IPv4 is dotted decimal
// without leading zeros; IPv6 may compress zeros with "::", end in an IPv4
// part, and carry a zone after "%", which is dropped. An IPv4-mapped IPv6
// address stays 16 bytes. Brackets, ports and prefix lengths are refused.
//
//   ParseAddress(" 10.51.50.0 ")  // "\x0a\x33\x32\x00"
//   ParseAddress("1.2.3.4:80")    // ParseAddr("1.2.3.4:80"): unexpected character (at ":80")
// Its errors carry ErrNotAnAddress.
base::Result<std::string> ParseAddress(std::string_view in);

// "not an IP address": the cause of every ParseAddress error.
extern const base::Error ErrNotAnAddress;

// The text of a stored address: dotted decimal for 4 bytes, "::ffff:a.b.c.d"
// for an IPv4-mapped address, the compressed lower-case form of RFC 5952 for
// other 16 bytes, and the empty text for any other length.
std::string FormatAddress(std::string_view in);

}  // namespace hub::service
