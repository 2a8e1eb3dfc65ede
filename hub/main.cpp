#include "hub/main.h"

#include <cstdlib>
#include <vector>

#include "hub/app.h"
#include "hub/heap.h"
#include "hub/ops.h"
#include "lib/webutil/listenandserve.h"
#include "platform/base/filelock.h"
#include "platform/base/flag.h"
#include "platform/base/log.h"

namespace hub {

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

  // Held until the process ends, so that hubctl restore refuses to replace
  // the database under a running hub. A root that cannot hold the file
  // fails at the database right after, with the database's own error.
  static auto rootLock = base::FileLock::Shared(api::RootFile(cfg.RootDir, api::kLockFile));
  // The operations listener is bound first, so that a bad address ends the
  // start before the store is touched.
  static OpsListener* ops = nullptr;
  if (const char* addr = std::getenv(kOpsListenEnv); addr && *addr) {
    auto listening = OpsListener::Listen(addr);
    if (!listening) {
      base::StdLog().Print(listening.error().text());
      std::exit(1);
    }
    ops = listening->release();
  }

  auto app = NewApp(cfg);
  if (!app) {
    base::StdLog().Print(app.error().text());
    std::exit(1);
  }

  (*app)->api->StartHousekeeping();

  // A quiet hub keeps one database connection, and gives its heap back.
  static auto* trimmer = new HeapTrimmer([&db = (*app)->api->database()] {
    db.CloseIdle(1);
    TrimHeap();
  });
  httpd::Server server{cfg.ListenAddr, trimmer->Counting((*app)->handler())};
  httpd::ServerOptions options;
  options.io_handler = trimmer->CountingOnIo((*app)->ioHandler());
  trimmer->Start();
  if (ops) ops->Serve(**app);
  auto served = webutil::ListenAndServe(server, std::move(options), [&metrics = (*app)->metrics](acme::Manager* m) {
    metrics.WatchCertificates(m);
  });
  base::StdLog().Print(served ? "http: server closed" : served.error().text());
  std::exit(1);
}

}  // namespace hub
