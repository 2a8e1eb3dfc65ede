#include "platform/base/blocking.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

struct CountingHook : BlockingHook {
  int begun = 0, ended = 0;
  void BlockingBegin() override { ++begun; }
  void BlockingEnd() override { ++ended; }
};

TEST(LowPriority, RunsAtIdlePriorityOnAnotherThreadInsideABlockingScope) {
  CountingHook hook;
  SetThreadBlockingHook(&hook);
  std::thread::id ran;
  int policy = -1, begunDuring = -1, endedDuring = -1;
  RunAtLowPriority([&] {
    ran = std::this_thread::get_id();
    policy = sched_getscheduler(0);
    begunDuring = hook.begun;
    endedDuring = hook.ended;
  });
  SetThreadBlockingHook(nullptr);
  EXPECT_NE(ran, std::this_thread::get_id());
  EXPECT_EQ(policy, SCHED_IDLE);
  EXPECT_EQ(begunDuring, 1);
  EXPECT_EQ(endedDuring, 0);
  EXPECT_EQ(hook.ended, 1);
  // The caller's own priority is untouched.
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

TEST(LowPriority, ManyCallersEachGetTheirOwnResult) {
  std::vector<std::thread> callers;
  std::vector<int> got(32, -1);
  for (int i = 0; i < 32; ++i) {
    callers.emplace_back([&, i] { RunAtLowPriority([&] { got[i] = i * i; }); });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < 32; ++i) EXPECT_EQ(got[i], i * i);
}

}  // namespace
}  // namespace base
