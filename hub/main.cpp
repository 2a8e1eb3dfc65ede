#include "hub/main.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hub/app.h"
#include "hub/heap.h"
#include "lib/webutil/listenandserve.h"
#include "platform/base/flag.h"
#include "platform/base/log.h"
#include "platform/base/signals.h"
#include "platform/http/server.h"

namespace hub {

namespace {

// How long a stop waits for the requests under way.
constexpr std::chrono::seconds kStopGrace{10};

// A duration as the stop's last line gives it: "12ms", "10.004s".
std::string elapsedText(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{}.{:03}s", ms / 1000, ms % 1000);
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

  // SIGTERM or SIGINT: stop taking connections, answer what has come, and
  // end with the database in one file. Watched before any thread starts.
  httpd::StopRequest stop(kStopGrace);
  std::chrono::steady_clock::time_point stopping;
  base::WatchStopSignals([&](int sig) {
    stopping = std::chrono::steady_clock::now();
    base::StdLog().Printf("Stopping on {}: answering the requests under way for up to {}s", base::SignalName(sig),
                          kStopGrace.count());
    stop.Request();
  });

  auto app = NewApp(cfg);
  if (!app) {
    base::StdLog().Print(app.error().text());
    std::exit(1);
  }

  // A quiet hub keeps one database connection, and gives its heap back.
  static auto* trimmer = new HeapTrimmer([&db = (*app)->api->database()] {
    db.CloseIdle(1);
    TrimHeap();
  });
  httpd::Server server{cfg.ListenAddr, trimmer->Counting((*app)->handler())};
  trimmer->Start();
  auto served = webutil::ListenAndServe(server, &stop);
  if (served && stop.requested()) {
    // The last connection has gone, and no handler runs any more: the
    // write-ahead log goes into the database file, and with the last
    // connection closed, the log file goes too.
    auto& db = (*app)->api->database();
    auto checkpoint = db.Checkpoint();
    db.CloseIdle(0);
    const int cut = stop.unfinished();
    base::StdLog().Printf("Stopped after {}: {} connection{} cut off; {}",
                          elapsedText(std::chrono::steady_clock::now() - stopping), cut, cut == 1 ? "" : "s",
                          checkpoint ? "database checkpointed" : "checkpoint failed: " + checkpoint.error().text());
    std::exit(0);
  }
  base::StdLog().Print(served ? "http: server closed" : served.error().text());
  std::exit(1);
}

}  // namespace hub
