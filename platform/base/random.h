// The operating system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <string>

namespace base {

// n bytes from the kernel's secure random source (getrandom). A source that
// cannot deliver is a state the program cannot go on from: it panics with
// the system's error text.
std::string RandomBytes(size_t n);

}  // namespace base
