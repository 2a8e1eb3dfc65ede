#include "platform/http/workers.h"

#include <algorithm>

namespace httpd {

WorkerPool::WorkerPool(int threads) : size_(std::max(1, threads)) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < size_; ++i) StartThread();
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::StartThread() {
  threads_.emplace_back([this] { Loop(); });
}

int WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  return static_cast<int>(threads_.size());
}

void WorkerPool::Post(Job job) {
  std::unique_lock lock(mu_);
  if (joined_) {
    lock.unlock();
    return;  // job is destroyed here, outside the lock
  }
  queue_.push_back(std::move(job));
  // While no thread waits in a BlockingScope, size_ threads exist that are
  // not waiting; BlockingBegin keeps that so. When one may take the job,
  // one of them is idle.
  if (CanTake() && idle_ > 0) ready_.notify_one();
}

void WorkerPool::BlockingBegin() {
  std::lock_guard lock(mu_);
  ++blocked_;
  int free = static_cast<int>(threads_.size()) - blocked_;
  if (free < size_ && !stopping_ && static_cast<int>(threads_.size()) < size_ + kMaxExtra) {
    StartThread();
  } else if (CanTake() && idle_ > 0) {
    ready_.notify_one();
  }
}

void WorkerPool::BlockingEnd() {
  std::lock_guard lock(mu_);
  --blocked_;
}

void WorkerPool::Loop() {
  base::SetThreadBlockingHook(this);
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [&] { return CanTake() || (stopping_ && queue_.empty()); });
    --idle_;
    if (queue_.empty()) break;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    --running_;
  }
  // The others may be waiting for the end too.
  ready_.notify_all();
}

void WorkerPool::Join() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  ready_.notify_all();
  // No thread is added once stopping_ is set.
  for (auto& t : threads_) t.join();
  std::deque<Job> left;
  {
    std::lock_guard lock(mu_);
    joined_ = true;
    left.swap(queue_);
  }
}

}  // namespace httpd
