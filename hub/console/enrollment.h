// What a peer's machine is set up with: the enrollment file (JSON, one
// line, no final line feed), and the same bytes as a QR code drawn in SVG.
//
//   std::string file = EnrollmentFile("https://hub.example.net", network, peer);
//   // {"format":"hub-enrollment/1","hub":"https://hub.example.net",
//   //  "network":{"name":"home","address":"10.1.2.0/24"},
//   //  "peer":{"name":"laptop","address":"10.1.2.7"},"apiKey":"..."}
//   auto svg = QRCodeSVG(file);
//
// The members come in that order, always all of them; "format" names the
// layout, and a later layout gets another name. The file holds the peer's
// API key: it is a secret, as the key is.
#pragma once

#include <string>
#include <string_view>

#include "hub/store/records.h"
#include "platform/base/error.h"

namespace hub::console {

// The layout's name, the value of "format".
inline constexpr std::string_view kEnrollmentFormat = "hub-enrollment/1";

// The enrollment file of peer in network, for the hub reached at hubURL
// ("https://hub.example.net", no final slash).
std::string EnrollmentFile(std::string_view hubURL, const store::Network& network, const store::Peer& peer);

// The hub's URL as the request reached it: its scheme and its Host.
std::string HubURL(bool tls, std::string_view host);

// data as a QR code (byte mode, error correction level M, the smallest
// version that holds it) in an SVG document: a white square with the
// quiet zone of four modules, and the dark modules in one path, each
// module scale pixels wide. An error when data does not fit in a QR code.
base::Result<std::string> QRCodeSVG(std::string_view data, int scale = 4);

}  // namespace hub::console
