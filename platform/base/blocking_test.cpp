/*
 * Checks that low-priority work runs on other threads at idle priority, inside a BlockingScope and
 * off the CPUs set aside for I/O, and that the caller's own scheduling stays as it was. The split
 * of CPUs is tested on made-up lists, so those cases do not depend on the machine.
 */
#include "platform/base/blocking.h"
#include "platform/base/cpus.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

struct CountingHook : BlockingHook {
  // Plain ints suffice: the calling thread changes them before and after the job, and the job
  // reads them while that thread waits.
  int begun = 0, ended = 0;
  void BlockingBegin() override { ++begun; }
  void BlockingEnd() override { ++ended; }
};

TEST(LowPriority, RunsAtIdlePriorityOnAnotherThreadInsideABlockingScope) {
  CountingHook hook;
  SetThreadBlockingHook(&hook);
  std::thread::id ran;
  // -1 is a value none of the checks expects, so a job that did not run is noticed.
  int policy = -1, begunDuring = -1, endedDuring = -1;
  RunAtLowPriority([&] {
    ran = std::this_thread::get_id();
    policy = sched_getscheduler(0);
    begunDuring = hook.begun;
    endedDuring = hook.ended;
  });
  // The thread keeps a bare pointer to the hook, which must be cleared before the local object
  // goes away.
  SetThreadBlockingHook(nullptr);
  EXPECT_NE(ran, std::this_thread::get_id());
  EXPECT_EQ(policy, SCHED_IDLE);
  EXPECT_EQ(begunDuring, 1);
  EXPECT_EQ(endedDuring, 0);
  EXPECT_EQ(hook.ended, 1);
  // The caller's own priority is untouched.
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

TEST(Cpus, SplitGivesEachIoThreadACpuAndKeepsTheLastFreeOfTheRest) {
  struct Case {
    std::vector<int> usable;
    int io;
    std::vector<int> wantIo, wantBackground;
  };
  // I/O takes CPUs from the end of the list and background work loses just the last one. For {0,
  // 1, 2, 3} with 4 I/O threads, CPUs 0 to 2 are in both lists.
  const Case kCases[] = {
      {{0}, 1, {}, {0}},                        // one CPU: shared, nothing pinned
      {{0, 1}, 1, {1}, {0}},
      {{0, 1}, 2, {0, 1}, {0}},                 // an I/O thread beside the hashes
      {{2, 5, 7}, 1, {7}, {2, 5}},              // a narrowed mask
      {{0, 1, 2, 3}, 4, {0, 1, 2, 3}, {0, 1, 2}},
      {{0, 1, 2, 3}, 6, {0, 1, 2, 3}, {0, 1, 2}},  // never more than there are
      {{0, 1, 2, 3}, 0, {}, {0, 1, 2, 3}},
      {{}, 1, {}, {}},
  };
  for (const auto& c : kCases) {
    auto split = SplitCpus(c.usable, c.io);
    EXPECT_EQ(split.io, c.wantIo);
    EXPECT_EQ(split.background, c.wantBackground);
  }
}

// Once CPUs are set aside for I/O, password hashes run off them.
TEST(LowPriority, RunsOffTheCpusOfTheIoThreads) {
  if (UsableCpus() < 2) GTEST_SKIP() << "one usable CPU: nothing to set aside";
  // The reservation holds for the whole process and outlasts this test.
  std::vector<int> io = ReserveIoCpus(1);
  ASSERT_EQ(io.size(), 1u);
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread, so the mask must be read inside the job.
  RunAtLowPriority([&] { (void)sched_getaffinity(0, sizeof set, &set); });
  EXPECT_FALSE(CPU_ISSET(io[0], &set));
  EXPECT_EQ(CPU_COUNT(&set), UsableCpus() - 1);
  // The caller is left as it was.
  EXPECT_EQ(static_cast<int>(UsableCpuList().size()), UsableCpus());
}

TEST(LowPriority, ManyCallersEachGetTheirOwnResult) {
  std::vector<std::thread> callers;
  std::vector<int> got(32, -1);
  for (int i = 0; i < 32; ++i) {
    // i is copied into the caller's function, and each job writes its own element of got.
    callers.emplace_back([&, i] { RunAtLowPriority([&] { got[i] = i * i; }); });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < 32; ++i) EXPECT_EQ(got[i], i * i);
}

}  // namespace
}  // namespace base
