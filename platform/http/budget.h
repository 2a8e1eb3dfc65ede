// Budgets of memory that many connections draw on at once: the bodies of
// the requests in flight (ServerOptions::body_budget) and the answers
// queued and not yet sent (ServerOptions::answer_budget).
//
//   httpd::ByteBudget& budget = engine.answer_budget();
//   httpd::BudgetShare queued(&budget);     // one connection's share
//   if (!budget.Full()) { ...take the next answer into the queue... }
//   queued.Force(bytes_made);               // bytes in memory already count
//   queued.Sub(bytes_sent);                 // given back as they leave
//
// Take and Give run from any thread; a share belongs to one connection or
// request and runs where it does.
#pragma once

#include <atomic>
#include <cstdint>

namespace httpd {

class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t capacity) : capacity_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes n bytes, or nothing and false when they do not fit now.
  bool Take(std::uint64_t n);
  // Takes n bytes whether they fit or not: for bytes that are in memory
  // already, so that the budget tells what is held.
  void Force(std::uint64_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void Give(std::uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  // Whether everything is taken (or more, through Force): new work that
  // would add to it waits.
  bool Full() const { return used() >= capacity_; }
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  std::uint64_t capacity() const { return capacity_; }

 private:
  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> used_{0};
};

// What one request or connection holds of a budget, given back when it
// goes. Without a budget, everything fits.
class BudgetShare {
 public:
  BudgetShare() = default;
  explicit BudgetShare(ByteBudget* budget) : budget_(budget) {}
  explicit BudgetShare(ByteBudget& budget) : budget_(&budget) {}
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() { Release(); }

  // Takes n more bytes; false (taking nothing) when they do not fit.
  bool Add(std::uint64_t n) {
    if (budget_ && !budget_->Take(n)) return false;
    bytes_ += n;
    return true;
  }
  // Takes n more bytes, fitting or not (ByteBudget::Force).
  void Force(std::uint64_t n) {
    if (budget_) budget_->Force(n);
    bytes_ += n;
  }
  // Gives back n of the bytes held (at most all of them).
  void Sub(std::uint64_t n) {
    if (n > bytes_) n = bytes_;
    if (budget_) budget_->Give(n);
    bytes_ -= n;
  }
  // Gives everything back and draws on budget from now on.
  void Use(ByteBudget* budget) {
    Release();
    budget_ = budget;
  }
  void Release() { Sub(bytes_); }
  std::uint64_t bytes() const { return bytes_; }
  ByteBudget* budget() const { return budget_; }

 private:
  ByteBudget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
};

}  // namespace httpd
