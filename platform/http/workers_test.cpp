#include "platform/http/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <vector>

namespace httpd {
namespace {

// A job that waits in a BlockingScope until released.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  void Wait() {
    base::BlockingScope waiting;
    opened.wait();
  }
};

TEST(WorkerPool, WaitingJobsLeaveTheirPlaceToOthers) {
  // What the jobs use outlives the pool, which joins them first.
  const int kWaiting = 3;
  Gate gate, again;
  std::latch waiting(kWaiting), finished(kWaiting), waitingAgain(kWaiting);
  std::promise<void> ran;
  WorkerPool pool(1);
  for (int i = 0; i < kWaiting; ++i) {
    pool.Post([&] {
      waiting.count_down();
      gate.Wait();
      finished.count_down();
    });
  }
  // With its only thread waiting, and then two more, the pool still runs
  // the next jobs: each wait started a thread in its place.
  waiting.wait();
  pool.Post([&] { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_EQ(pool.Threads(), 1 + kWaiting);

  // Those threads stay, for the next waits, and start none of their own.
  gate.open.set_value();
  finished.wait();
  for (int i = 0; i < kWaiting; ++i) {
    pool.Post([&] {
      waitingAgain.count_down();
      again.Wait();
    });
  }
  waitingAgain.wait();
  EXPECT_EQ(pool.Threads(), 1 + kWaiting);
  again.open.set_value();
}

TEST(WorkerPool, RunsNoMoreJobsAtOnceThanItsSize) {
  std::atomic<int> now{0}, most{0};
  std::latch done(200);
  WorkerPool pool(2);
  for (int i = 0; i < 200; ++i) {
    pool.Post([&] {
      int n = ++now;
      for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
      }
      std::this_thread::yield();
      --now;
      done.count_down();
    });
  }
  done.wait();
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(pool.Threads(), 2);
}

TEST(WorkerPool, JoinRunsWhatIsQueuedAndWhatItPosts) {
  std::atomic<int> ran{0};
  WorkerPool pool(2);
  for (int i = 0; i < 50; ++i) {
    pool.Post([&] {
      ++ran;
      pool.Post([&] { ++ran; });
    });
  }
  pool.Join();
  EXPECT_EQ(ran.load(), 100);
  pool.Post([&] { ++ran; });  // dropped
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
}  // namespace httpd
