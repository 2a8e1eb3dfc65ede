/*
 * Builds the JSON a peer's machine is set up with, and separately draws given bytes as a QR code.
 * The drawing has libqrencode make a square matrix of modules, then walks it row by row into a
 * single SVG path. Nothing is kept between calls.
 */
#include "hub/console/enrollment.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "hub/service/address.h"

namespace hub::console {

std::string EnrollmentFile(std::string_view hubURL, const store::Network& network, const store::Peer& peer) {
  namespace json = boost::json;
  const std::string prefix = service::FormatAddress(network.Network.value_or(""));
  std::string peerAddress = prefix;
  if (auto dot = peerAddress.rfind('.'); dot != std::string::npos) {
    peerAddress = fmt::format("{}.{}", peerAddress.substr(0, dot), peer.PeerIP);
  }
  // An object keeps its members in the order they were put in.
  json::object out;
  out["format"] = kEnrollmentFormat;
  out["hub"] = hubURL;
  out["network"] = json::object{{"name", network.Name}, {"address", prefix + "/24"}};
  out["peer"] = json::object{{"name", peer.Name}, {"address", peerAddress}};
  out["apiKey"] = peer.APIKey;
  return json::serialize(out);
}

std::string HubURL(bool tls, std::string_view host) { return fmt::format("{}://{}", tls ? "https" : "http", host); }

base::Result<std::string> QRCodeSVG(std::string_view data, int scale) {
  // The deleter frees the code on every return path.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return base::Fail(fmt::format("QR code: {}", std::strerror(errno)));
  constexpr int kQuiet = 4;
  const int width = code->width;
  // In modules: a 21-module code gives 29, drawn 116 pixels wide at scale 4.
  const int side = width + 2 * kQuiet;
  std::string svg = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {1} {1}\" "
      "shape-rendering=\"crispEdges\"><rect width=\"{1}\" height=\"{1}\" fill=\"#fff\"/><path fill=\"#000\" d=\"",
      side * scale, side);
  // Each run of dark modules in a row is one rectangle.
  for (int y = 0; y < width; y++) {
    const unsigned char* row = code->data + static_cast<size_t>(y) * static_cast<size_t>(width);
    for (int x = 0; x < width;) {
      // Only the lowest bit tells dark from light; libqrencode keeps other flags in the rest of
      // the byte.
      if (!(row[x] & 1)) {
        x++;
        continue;
      }
      int run = 1;
      while (x + run < width && (row[x + run] & 1)) run++;
      // Seven dark modules at the top left become "M4 4h7v1h-7z", shifted by the quiet zone.
      fmt::format_to(std::back_inserter(svg), "M{} {}h{}v1h-{}z", x + kQuiet, y + kQuiet, run, run);
      x += run;
    }
  }
  svg += "\"/></svg>\n";
  return svg;
}

}  // namespace hub::console
