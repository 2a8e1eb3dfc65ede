// The real hub process for the end-to-end and fault tests: started on a
// temporary root directory and a free loopback port, with its standard
// error read line by line, and killed at the end.
//
//   auto hub = hubtest::Hub::Start();
//   ASSERT_TRUE(hub) << hub.error().text();
//   std::string password = (*hub)->password();
//   auto lines = (*hub)->lines();
//   (*hub)->Kill();                                 // SIGKILL, reaped
//   hub = hubtest::HubProcess::Start({.root = root, .port = port});   // again, same port
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hub/service/service.h"
#include "lib/sqliteutil/test_dir.h"
#include "platform/acme/testing/pebble.h"
#include "platform/base/error.h"

namespace hubtest {

using namespace std::chrono_literals;

// The hub executable: $HUB_BUILD_DIR/cmd/hub/hub.
std::string HubPath();

// Why the hub cannot be tested over HTTPS here, empty when it can: that
// takes port 443, Debian's pebble and the curl command.
std::string HttpsUnavailable();

// A private Pebble ACME server for a hub on name:https, started in
// dir/pebble. Its issuing root is written to issuer_root (a PEM file), and
// the environment that a hub started afterwards reads points at it:
// HUB_ACME_DIRECTORY, HUB_ACME_CA_FILE, and XDG_CACHE_HOME as dir/cache.
struct HubPebble {
  std::unique_ptr<acme::testing::Pebble> pebble;
  std::string issuer_root;
};
base::Result<HubPebble> StartHubPebble(const sqliteutil::TestDir& dir);

// A loopback port that nothing listens on right now, from the kernel.
base::Result<uint16_t> FreePort();

// Whether process pid holds a listening TCP socket on port, from the
// socket tables and the process's descriptors.
bool ListensOn(pid_t pid, uint16_t port);

// How a child process is started and what of its standard error is kept.
struct SpawnOptions {
  // The child's RLIMIT_NOFILE; 0 keeps this process's own.
  uint64_t max_files = 0;
  // Which lines of standard error are kept; all when empty. Long runs keep
  // only what they look at.
  std::function<bool(std::string_view)> keep = nullptr;
  // Variables set in the child's environment beside this process's own.
  std::vector<std::pair<std::string, std::string>> env = {};
};

// A child process whose standard error is read line by line; standard
// input and output are /dev/null and no other descriptor is inherited.
// Killed (SIGKILL) and reaped when destroyed.
class Process {
 public:
  // argv[0] without a slash is looked up in PATH.
  static base::Result<std::unique_ptr<Process>> Spawn(const std::vector<std::string>& argv, SpawnOptions options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The kept lines of standard error so far, each with its line feed, and
  // an unfinished last line.
  std::string err() const;
  // The kept complete lines of standard error so far, without their line
  // feeds, and how many lines were written in all.
  std::vector<std::string> lines() const;
  size_t lineCount() const;
  // Waits until a kept line at index from or later satisfies pred and gives
  // its index; nothing when standard error ends or the time runs out first.
  std::optional<size_t> waitForLine(const std::function<bool(std::string_view)>& pred, size_t from = 0,
                                    std::chrono::milliseconds timeout = 20s) const;
  // Waits until the process has ended and its standard error is read to the
  // end; gives the exit status, or 128 plus the signal that ended it. Kills
  // it after timeout.
  int wait(std::chrono::milliseconds timeout = 30s);
  // Whether the process has ended (and is reaped).
  bool exited();
  // The exit status, or 128 plus the signal; once the process has ended.
  std::optional<int> status() const { return status_; }
  pid_t pid() const { return pid_; }
  void kill();
  // Stops reading standard error after the read under way, so that its
  // pipe fills as one whose reader hangs does (wait reads on again);
  // CloseStandardError then closes the reading end, as a reader that goes
  // away does: the lines kept so far stay.
  void PauseStandardError();
  void CloseStandardError();

 private:
  Process(pid_t pid, int fd, std::function<bool(std::string_view)> keep);
  void readLoop(int fd);

  pid_t pid_;
  std::optional<int> status_;
  std::function<bool(std::string_view)> keep_;
  std::thread reader_;
  mutable std::mutex mu_;  // guards the fields below
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t count_ = 0;
  std::string partial_;
  bool eof_ = false;
  bool paused_ = false;
  bool closing_ = false;
};

// Runs the hub with args (after the program path) to its end and gives the
// exit status and standard error.
struct Exit {
  int status = -1;
  std::string err;
};
Exit RunHub(const std::vector<std::string>& args);

// The hub process: its port and root directory, its standard error, and
// what /proc tells of it (descriptors, memory).
class HubProcess {
 public:
  struct Options {
    std::string root;      // the root directory; a fresh temporary one when empty
    bool insecure = true;  // pass -insecure (plain HTTP only)
    uint16_t port = 0;     // 0: a free one
    uint64_t max_files = 0;  // the hub's RLIMIT_NOFILE; 0 keeps the test's own
    // Serve HTTPS for this host name on port 443 ("<name>:https") instead
    // of plain HTTP on 127.0.0.1:port.
    std::string https_host = "";
    // Which lines of standard error are kept for lines(); all when empty.
    std::function<bool(std::string_view)> keep = nullptr;
    // The store's PostgreSQL database (HUB_DATABASE_URL). Empty: the SQLite
    // file in the root; or, when this process runs with HUBTEST_STORE set
    // to "postgres", a database of its own on a test cluster of this
    // process, the same one again for the same root.
    std::string database_url = "";
  };

