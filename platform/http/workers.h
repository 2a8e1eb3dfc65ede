// The worker pool that runs the handlers.
//
// It runs jobs on a fixed number of threads at once, and keeps that number
// taking jobs while some of its threads wait in a base::BlockingScope (a
// sign-in's password hash): it then lets one more thread take jobs in the
// waiting one's place, starting it if none is idle. Threads started so stay
// for the next such wait; at most kMaxExtra of them are started in all, and
// beyond that a waiting thread holds its place as any busy one does.
//
//   WorkerPool pool(4);
//   pool.Post([] { ... });
//   pool.Join();  // runs what is queued, then ends the threads
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/blocking.h"

namespace httpd {

class WorkerPool final : public base::BlockingHook {
 public:
  using Job = std::move_only_function<void()>;
  static constexpr int kMaxExtra = 256;

  // Starts threads threads (at least one).
  explicit WorkerPool(int threads);
  // Joins.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job, which must not throw. After Join it is dropped unrun.
  void Post(Job job);
  // Runs the jobs queued and those they post, then ends the threads and
  // waits for them. No thread is started after it begins. Called once, from
  // outside the pool; a second call returns at once.
  void Join();

  // Threads started so far, for tests.
  int Threads();

  void BlockingBegin() override;
  void BlockingEnd() override;

 private:
  void Loop();
  // Both with mu_ held.
  bool CanTake() const { return !queue_.empty() && running_ - blocked_ < size_; }
  void StartThread();

  const int size_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  int idle_ = 0;     // threads waiting for a job
  int running_ = 0;  // threads in a job, the waiting ones among them
  int blocked_ = 0;  // threads in a job that wait in a BlockingScope
  bool stopping_ = false;
  bool joined_ = false;
};

}  // namespace httpd
