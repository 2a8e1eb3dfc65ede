#include "lib/idgen/idgen.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/base/error.h"

namespace idgen {
namespace {

// Drives NextID from a clock the test sets.
class NextIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockForTesting([this] { return now_; });
  }
  void TearDown() override { SetClockForTesting({}); }
  void at(int64_t t) { now_ = t; }

 private:
  int64_t now_ = 0;
};

constexpr int64_t kDec1 = 1733011200;  // 2024-12-01 00:00:00 UTC

TEST_F(NextIDTest, LayoutOfSecondsAndCounter) {
  ResetForTesting(kDec1 - 5, 7);
  at(kDec1);
  EXPECT_EQ(NextID(0), 116300412931276801);
  EXPECT_EQ(NextID(0), 116300412931276802);
  EXPECT_EQ(116300412931276801, 0x19D2E9C00000001);
  at(kDec1 + 1);
  EXPECT_EQ(NextID(0), ((kDec1 + 1) << 26) + 1);
  // The node number sits above the counter.
  EXPECT_EQ(NextID(3), ((kDec1 + 1) << 26) + (3 << 20) + 2);
}

TEST_F(NextIDTest, ClockGoingBackKeepsCountingInTheLastSecond) {
  ResetForTesting(kDec1 - 1, 1);
  at(kDec1);
  int64_t last = NextID(0);
  at(kDec1 - 10);
  for (int i = 1; i <= 3; i++) {
    int64_t id = NextID(0);
    EXPECT_EQ(id, last + 1);
    last = id;
  }
  at(kDec1 + 1);
  EXPECT_GT(NextID(0), last);
}

TEST_F(NextIDTest, TheCounterRunsOutAtCounterMax) {
  ResetForTesting(kDec1, counterMax - 2);
  at(kDec1);
  EXPECT_EQ(NextID(0), (kDec1 << 26) + 0xFFFFF);
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    try {
      NextID(0);
      ADD_FAILURE() << "no panic";
    } catch (const base::PanicError& e) {
      EXPECT_STREQ(e.what(), "Too many IDs.");
    }
  }
  // The lock was released by the panic, and the next second starts afresh.
  at(kDec1 + 1);
  EXPECT_EQ(NextID(0), ((kDec1 + 1) << 26) + 1);
}

// Identifiers made by an earlier run: the ones made after are larger,
// whether the earlier run ended within the current second or its clock was
// ahead; an older identifier changes nothing.
TEST_F(NextIDTest, IdentifiersAfterSeenAreLarger) {
  ResetForTesting(kDec1, 1);
  at(kDec1);
  Seen((kDec1 << 26) + 500);
  EXPECT_EQ(NextID(0), (kDec1 << 26) + 501);
  Seen((kDec1 << 26) + 3);
  EXPECT_EQ(NextID(0), (kDec1 << 26) + 502);
  Seen(((kDec1 + 10) << 26) + 7);
  EXPECT_EQ(NextID(0), ((kDec1 + 10) << 26) + 8);
  at(kDec1 + 11);
  EXPECT_EQ(NextID(0), ((kDec1 + 11) << 26) + 1);
  Seen(0);
  EXPECT_EQ(NextID(0), ((kDec1 + 11) << 26) + 2);
  // An identifier at the end of its second (or with node bits set) leaves
  // the counter of the next one: no "Too many IDs." at the next call.
  Seen(((kDec1 + 11) << 26) | 0x3FFFFFF);
  EXPECT_EQ(NextID(0), ((kDec1 + 12) << 26) + 1);
  Seen(((kDec1 + 20) << 26) + counterMax / 2 + 1);
  EXPECT_EQ(NextID(0), ((kDec1 + 21) << 26) + 1);
  Seen(((kDec1 + 30) << 26) + counterMax / 2);
  EXPECT_EQ(NextID(0), ((kDec1 + 30) << 26) + counterMax / 2 + 1);
}

// Latest is the last identifier of the second a minute past the clock:
// taken by Seen, it leaves NextID its whole counter once the clock is there.
TEST_F(NextIDTest, LatestIsTheEndOfTheSecondAMinuteAhead) {
  at(kDec1);
  EXPECT_EQ(Latest(), ((kDec1 + kAheadSeconds + 1) << 26) - 1);
  EXPECT_EQ(Latest() >> 26, kDec1 + kAheadSeconds);
  at(kDec1 + 1);
  EXPECT_EQ(Latest() >> 26, kDec1 + 1 + kAheadSeconds);
}

TEST_F(NextIDTest, ConcurrentCallersGetDistinctIncreasingIDs) {
  ResetForTesting(kDec1, 1);
  at(kDec1);
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<int64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; i++) got[t].push_back(NextID(0));
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& ids : got) {
    for (size_t i = 1; i < ids.size(); i++) EXPECT_LT(ids[i - 1], ids[i]);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), (kDec1 << 26) + 2);
  EXPECT_EQ(*all.rbegin(), (kDec1 << 26) + 1 + kThreads * kEach);
}

TEST(NewToken, ThirtyTwoBase32CharactersOfFreshRandom) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    std::string t = NewToken();
    ASSERT_EQ(t.size(), 32u) << t;
    for (char c : t) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << t;
    EXPECT_TRUE(IsToken(t)) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
  for (std::string_view bad :
       {"", "A", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
        "aAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "1AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    EXPECT_FALSE(IsToken(bad)) << bad;
  }
}

}  // namespace
}  // namespace idgen
