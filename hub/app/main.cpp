#include "hub/app/main.h"

#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hub/app/app.h"
#include "hub/app/heap.h"
#include "hub/ops/listener.h"
#include "lib/webutil/listen_and_serve.h"
#include "platform/base/filelock.h"
#include "platform/base/flag.h"
#include "platform/base/log.h"
#include "platform/base/signals.h"
#include "platform/base/strings.h"

namespace hub::app {

namespace {

// How long a stop waits for the requests under way.
constexpr std::chrono::seconds kStopGrace{10};

// A duration as the stop's last line gives it: "12ms", "10.004s".
std::string elapsedText(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{}.{:03}s", ms / 1000, ms % 1000);
}

// A positive whole number from the environment variable name, or fallback
// when it is unset or empty; anything else is an error.
base::Result<std::uint64_t> envCount(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
  if (ec != std::errc() || *end != '\0' || n == 0) {
    return base::Fail(fmt::format("{}: invalid value {}", name, base::Quote(v)));
  }
  return n;
}

// The default bound on all connections: the descriptor limit less a
// reserve (a quarter of it, at least 16 and at most 1024) for what else
// the hub opens (the store's files, the certificates, the log) and the
// operations listener's connections; 0 (none) when there is no limit.
int defaultMaxConns() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  const auto files = static_cast<std::uint64_t>(std::min<rlim_t>(lim.rlim_cur, 1 << 30));
  const std::uint64_t reserve = std::clamp<std::uint64_t>(files / 4, 16, 1024);
  return files > reserve ? static_cast<int>(files - reserve) : 1;
}

// The server's limits: its defaults, with the app's body limits by route
// and what the environment changes.
base::Result<httpd::ServerOptions> serverOptions(const App& app) {
  httpd::ServerOptions o;
  o.body_limit = [&app](const httpd::Request& r) { return app.BodyLimit(r); };
  auto per_addr = envCount("HUB_MAX_CONNS_PER_ADDR", static_cast<std::uint64_t>(o.max_conns_per_addr));
  if (!per_addr) return base::Fail(per_addr.error());
  o.max_conns_per_addr = static_cast<int>(std::min<std::uint64_t>(*per_addr, 1 << 30));
  auto max_conns = envCount("HUB_MAX_CONNS", static_cast<std::uint64_t>(defaultMaxConns()));
  if (!max_conns) return base::Fail(max_conns.error());
  o.max_conns = static_cast<int>(std::min<std::uint64_t>(*max_conns, 1 << 30));
  auto budget = envCount("HUB_BODY_BUDGET", o.body_budget);
  if (!budget) return base::Fail(budget.error());
  o.body_budget = *budget;
  auto answers = envCount("HUB_ANSWER_BUDGET", o.answer_budget);
  if (!answers) return base::Fail(answers.error());
  o.answer_budget = *answers;
  // In whole seconds: for reading a body (over HTTP/2: between its bytes)
  // and for writing an answer.
  const auto io_seconds = std::chrono::duration_cast<std::chrono::seconds>(o.io_timeout).count();
  auto io_timeout = envCount("HUB_BODY_TIMEOUT", static_cast<std::uint64_t>(io_seconds));
  if (!io_timeout) return base::Fail(io_timeout.error());
  // Capped near 68 years, so that no deadline overflows.
  o.io_timeout = std::chrono::seconds(std::min<std::uint64_t>(*io_timeout, std::uint64_t{1} << 31));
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
  if (const char* url = std::getenv(service::kDatabaseURLEnv)) cfg.DatabaseURL = url;

  // A reader of standard error that goes away costs log lines (the log
  // counts them), never the process; sockets never raise it.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM or SIGINT: stop taking connections, answer what has come, and
  // end with every commit in the database file. Watched before any thread
  // starts.
  httpd::StopRequest stop(kStopGrace);
  std::chrono::steady_clock::time_point stopping;
  base::WatchStopSignals([&](int sig) {
    stopping = std::chrono::steady_clock::now();
    base::StdLog().Printf("Stopping on {}: answering the requests under way for up to {}s", base::SignalName(sig),
                          kStopGrace.count());
    stop.Request();
  });

  // Held until the process ends, so that hubctl restore refuses to replace
  // the database under a running hub. A root that cannot hold the file
  // fails at the database right after, with the database's own error.
  static auto rootLock = base::FileLock::Shared(service::RootFile(cfg.RootDir, service::kLockFile));
  // The operations listener is bound first, so that a bad address ends the
  // start before the store is touched.
  static ops::OpsListener* opsListener = nullptr;
  if (const char* addr = std::getenv(ops::kOpsListenEnv); addr && *addr) {
    auto listening = ops::OpsListener::Listen(addr);
    if (!listening) {
      base::StdLog().Print(listening.error().text());
      std::exit(1);
    }
    opsListener = listening->release();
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
  // What the peers' view of the store may hold in memory, states and peers
  // together.
  auto viewBytes = envCount("HUB_VIEW_BYTES", service::View::kDefaultBytes);
  if (!viewBytes) {
    base::StdLog().Print(viewBytes.error().text());
    std::exit(1);
  }
  (*app)->service->SetViewLimit(*viewBytes);
  (*app)->service->StartHousekeeping();

  // A quiet hub keeps one database connection, and gives its heap back.
  static auto* trimmer = new HeapTrimmer([&store = (*app)->service->backend()] {
    store.CloseIdle(1);
    TrimHeap();
  });
  httpd::Server server{cfg.ListenAddr, trimmer->Counting((*app)->handler())};
  options->io_handler = trimmer->CountingOnIo((*app)->ioHandler());
  trimmer->Start();
  if (opsListener) opsListener->Serve(*(*app)->service, (*app)->metrics);
  auto served = webutil::ListenAndServe(
      server, *options, &stop, [&metrics = (*app)->metrics](acme::Manager* m) { metrics.WatchCertificates(m); });
  if (served && stop.requested()) {
    // The last connection has gone, and no handler runs any more: the
    // write-ahead log goes into the database file and is cut to empty. The
    // idle connections close; the log file itself may stay, empty, until
    // the process's last connection closes at exit.
    (*app)->service->StopHousekeeping();
    auto closed = (*app)->service->backend().Close();
    const int cut = stop.unfinished();
    base::StdLog().Printf("Stopped after {}: {} connection{} cut off; {}",
                          elapsedText(std::chrono::steady_clock::now() - stopping), cut, cut == 1 ? "" : "s",
                          closed ? *closed : "checkpoint failed: " + closed.error().text());
    std::exit(0);
  }
  base::StdLog().Print(served ? "http: server closed" : served.error().text());
  std::exit(1);
}

}  // namespace hub::app