  // Starts the hub and waits until its own process listens on the port.
  // When the port was chosen here and another program took it first, it
  // tries again with another; for HTTPS, it waits for port 443 to be let
  // go and tries again.
  static base::Result<std::unique_ptr<HubProcess>> Start(Options options);
  static base::Result<std::unique_ptr<HubProcess>> Start() { return Start(Options{}); }
  ~HubProcess();
  HubProcess(const HubProcess&) = delete;
  HubProcess& operator=(const HubProcess&) = delete;

  const std::string& root() const { return root_; }
  std::string dbPath() const { return root_ + "/db.sqlite3"; }
  // The PostgreSQL database of the store; empty for the SQLite file.
  const std::string& databaseURL() const { return databaseURL_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return proc_->pid(); }
  Process& process() { return *proc_; }

  // SIGKILL, then reap and read standard error to its end.
  void Kill();
  // Whether the process is still running (it is reaped when it is not).
  bool Running() { return !proc_->exited(); }
  // The exit status, or 128 plus the signal; after the process has ended.
  std::optional<int> status() const { return proc_->status(); }

  // The password of the "Setting password: " line, of this start or of an
  // attempt before it that lost its port; empty when neither logged one.
  std::string password() const;
  std::vector<std::string> lines() const { return proc_->lines(); }
  size_t lineCount() const { return proc_->lineCount(); }
  std::optional<size_t> waitForLine(const std::function<bool(std::string_view)>& pred, size_t from = 0,
                                    std::chrono::milliseconds timeout = 20s) const {
    return proc_->waitForLine(pred, from, timeout);
  }

  // The hub's open file descriptors and resident memory, from /proc.
  int openFiles() const;
  // What each open descriptor refers to ("socket:[123]", a path), sorted.
  std::vector<std::string> fileNames() const;
  int64_t rssKiB() const;

  // The service on the hub's own store (its database file, or its
  // PostgreSQL database), to prepare or check state.
  std::unique_ptr<hub::service::Service> openAPI() const;

 private:
  HubProcess() = default;

  std::unique_ptr<sqliteutil::TestDir> dir_;  // when the root is our own
  std::string root_;
  std::string databaseURL_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> proc_;
  // The password that a start before this one (which lost its port) logged.
  std::string earlierPassword_;
};

// The name the console and peer API tests use.
using Hub = HubProcess;

// Whether this process runs its hubs on PostgreSQL (HUBTEST_STORE=postgres).
bool OnPostgres();

// A hub with its operations listener (HUB_OPS_LISTEN) on a free port of
// 127.0.0.1, started with the further environment variables env set.
struct HubWithOps {
  std::unique_ptr<HubProcess> hub;
  uint16_t opsPort = 0;
};
base::Result<HubWithOps> StartWithOps(const std::vector<std::pair<std::string, std::string>>& env = {});

// The first column of every row of sql on the database file at path, as
// texts ("NULL" for NULL); a failing query is a test failure.
std::vector<std::string> QueryColumn(const std::string& path, std::string_view sql);
// Every schema entry and every row of every table of the database file at
// path, as one text, for before-and-after comparisons.
std::string DumpDatabase(const std::string& path);
// The same on the hub's store, the SQLite file or its PostgreSQL database
// (whose query is a single column, read as text).
std::vector<std::string> QueryColumn(const HubProcess& hub, std::string_view sql);
std::string DumpDatabase(const HubProcess& hub);
// Runs sql on the hub's store, beside the hub; a failure is a test failure.
void ExecStore(const HubProcess& hub, std::string_view sql);

// The 13 "Parsing ..." lines of a start, in order.
const std::vector<std::string>& ParsingLines();

}  // namespace hubtest
