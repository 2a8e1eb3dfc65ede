/*
 * Reserves bytes with a compare-and-swap loop that tests the fit again after each failed exchange.
 */
#include "platform/http/budget.h"

#include <algorithm>

namespace httpd {

bool ByteBudget::Take(std::uint64_t n) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // Force can push used past capacity_; min then leaves no room instead of letting the
    // subtraction wrap.
    if (n > capacity_ - std::min(used, capacity_)) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

}  // namespace httpd
