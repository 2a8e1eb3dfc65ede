/*
 * Starts the hub from its command line and runs it until serving ends. The flags fill a Config,
 * NewApp builds the app from it, and the app then supplies both the handler and the body limits of
 * the HTTP server, with two further limits taken from the environment. Each step needs the one
 * before, and a failure ends the process before it listens: status 2 for flags that can't be
 * parsed, 1 for the rest.
 */
#include "hub/main.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hub/app.h"
#include "hub/heap.h"
#include "lib/webutil/listenandserve.h"
#include "platform/base/flag.h"
#include "platform/base/log.h"
#include "platform/base/strings.h"

namespace hub {

namespace {

// A positive whole number from the environment variable name, or fallback
// when it is unset or empty; anything else is an error.
base::Result<std::uint64_t> envCount(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
  // from_chars stops at the first character it can't use, so "12x" is caught by the leftover x. A
  // sign, a leading space or a number too large for 64 bits sets ec.
  if (ec != std::errc() || *end != '\0' || n == 0) {
    return base::Fail(fmt::format("{}: invalid value {}", name, base::Quote(v)));
  }
  return n;
}

// The server's limits: its defaults, with the app's body limits by route
// and what the environment changes.
base::Result<httpd::ServerOptions> serverOptions(const App& app) {
  httpd::ServerOptions o;
  // The app is captured by reference, so it has to outlive the server that uses these options.
  o.body_limit = [&app](const httpd::Request& r) { return app.BodyLimit(r); };
  auto per_addr = envCount("HUB_MAX_CONNS_PER_ADDR", static_cast<std::uint64_t>(o.max_conns_per_addr));
  if (!per_addr) return base::Fail(per_addr.error());
  // Capped at 2^30 = 1073741824 so that the cast fits an int: 5000000000 becomes 1073741824.
  o.max_conns_per_addr = static_cast<int>(std::min<std::uint64_t>(*per_addr, 1 << 30));
  auto budget = envCount("HUB_BODY_BUDGET", o.body_budget);
  if (!budget) return base::Fail(budget.error());
  o.body_budget = *budget;
  return o;
}

}  // namespace

void Main(int argc, char** argv) {
  TuneHeap();
  base::StdLog().SetFlags(0);

  Config cfg;
  base::FlagSet flags(argc > 0 ? argv[0] : "hub");
  flags.StringVar(&cfg.RootDir, "root-dir", "", "[REQUIRED] Root directory.");
  flags.StringVar(&cfg.ListenAddr, "listen", "", "[REQUIRED] Listen address.");
  flags.BoolVar(&cfg.Insecure, "insecure", false, "Don't use secure cookies.");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto parsed = flags.Parse(args); !parsed) {
    if (base::Is(parsed.error(), base::ErrHelp)) {
      flags.PrintUsage();
      std::exit(0);
    }
    base::WriteAll(2, parsed.error().text() + "\n");
    flags.PrintUsage();
    std::exit(2);
  }
  if (cfg.RootDir.empty() || cfg.ListenAddr.empty()) {
    flags.PrintUsage();
    std::exit(1);
  }

  auto app = NewApp(cfg);
  if (!app) {
    base::StdLog().Print(app.error().text());
    std::exit(1);
  }
  auto options = serverOptions(**app);
  if (!options) {
    base::StdLog().Print(options.error().text());
    std::exit(1);
  }

  // A quiet hub keeps one database connection, and gives its heap back.
  static auto* trimmer = new HeapTrimmer([&db = (*app)->api->database()] {
    db.CloseIdle(1);
    TrimHeap();
  });
  // The trimmer is never deleted, so requests still running while the process exits can go on
  // using it.
  httpd::Server server{cfg.ListenAddr, trimmer->Counting((*app)->handler())};
  trimmer->Start();
  auto served = webutil::ListenAndServe(server, *options);
  base::StdLog().Print(served ? "http: server closed" : served.error().text());
  // Reached only once serving has ended, and the status is 1 even after a plain close.
  std::exit(1);
}

}  // namespace hub
