// The blocking socket steps the load generators share.
#pragma once

#include <netinet/in.h>

#include <string_view>

namespace bench {

// A TCP connection to addr with TCP_NODELAY set, or -1 with errno.
int ConnectTo(const sockaddr_in& addr);

// Sends all of data (retrying after EINTR, never raising SIGPIPE); false
// when the connection failed.
bool SendAll(int fd, std::string_view data);

}  // namespace bench
