/*
 * Drives the throttle with made-up times passed to Admit and Done, so a minute passes without
 * sleeping and each expected wait is exact. The fail helper plays whole failed attempts, Admit
 * then Done, and the tests check the wait that follows. Address parsing is tested apart, from a
 * table.
 */
#include "hub/console/sign_in_throttle.h"

#include <gtest/gtest.h>

namespace hub::console {
namespace {

using namespace std::chrono_literals;
using Clock = SignInThrottle::Clock;

// Fails n attempts of address at t.
void fail(SignInThrottle& th, const std::string& address, int n, Clock::time_point t) {
  for (int i = 0; i < n; ++i) {
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(th.Admit(address, t), std::nullopt) << i;
    th.Done(address, SignInThrottle::kFailed, t);
  }
}

TEST(SignInThrottle, TenFailuresAMinuteThenWaitOutTheMinute) {
  SignInThrottle th;
  const Clock::time_point t0{};
  fail(th, "127.0.0.1", 1, t0);
  fail(th, "127.0.0.1", 9, t0 + 20s);
  // The window runs from the first failure at t0, not from the nine at 20 s: 60 - 20 = 40.
  EXPECT_EQ(th.Admit("127.0.0.1", t0 + 20s), 40s);
  EXPECT_EQ(th.Admit("127.0.0.1", t0 + 59s + 500ms), 1s);
  EXPECT_EQ(th.Admit("127.0.0.2", t0 + 30s), std::nullopt) << "another address";
  th.Done("127.0.0.2", SignInThrottle::kSucceeded, t0 + 30s);
  // The minute from the first failure has passed: ten more tries.
  fail(th, "127.0.0.1", 10, t0 + 60s);
  // The new window opened at 60 s and ends at 120 s, so 59 s are left.
  EXPECT_EQ(th.Admit("127.0.0.1", t0 + 61s), 59s);
}

TEST(SignInThrottle, ASuccessClearsTheCount) {
  SignInThrottle th;
  const Clock::time_point t0{};
  fail(th, "::1", 9, t0);
  ASSERT_EQ(th.Admit("::1", t0), std::nullopt);
  th.Done("::1", SignInThrottle::kSucceeded, t0);
  // Had the nine failures been kept, the second of these attempts would already be refused.
  fail(th, "::1", 10, t0 + 1s);
  EXPECT_NE(th.Admit("::1", t0 + 1s), std::nullopt);
}

TEST(SignInThrottle, AttemptsInFlightCountAndStoreErrorsDoNot) {
  SignInThrottle th;
  const Clock::time_point t0{};
  for (int i = 0; i < SignInThrottle::kMaxFailures; ++i) ASSERT_EQ(th.Admit("a", t0), std::nullopt);
  // With no failure there is no window to wait out, so the answer is the one-second minimum.
  EXPECT_EQ(th.Admit("a", t0), 1s) << "ten checks running at once are the most";
  for (int i = 0; i < SignInThrottle::kMaxFailures; ++i) th.Done("a", SignInThrottle::kNotChecked, t0);
  // Ten more attempts get in only if kNotChecked freed the slots and added no failures.
  fail(th, "a", 10, t0);
  EXPECT_EQ(th.Admit("a", t0), 60s);
}

TEST(ClientAddress, DropsThePort) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:41000", "127.0.0.1"},
      {"[::1]:41000", "::1"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"10.0.0.1", "10.0.0.1"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ClientAddress(in), want) << in;
}

}  // namespace
}  // namespace hub::console
