// The hub's HTTPS listener from outside: testssl.sh against its TLS port
// (TLS 1.2 and 1.3 only, strong suites, no compression, secure
// renegotiation), and the HTTP/2 limits (concurrent streams, header list
// size, streams opened and reset in a flood). The hub serves plain HTTP
// only so far; these wait for its automatic-TLS listener.
#include "tests/faults/harness.h"

#include <gtest/gtest.h>

namespace faults {
namespace {

constexpr const char* kNotYet =
    "the hub has no HTTPS listener yet (\"name:https\" is refused at start-up): nothing to scan";

TEST(TlsTest, TestsslShowsOnlyModernProtocolsAndStrongSuites) { GTEST_SKIP() << kNotYet; }

TEST(TlsTest, Http2LimitsHoldUnderAStreamFlood) { GTEST_SKIP() << kNotYet; }

}  // namespace
}  // namespace faults
