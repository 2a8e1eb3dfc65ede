#include "hub/console/enrollment.h"

#include <gtest/gtest.h>

#include <string>

namespace hub::console {
namespace {

// The code is square, of the version's size plus the quiet zone, each
// module scale pixels; what no code holds is an error.
TEST(QRCodeSVG, SizeAndLimit) {
  auto small = QRCodeSVG("x", 4);
  ASSERT_TRUE(small) << small.error().text();
  // Version 1: 21 modules, and 4 on each side.
  EXPECT_TRUE(
      small->starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"116\" height=\"116\" "
                         "viewBox=\"0 0 29 29\""))
      << *small;
  // The top left finder pattern: a 7-module dark row at the quiet zone's edge.
  EXPECT_NE(small->find("M4 4h7v1h-7z"), std::string::npos) << *small;
  EXPECT_TRUE(small->ends_with("\"/></svg>\n"));

  auto big = QRCodeSVG(std::string(3000, 'a'));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().text().starts_with("QR code: ")) << big.error().text();
}

}  // namespace
}  // namespace hub::console
