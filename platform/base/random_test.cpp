#include "platform/base/random.h"

#include <gtest/gtest.h>

#include <set>

namespace base {
namespace {

TEST(RandomBytes, GivesTheAskedLengthAndFreshValues) {
  EXPECT_EQ(RandomBytes(0), "");
  // Larger than one getrandom call is guaranteed to deliver at once.
  EXPECT_EQ(RandomBytes(100000).size(), 100000u);

  std::set<std::string> seen;
  for (int i = 0; i < 64; i++) seen.insert(RandomBytes(20));
  EXPECT_EQ(seen.size(), 64u);

  // Every byte value turns up in a large sample: no stuck bits.
  std::string big = RandomBytes(1 << 16);
  std::set<unsigned char> values(big.begin(), big.end());
  EXPECT_EQ(values.size(), 256u);
}

}  // namespace
}  // namespace base
