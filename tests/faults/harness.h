// What the fault tests share: the real hub process with its process id (for
// SIGKILL, descriptor and memory counts and a descriptor limit), a
// keep-alive HTTP client, raw loopback sockets, and the peers and
// registration bodies the tests send.
//
//   auto hub = faults::HubProcess::Start({.root = dir.dir().string()});
//   faults::Conn conn((*hub)->port());
//   auto r = conn.Do(hubtest::MakeRequest("GET", "/peer/fetch-state/", {auth}));
//   (*hub)->Kill();                       // SIGKILL, reaped
//   hub = faults::HubProcess::Start({.root = root, .port = port});   // again, same port
#pragma once

#include <sys/types.h>

#include <atomic>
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
#include "platform/base/error.h"
#include "tests/support/client.h"

namespace faults {

using namespace std::chrono_literals;

// A whole number from the environment variable name, or def when it is unset
// or not a number. The stress runs scale the tests up with these.
int64_t EnvInt(const char* name, int64_t def);

class HubProcess {
 public:
  struct Options {
    std::string root;         // must exist
    uint16_t port = 0;        // 0: a free one
    uint64_t max_files = 0;   // the hub's RLIMIT_NOFILE; 0 keeps the test's own
    // Serve HTTPS for this host name on port 443 ("<name>:https") instead
    // of plain HTTP on 127.0.0.1:port.
    std::string https_host = "";
    // Which lines of standard error are kept for lines(); all when empty.
    // Long runs keep only what they look at.
    std::function<bool(std::string_view)> keep = nullptr;
  };

  // Starts the hub with -insecure on 127.0.0.1 and waits until it accepts
  // connections (it retries with another free port only when the port was
  // chosen here).
  static base::Result<std::unique_ptr<HubProcess>> Start(Options options);
  ~HubProcess();
  HubProcess(const HubProcess&) = delete;
  HubProcess& operator=(const HubProcess&) = delete;

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  const std::string& root() const { return root_; }
  std::string dbPath() const { return root_ + "/db.sqlite3"; }

  // SIGKILL, then reap and read standard error to its end.
  void Kill();
  // Whether the process is still running (it is reaped when it is not).
  bool Running();
  // The exit status, or 128 plus the signal; after the process has ended.
  std::optional<int> status() const { return status_; }

  // The kept lines of standard error, without their line feeds, and how many
  // lines were written in all.
  std::vector<std::string> lines() const;
  size_t lineCount() const;
  // Waits for a kept line at index from or later that satisfies pred.
  std::optional<size_t> waitForLine(const std::function<bool(std::string_view)>& pred, size_t from = 0,
                                    std::chrono::milliseconds timeout = 20s) const;
  // The password of the "Setting password: " line, or empty.
  std::string password() const;

  // The hub's open file descriptors and resident memory, from /proc.
  int openFiles() const;
  // What each open descriptor refers to ("socket:[123]", a path), sorted.
  std::vector<std::string> fileNames() const;
  int64_t rssKiB() const;

 private:
  HubProcess() = default;
  void readLoop(int fd);

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string root_;
  std::function<bool(std::string_view)> keep_;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;  // guards the fields below
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t count_ = 0;
  std::string partial_;
  bool eof_ = false;
};

// An HTTP/1.1 client that keeps its connection open between requests (and
// opens a new one when the hub closed it). One thread at a time.
class Conn {
 public:
  explicit Conn(uint16_t port);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // As hubtest::Client::Do; error is set and status 0 when no answer came.
  hubtest::Response Do(const hubtest::Request& r);

 private:
  uint16_t port_;
  void* curl_;
};

// A TCP connection to 127.0.0.1:port made with plain sockets, for clients
// that misbehave: partial headers, huge bodies, idle connections.
class RawSocket {
 public:
  // Connects; fd() is -1 when that failed.
  explicit RawSocket(uint16_t port);
  ~RawSocket();
  RawSocket(RawSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RawSocket& operator=(RawSocket&&) = delete;

  int fd() const { return fd_; }
  // Sends all of data; false when the connection failed.
  bool Send(std::string_view data);
  // Reads until the peer closes the connection, an error, or timeout; gives
  // what arrived.
  std::string ReadAll(std::chrono::milliseconds timeout);
  // Reads until a whole answer head has arrived (and a Content-Length body),
  // the peer closes, or timeout.
  std::string ReadAnswer(std::chrono::milliseconds timeout);
  // Whether the peer has closed the connection (or reset it) within timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);
  void Close();

 private:
  int fd_ = -1;
};

// The status code of a raw answer text, 0 when there is none.
int StatusOf(std::string_view answer);

// A registration body with the two keys as given (they are Base64-encoded).
std::string InitBody(std::string_view encKey, std::string_view signKey);
// The Authorization header line for an API key.
std::string AuthHeader(std::string_view apiKey);

// A network and its peers made through the service on the hub's database.
struct Fixture {
  db::Network network;
  std::vector<db::Peer> peers;
};
// Makes a network named name at 10.<a>.<b>.0 with count peers at 1..count,
// named "<name>-p<i>".
Fixture MakeNetwork(api::API& service, std::string_view name, int count);

// Runs fn on n threads at once and joins them.
void Parallel(int n, const std::function<void(int)>& fn);

// Whether a line is an access-log line with a status below 500: the lines
// that long runs leave out.
bool PlainAccessLine(std::string_view line);

}  // namespace faults
