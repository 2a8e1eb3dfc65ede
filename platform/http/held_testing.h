// For tests of held requests over either protocol: a handler that holds
// every request it gets, and what the test then does with them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/http.h"

namespace httpd::testing {

class Holds {
 public:
  // The handler's part: holds w's request and notes its cancel.
  void Hold(ResponseWriter& w) {
    std::shared_ptr<HeldRequest> held = w.Hold();
    ASSERT_TRUE(held) << "the server's writer cannot hold";
    held->OnCancel([this] {
      std::lock_guard lock(mu_);
      ++cancelled_;
      cv_.notify_all();
    });
    std::lock_guard lock(mu_);
    held_.push_back(std::move(held));
    cv_.notify_all();
  }

  // Waits (a generous cap) until n requests were held, or cancelled.
  bool WaitHeld(size_t n) { return wait([&] { return held_.size() >= n; }); }
  bool WaitCancelled(int n) { return wait([&] { return cancelled_ >= n; }); }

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
};

}  // namespace httpd::testing
