// A private Pebble ACME server for the HTTPS benchmark, held up until
// SIGTERM or SIGINT (or a time limit).
//
//   bench_pebble STATE_DIR [SECONDS]
//
// Starts pebble-challtestsrv and pebble with TLS-ALPN-01 validations on port
// 443 (see platform/acme/testing/pebble.h), writes the issuing root to
// STATE_DIR/issuer-root.pem and prints, once ready, the lines
//   HUB_ACME_DIRECTORY=<url>
//   HUB_ACME_CA_FILE=<file>
//   ISSUER_ROOT=<file>
// When Pebble cannot run here it prints "unavailable: <why>" and exits 3.
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/acme/testing/pebble.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fmt::print(stderr, "usage: bench_pebble STATE_DIR [SECONDS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long seconds = argc == 3 ? std::atol(argv[2]) : 600;

  // Block the stop signals before any thread or child exists; they are
  // taken with sigtimedwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  if (auto why = acme::testing::Pebble::Unavailable(443); !why.empty()) {
    fmt::print("unavailable: {}\n", why);
    return 3;
  }
  auto pebble = acme::testing::Pebble::Start({.state_dir = dir});
  if (!pebble) {
    fmt::print("unavailable: pebble did not start: {}\n", pebble.error().text());
    return 3;
  }
  auto root = (*pebble)->IssuerRoot();
  if (!root) {
    fmt::print("unavailable: no issuing root: {}\n", root.error().text());
    return 3;
  }
  const std::string rootFile = dir + "/issuer-root.pem";
  std::ofstream(rootFile) << *root;
  fmt::print("HUB_ACME_DIRECTORY={}\nHUB_ACME_CA_FILE={}\nISSUER_ROOT={}\n", (*pebble)->directory_url(),
             (*pebble)->ca_file(), rootFile);
  std::fflush(stdout);

  timespec limit{.tv_sec = seconds, .tv_nsec = 0};
  while (sigtimedwait(&stop, nullptr, &limit) < 0 && errno == EINTR) {
  }
  return 0;  // the Pebble object stops both processes
}
