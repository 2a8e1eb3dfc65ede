/*
 * Fills a string of n bytes by calling getrandom repeatedly, since one call may deliver fewer
 * bytes than asked or be interrupted by a signal.
 */
#include "platform/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/error.h"

namespace base {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      Panic(fmt::format("getrandom: {}", std::strerror(errno)));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace base
