/*
 * Carries a held request from kHeld to either kAnswered or kCancelled, whichever takes the mutex
 * first; neither state is ever left again. Callbacks are moved out or judged under the lock but
 * called after it is released, so they may call back into this object without deadlock.
 */
#include "platform/http/held.h"

#include "platform/http/response.h"

namespace httpd {

bool HeldAnswer::Answer(const std::function<void(ResponseWriter&)>& write) {
  std::move_only_function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kHeld) return false;
    // Runs with mu_ held, so write must not call this object's own methods: the mutex is not
    // recursive.
    write(*response_);
    response_->Finish();
    state_ = State::kAnswered;
    on_cancel_ = nullptr;
    on_stop_ = nullptr;
    wake = std::move(wake_);
  }
  if (wake) wake();
  return true;
}

void HeldAnswer::OnCancel(std::move_only_function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kHeld) {
      on_cancel_ = std::move(fn);
      return;
    }
    if (state_ == State::kAnswered) return;
  }
  // Only a cancelled request gets here, so a function set too late still runs, on the caller's
  // thread.
  fn();
}

void HeldAnswer::OnStop(std::move_only_function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kHeld) return;
    if (!stopping_) {
      on_stop_ = std::move(fn);
      return;
    }
  }
  fn();
}

void HeldAnswer::Stop() {
  std::move_only_function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kHeld || stopping_) return;
    // The state stays kHeld, so fn can still answer.
    stopping_ = true;
    fn = std::move(on_stop_);
  }
  // Outside the lock: fn answers, as a rule.
  if (fn) fn();
}

void HeldAnswer::Attach(std::move_only_function<void()> wake) {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::kHeld) {
      wake_ = std::move(wake);
      return;
    }
  }
  wake();
}

void HeldAnswer::MoveResponse(BufferedResponse& to) {
  std::lock_guard lock(mu_);
  to = std::move(*response_);
  // Later answers go through this pointer, so to must outlive the hold.
  response_ = &to;
}

bool HeldAnswer::answered() const {
  std::lock_guard lock(mu_);
  return state_ == State::kAnswered;
}

void HeldAnswer::Cancel() {
  std::move_only_function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::kHeld) return;
    state_ = State::kCancelled;
    fn = std::move(on_cancel_);
    on_stop_ = nullptr;
    wake_ = nullptr;
  }
  if (fn) fn();
}

}  // namespace httpd
