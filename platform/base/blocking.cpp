#include "platform/base/blocking.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/base/cpus.h"

namespace base {

namespace {

thread_local BlockingHook* threadHook = nullptr;

// The low-priority threads. They live as long as the process: a static
// object would be destroyed while detached threads still wait on it.
class LowPriorityThreads {
 public:
  static LowPriorityThreads& Get() {
    static auto* threads = new LowPriorityThreads(UsableCpus());
    return *threads;
  }

  // Runs fn on one of the threads and returns when it is done.
  void Run(const std::function<void()>& fn) {
    Job job(fn);
    std::unique_lock lock(mu_);
    jobs_.push_back(&job);
    work_.notify_one();
    job.finished.wait(lock, [&] { return job.done; });
  }

 private:
  struct Job {
    explicit Job(const std::function<void()>& f) : fn(f) {}
    const std::function<void()>& fn;
    bool done = false;
    std::condition_variable finished;
  };

  explicit LowPriorityThreads(int n) {
    for (int i = 0; i < n; ++i) std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    // SCHED_IDLE: the thread runs when no other wants the CPU, apart from
    // the small share Linux leaves it all the same (with both CPUs of a
    // hub full of peers' requests, a sign-in took 2.5 s). A thread may
    // lower its own priority without privilege; should that be refused,
    // nice 19 is next best, and then the normal priority.
    sched_param param{};
    if (sched_setscheduler(0, SCHED_IDLE, &param) != 0) {
      (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    }
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      // Off the CPUs of the I/O threads, which may have been set aside
      // since the last job (see cpus.h): one call per hash is nothing.
      (void)PinThread(BackgroundCpus());
      job->fn();
      lock.lock();
      job->done = true;
      job->finished.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<Job*> jobs_;
};

}  // namespace

void SetThreadBlockingHook(BlockingHook* hook) { threadHook = hook; }

BlockingScope::BlockingScope() : hook_(threadHook) {
  if (hook_) hook_->BlockingBegin();
}

BlockingScope::~BlockingScope() {
  if (hook_) hook_->BlockingEnd();
}

void RunAtLowPriority(const std::function<void()>& fn) {
  BlockingScope waiting;
  LowPriorityThreads::Get().Run(fn);
}

}  // namespace base
