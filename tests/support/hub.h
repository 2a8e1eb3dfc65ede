// The real hub process for the end-to-end tests: started on a temporary
// root directory and a free loopback port, with its standard error read
// line by line, and killed at the end.
//
//   auto hub = hubtest::Hub::Start();
//   ASSERT_TRUE(hub) << hub.error().text();
//   std::string password = (*hub)->password();
//   auto lines = (*hub)->lines();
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

#include "hub/api/api.h"
#include "lib/sqliteutil/testdir.h"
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

// Whether process pid holds a listening TCP socket on port, from the
// socket tables and the process's descriptors.
bool ListensOn(pid_t pid, uint16_t port);

// A child process whose standard error is collected; standard input and
// output are /dev/null. Killed (SIGKILL) and reaped when destroyed.
class Process {
 public:
  // argv[0] without a slash is looked up in PATH.
  static base::Result<std::unique_ptr<Process>> Spawn(const std::vector<std::string>& argv);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Everything written to standard error so far.
  std::string err() const;
  // The complete lines of standard error so far, without their line feeds.
  std::vector<std::string> lines() const;
  // Waits until a line at index from or later satisfies pred and gives its
  // index; nothing when standard error ends or the time runs out first.
  std::optional<size_t> waitForLine(const std::function<bool(std::string_view)>& pred, size_t from = 0,
                                    std::chrono::milliseconds timeout = 20s) const;
  // Waits until the process has ended and its standard error is read to the
  // end; gives the exit status, or 128 plus the signal that ended it. Kills
  // it after timeout.
  int wait(std::chrono::milliseconds timeout = 30s);
  // Whether the process has ended (and is reaped).
  bool exited();
  pid_t pid() const { return pid_; }
  void kill();

 private:
  Process(pid_t pid, int fd);
  void readLoop(int fd);

  pid_t pid_;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;  // guards the fields below
  mutable std::condition_variable cv_;
  std::string err_;
  bool eof_ = false;
};

// Runs the hub with args (after the program path) to its end and gives the
// exit status and standard error.
struct Exit {
  int status = -1;
  std::string err;
};
Exit RunHub(const std::vector<std::string>& args);

class Hub {
 public:
  struct Options {
    std::string root;      // the root directory; a fresh temporary one when empty
    bool insecure = true;  // pass -insecure
  };

  // Starts the hub on 127.0.0.1 with a free port, retrying with another
  // port when the chosen one is taken, and waits until it accepts
  // connections.
  static base::Result<std::unique_ptr<Hub>> Start(Options options);
  static base::Result<std::unique_ptr<Hub>> Start() { return Start(Options{}); }

  const std::string& root() const { return root_; }
  std::string dbPath() const { return root_ + "/db.sqlite3"; }
  uint16_t port() const { return port_; }
  Process& process() { return *proc_; }

  // The password of the "Setting password: " line, or empty.
  std::string password() const;
  std::vector<std::string> lines() const { return proc_->lines(); }
  std::optional<size_t> waitForLine(const std::function<bool(std::string_view)>& pred, size_t from = 0) const {
    return proc_->waitForLine(pred, from);
  }

  // The service on the hub's own database file, to prepare or check state.
  std::unique_ptr<api::API> openAPI() const;

 private:
  std::unique_ptr<sqliteutil::TestDir> dir_;  // when the root is our own
  std::string root_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> proc_;
};

// The first column of every row of sql on the database file at path, as
// texts ("NULL" for NULL); a failing query is a test failure.
std::vector<std::string> QueryColumn(const std::string& path, std::string_view sql);
// Every schema entry and every row of every table of the database file at
// path, as one text, for before-and-after comparisons.
std::string DumpDatabase(const std::string& path);

// The 13 "Parsing ..." lines of a start, in order.
const std::vector<std::string>& ParsingLines();

}  // namespace hubtest
