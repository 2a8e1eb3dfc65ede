// Helpers shared by the hub's handlers.
#pragma once

#include <string>
#include <string_view>

#include "hub/store/records.h"
#include "platform/base/error.h"
#include "platform/tmpl/value.h"

namespace hub {

// ---- Address text ----
//
// A stored address is 0, 4 or 16 bytes, most significant byte first: none,
// IPv4 or IPv6.

// The stored form of an address typed by the operator. White space around it
// is ignored; an empty text is the empty address. IPv4 is dotted decimal
// without leading zeros; IPv6 may compress zeros with "::", end in an IPv4
// part, and carry a zone after "%", which is dropped. An IPv4-mapped IPv6
// address stays 16 bytes. Brackets, ports and prefix lengths are refused.
//
//   stringToIP(" 10.51.50.0 ")  // "\x0a\x33\x32\x00"
//   stringToIP("1.2.3.4:80")    // ParseAddr("1.2.3.4:80"): unexpected character (at ":80")
base::Result<std::string> stringToIP(std::string_view in);

// The text of a stored address: dotted decimal for 4 bytes, "::ffff:a.b.c.d"
// for an IPv4-mapped address, the compressed lower-case form of RFC 5952 for
// other 16 bytes, and the empty text for any other length.
std::string ipBytesTostring(std::string_view in);

// ---- Page data ----
//
// The records as the page templates see them, under the same field names.

tmpl::Value pageValue(const hub::store::Session& s);
tmpl::Value pageValue(const hub::store::Network& n);
tmpl::Value pageValue(const hub::store::Peer& p);

}  // namespace hub
