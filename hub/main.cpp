#include "hub/main.h"

#include <malloc.h>

#include <cstdlib>
#include <vector>

#include "hub/app.h"
#include "lib/webutil/listenandserve.h"
#include "platform/base/cpus.h"
#include "platform/base/flag.h"
#include "platform/base/log.h"

namespace hub {

namespace {

// The heap as a long-lived server with few threads wants it: one arena per
// CPU the process may run on (not eight per CPU of the machine, which the
// threads would spread their leftovers over), and freed memory kept for the
// next request instead of being handed back to the system and faulted in
// again after every large answer.
void tuneHeap() {
  mallopt(M_ARENA_MAX, base::UsableCpus());
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

}  // namespace

void Main(int argc, char** argv) {
  tuneHeap();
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

  httpd::Server server{cfg.ListenAddr, (*app)->handler()};
  auto served = webutil::ListenAndServe(server);
  base::StdLog().Print(served ? "http: server closed" : served.error().text());
  std::exit(1);
}

}  // namespace hub
