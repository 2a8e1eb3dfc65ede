// For tests of the server's hooks over either protocol: a server whose one
// worker is kept busy beside an I/O handler, and a handler that holds every
// request it gets, with what the test then does with them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/server.h"

namespace httpd::testing {

// One worker, which handler() keeps until Release; options() answer
// "/fast" on the I/O thread with "fast <proto>".
class BlockedWorker {
 public:
  Handler handler() {
    return [this](ResponseWriter& w, Request&) {
      entered_.set_value();
      released_.wait();
      (void)w.Write("slow");
    };
  }
  static ServerOptions options() {
    ServerOptions opts;
    opts.workers = 1;
    opts.io_handler = [](ResponseWriter& w, Request& r) {
      if (r.path != "/fast") return false;
      (void)w.Write("fast " + r.proto);
      return true;
    };
    return opts;
  }
  // Waits until the handler holds the worker.
  void WaitEntered() { entered_.get_future().wait(); }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> entered_, release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

class Holds {
 public:
  // Held requests are answered with body when the server stops (OnStop);
  // call before the first Hold.
  void AnswerOnStop(std::string body) { on_stop_ = std::move(body); }

  // The handler's part: holds w's request and notes its cancel.
  void Hold(ResponseWriter& w) {
    std::shared_ptr<HeldRequest> held = w.Hold();
    ASSERT_TRUE(held) << "the server's writer cannot hold";
    held->OnCancel([this] {
      std::lock_guard lock(mu_);
      ++cancelled_;
      cv_.notify_all();
    });
    if (!on_stop_.empty()) {
      held->OnStop([weak = std::weak_ptr<HeldRequest>(held), body = on_stop_] {
        if (auto h = weak.lock()) h->Answer([&](ResponseWriter& w) { (void)w.Write(body); });
      });
    }
    std::lock_guard lock(mu_);
    held_.push_back(std::move(held));
    cv_.notify_all();
  }

  // Waits (a generous cap) until n requests were held, or cancelled.
  bool WaitHeld(size_t n) {
    return wait([&] { return held_.size() >= n; });
  }
  bool WaitCancelled(int n) {
    return wait([&] { return cancelled_ >= n; });
  }

  // Answers the i-th held request from this thread with body.
  bool Answer(size_t i, const std::string& body) {
    std::shared_ptr<HeldRequest> held;
    {
      std::lock_guard lock(mu_);
      held = held_.at(i);
    }
    return held->Answer([&](ResponseWriter& w) { (void)w.Write(body); });
  }

  int cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  template <class F>
  bool wait(F&& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), done);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<HeldRequest>> held_;
  int cancelled_ = 0;
  std::string on_stop_;
};

}  // namespace httpd::testing
