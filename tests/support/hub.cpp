/*
 * Runs the hub executable as a child process and observes it from outside, through its standard
 * error, /proc and its store. Process::Spawn forks the child, and a reader thread splits its
 * output into lines under mu_, signalling cv_ for the waiting methods. HubProcess::Start repeats
 * spawning until the child itself listens on the wanted port, then hands the process over to the
 * HubProcess. Ending goes through kill and then wait, which reaps the child and joins the reader.
 * The query and dump helpers open the store on their own connections and choose SQLite or
 * PostgreSQL by whether databaseURL is empty.
 */
#include "tests/support/hub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/pgutil/db.h"
#include "lib/pgutil/testing/cluster.h"
#include "lib/sqlcore/tx.h"
#include "lib/sqliteutil/db.h"

extern char** environ;

namespace hubtest {

namespace {

constexpr std::string_view kPasswordLine = "Setting password: ";

}  // namespace

// Binds to port 0 so that the kernel picks a port, then reads it back with getsockname. The socket
// is closed before returning, so another program can take the port before the caller binds it;
// callers have to be ready to try again.
base::Result<uint16_t> FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Fail(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    return base::Fail(fmt::format("bind: {}", std::strerror(errno)));
  }
  ::close(s);
  return ntohs(a.sin_port);
}

std::string HttpsUnavailable() {
  if (std::string why = acme::testing::Pebble::Unavailable(443); !why.empty()) {
    return "the hub's HTTPS listener needs port 443 and Pebble: " + why;
  }
  if (std::system("curl --version >/dev/null 2>&1") != 0) return "curl is not installed";
  return "";
}

// The variables are set in this process and stay set, and Process::Spawn copies them into children
// started later. Call it before starting the hub, and not while other threads read the
// environment.
base::Result<HubPebble> StartHubPebble(const sqliteutil::TestDir& dir) {
  auto pebble = acme::testing::Pebble::Start({.state_dir = dir.path("pebble")});
  if (!pebble) return base::Fail(pebble.error());
  auto root = (*pebble)->IssuerRoot();
  if (!root) return base::Fail(root.error());
  // The issuer root is fetched before this line because the Pebble handle moves into out here.
  HubPebble out{std::move(*pebble), dir.path("issuer-root.pem")};
  // The temporary stream closes at the end of the statement, so the file is written out before its
  // path is returned.
  std::ofstream(out.issuer_root) << *root;
  ::setenv("HUB_ACME_DIRECTORY", out.pebble->directory_url().c_str(), 1);
  ::setenv("HUB_ACME_CA_FILE", out.pebble->ca_file().c_str(), 1);
  ::setenv("XDG_CACHE_HOME", dir.path("cache").c_str(), 1);
  return out;
}

// Joins two views of the kernel: the inodes of sockets listening on port, from the TCP tables, and
// the descriptor links of pid. The port alone would not tell whose socket it is.
bool ListensOn(pid_t pid, uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      // State 0A is a listening socket. The port is the hexadecimal part after the last colon:
      // "0100007F:01BB" gives 443.
      if (state == "0A" && colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
        inodes.insert("socket:[" + inode + "]");
      }
    }
  }
  // With an error code, a process that is already gone gives an empty listing and so false, not an
  // exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code ec2;
    // A descriptor closed since the listing reads as an empty path, which matches no
    // "socket:[...]" entry.
    if (inodes.contains(std::filesystem::read_symlink(e.path(), ec2).string())) return true;
  }
  return false;
}

std::string HubPath() {
  const char* dir = std::getenv("HUB_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/cmd/hub/hub";
}

// The order matters: HubProcess::Start takes the last entry as the sign that the start has been
// logged in full.
const std::vector<std::string>& ParsingLines() {
  static const std::vector<std::string> lines = {
      "Parsing templates/base.html...",
      "Parsing templates/admin-network-create.html...",
      "Parsing templates/admin-network-list.html...",
      "Parsing templates/admin-password-edit.html...",
      "Parsing templates/admin-sign-out.html...",
      "Parsing templates/network/base.html...",
      "Parsing templates/network/network-delete.html...",
      "Parsing templates/network/network-view.html...",
      "Parsing templates/network/peer-create.html...",
      "Parsing templates/network/peer-delete.html...",
      "Parsing templates/network/peer-edit.html...",
      "Parsing templates/network/peer-view.html...",
      "Parsing templates/sign-in.html...",
  };
  return lines;
}

// ---- Process ----

namespace {

// name as a path to run: itself when it has a slash, else the first
// executable file of that name in PATH (looked up before the fork, where
// the child may not).
std::string programPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // An unset or empty PATH falls back to the two usual directories.
  std::string_view dirs = path && *path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty PATH element means the current directory, so ":/bin" tries "./name" first and
    // "/bin/name" next.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // When nothing is found, the bare name goes to execve, which does not search PATH but takes it
  // relative to the working directory.
  return name;
}

}  // namespace

// Only failures of pipe and fork are reported here. A program that cannot be executed shows up
// later as exit status 127 from wait.
base::Result<std::unique_ptr<Process>> Process::Spawn(const std::vector<std::string>& argv, SpawnOptions options) {
  int fds[2];
  // Close-on-exec keeps both ends out of children that other threads start meanwhile; the copy
  // that dup2 puts on descriptor 2 does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(fmt::format("pipe: {}", std::strerror(errno)));
  const std::string program = programPath(argv.at(0));
  // The environment is made before the fork: after it, only calls that
  // are safe in a child of a threaded process.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The '=' check makes the whole name match: an override of HOME drops "HOME=/root" but keeps
    // "HOMEPAGE=x".
    bool replaced = std::any_of(options.env.begin(), options.env.end(), [&](const auto& v) {
      return entry.size() > v.first.size() && entry.starts_with(v.first) && entry[v.first.size()] == '=';
    });
    if (!replaced) envStrings.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into envStrings, which must not change from here until the child has
  // called execve.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail(fmt::format("fork: {}", std::strerror(e)));
  }
  // The pipe becomes standard error before close_range closes everything from 3 up, including the
  // originals of the duplicated descriptors.
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(fds[1], 2);
    ::close_range(3, ~0U, 0);
    // Both the soft and the hard limit are set, so an unprivileged child cannot raise it again.
    if (options.max_files > 0) {
      rlimit lim{options.max_files, options.max_files};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ::execve(program.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's write end has to be closed by now: read reports end of file only once no writer
  // is left.
  return std::unique_ptr<Process>(new Process(pid, fds[0], std::move(options.keep)));
}

// The reader starts in the body, not in the initializer list, because it uses mu_, cv_ and the
// fields declared after reader_, which must be constructed first.
Process::Process(pid_t pid, int fd, std::function<bool(std::string_view)> keep) : pid_(pid), keep_(std::move(keep)) {
  reader_ = std::thread([this, fd] { readLoop(fd); });
}

// wait also joins the reader; destroying a thread that is still joinable would terminate the
// program.
Process::~Process() {
  kill();
  wait();
}

// Runs on the reader thread until end of file, a read error or CloseStandardError. Each of these
// sets eof_ and wakes the waiters, which would otherwise sit out their timeouts.
void Process::readLoop(int fd) {
  char buf[65536];
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // closing_ is part of the condition so that a paused reader can still be told to close.
      cv_.wait(lock, [this] { return !paused_ || closing_; });
      if (closing_) {
        eof_ = true;
        cv_.notify_all();
        break;
      }
    }
    // Reads without holding mu_, so the other methods stay usable while the child is silent. A
    // pause or close requested meanwhile takes effect after this read returns.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      break;
    }
    // A chunk may end inside a line: "ab\ncd" yields the line "ab" and leaves "cd", and a
    // following "e\n" completes "cde". A last line without a line feed stays in partial_ and is
    // not counted.
    partial_.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(partial_.data() + start, nl - start);
      ++count_;
      // count_ includes lines that keep_ rejects, so lineCount can exceed the size of lines().
      // keep_ runs under mu_ and must not call back into this Process.
      if (!keep_ || keep_(line)) lines_.emplace_back(line);
    }
    partial_.erase(0, start);
    cv_.notify_all();
  }
  ::close(fd);
}

std::string Process::err() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) {
    out += l;
    out += '\n';
  }
  return out + partial_;
}

std::vector<std::string> Process::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

size_t Process::lineCount() const {
  std::lock_guard lock(mu_);
  return count_;
}

// Indexes count kept lines only. pred runs under mu_, so it must not call this object's locking
// methods such as lines() or err().
std::optional<size_t> Process::waitForLine(const std::function<bool(std::string_view)>& pred, size_t from,
                                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // i survives each wake-up, so a line is tested once however often cv_ is signalled.
  for (size_t i = from;;) {
    for (; i < lines_.size(); ++i) {
      if (pred(lines_[i])) return i;
    }
    // Checked after the scan, so that lines which arrived together with the end of the output are
    // still tested.
    if (eof_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

// A child can be reaped once, so the result is kept in status_ and later calls answer from it.
// status_ is not guarded by mu_: exited, wait and kill belong on one thread at a time.
bool Process::exited() {
  if (status_) return true;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  // A normal exit keeps its code; a signal is added to 128, so SIGKILL (9) gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

void Process::PauseStandardError() {
  std::lock_guard lock(mu_);
  paused_ = true;
}

// Leaves the closing to the reader thread, which owns the descriptor; closing it here could pull
// it away from a read under way.
void Process::CloseStandardError() {
  std::lock_guard lock(mu_);
  closing_ = true;
  cv_.notify_all();
}

int Process::wait(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mu_);
    // A child blocked on a full pipe cannot end until someone reads, so a paused reader is set
    // going again before waiting.
    paused_ = false;
    cv_.notify_all();
  }
  if (!status_) {
    {
      std::unique_lock lock(mu_);
      // Waits for the end of the output rather than for the exit, so the child is drained while it
      // finishes; a timeout kills it.
      if (!cv_.wait_for(lock, timeout, [this] { return eof_; })) {
        lock.unlock();
        kill();
      }
    }
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // After the join nothing more is added to lines_, so err() and lines() are final. The joinable
  // check allows wait to be called again, as the destructor does after an explicit wait.
  if (reader_.joinable()) reader_.join();
  return *status_;
}

void Process::kill() {
  // The check comes first because a reaped pid may already belong to another process. A child that
  // has ended but is not reaped still holds its pid.
  if (!exited()) ::kill(pid_, SIGKILL);
}

// A hub that runs past the default 30 seconds of wait is killed and reported as 137. Status -1
// means that it was not started at all, with the reason in err.
Exit RunHub(const std::vector<std::string>& args) {
  std::vector<std::string> argv{HubPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = Process::Spawn(argv);
  if (!p) return Exit{-1, p.error().text()};
  int status = (*p)->wait();
  return Exit{status, (*p)->err()};
}

// ---- HubProcess ----

namespace {

// With HUBTEST_STORE=postgres: a database of its own on this process's
// test cluster for each root, made at the first start on it.
base::Result<std::string> testDatabaseFor(const std::string& root) {
  static std::mutex mu;
  static std::unique_ptr<pgutil::testing::Cluster> cluster;
  static std::map<std::string, std::string> urls;
  std::lock_guard lock(mu);
  if (auto it = urls.find(root); it != urls.end()) return it->second;
  if (!cluster) {
    auto started = pgutil::testing::Cluster::Start();
    if (!started) return base::Fail(started.error());
    cluster = std::move(*started);
  }
  // The map grows by one for each database made, so the names run hub1, hub2 and so on.
  std::string name = fmt::format("hub{}", urls.size() + 1);
  if (auto ok = cluster->CreateDatabase(name); !ok) return base::Fail(ok.error());
  return urls[root] = cluster->Url(name);
}

}  // namespace

bool OnPostgres() {
  const char* store = std::getenv("HUBTEST_STORE");
  return store != nullptr && std::string_view(store) == "postgres";
}

// Each attempt spawns the hub on the same root and store. An attempt succeeds once the child
// listens on the port; otherwise the child is killed and its output decides whether another
// attempt makes sense.
base::Result<std::unique_ptr<HubProcess>> HubProcess::Start(Options options) {
  std::unique_ptr<sqliteutil::TestDir> dir;
  if (options.root.empty()) {
    dir = std::make_unique<sqliteutil::TestDir>();
    options.root = dir->dir().string();
  }
  if (options.database_url.empty() && OnPostgres()) {
    auto url = testDatabaseFor(options.root);
    if (!url) return base::Fail(url.error());
    options.database_url = std::move(*url);
  }
  std::vector<std::pair<std::string, std::string>> env;
  if (!options.database_url.empty()) env.emplace_back(hub::service::kDatabaseURLEnv, options.database_url);
  const bool https = !options.https_host.empty();
  std::string last;
  // A first start that lost its port to another program has made the
  // database and logged the password, which the next attempt does not log.
  std::string password;
  for (int attempt = 0; attempt < 10; ++attempt) {
    uint16_t port = https ? 443 : options.port;
    if (port == 0) {
      auto p = FreePort();
      if (!p) return base::Fail(p.error());
      port = *p;
    }
    std::string listen = https ? options.https_host + ":https" : fmt::format("127.0.0.1:{}", port);
    std::vector<std::string> argv{HubPath(), "-root-dir", options.root, "-listen", listen};
    if (options.insecure && !https) argv.push_back("-insecure");
    auto proc = Process::Spawn(argv, {.max_files = options.max_files, .keep = options.keep, .env = env});
    if (!proc) return base::Fail(proc.error());
    // Taken before the wait for the last template line, so that wait uses up the same 20 seconds
    // as the polling below.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // The last line before serving is the last template's: once it is read,
    // lines() holds the whole start.
    const std::string& final = ParsingLines().back();
    // When keep rejects this line, waiting for it could only run out the time, so the check of the
    // listening socket decides alone.
    if (!options.keep || options.keep(final))
      (void)(*proc)->waitForLine([&](std::string_view l) { return l == final; });
    // The pause doubles from 1 ms up to 20 ms: 1, 2, 4, 8, 16, 20, 20. A child that has ended
    // stops the loop early.
    for (auto delay = 1ms; !(*proc)->exited() && std::chrono::steady_clock::now() < deadline;
         delay = std::min(delay * 2, 20ms)) {
      // The port may be another program's (a test of the certificate
      // manager on 443, or one that took a free port first): only the
      // hub's own listening socket counts.
      if (ListensOn((*proc)->pid(), port)) {
        auto hub = std::unique_ptr<HubProcess>(new HubProcess());
        // The hub takes over the temporary directory, which has to exist as long as the process
        // uses it.
        hub->dir_ = std::move(dir);
        hub->root_ = options.root;
        hub->databaseURL_ = options.database_url;
        hub->port_ = port;
        hub->proc_ = std::move(*proc);
        hub->earlierPassword_ = std::move(password);
        return hub;
      }
      std::this_thread::sleep_for(delay);
    }
    (*proc)->kill();
    // wait reads standard error to its end, so the search for the password below sees every kept
    // line.
    int status = (*proc)->wait();
    for (const auto& l : (*proc)->lines()) {
      if (l.starts_with(kPasswordLine)) password = l.substr(kPasswordLine.size());
    }
    last = fmt::format("hub ended with status {}: {}", status, (*proc)->err());
    // Only a lost port is worth another attempt. The text is looked for in the kept lines, so a
    // keep filter has to let that message through for the retry to happen.
    if (last.find("address already in use") == std::string::npos) break;
    if (https) {
      std::this_thread::sleep_for(2s);  // until the other program lets port 443 go
    } else if (options.port != 0) {
      // The caller asked for this very port, so there is no other one to try.
      break;
    }
  }
  return base::Fail(last);
}

// Runs before the members are destroyed, so the process has ended before dir_ goes away.
HubProcess::~HubProcess() { Kill(); }

void HubProcess::Kill() {
  proc_->kill();
  proc_->wait();
}

// Finds the line only if the keep option lets it through.
std::string HubProcess::password() const {
  for (const auto& l : lines()) {
    if (l.starts_with(kPasswordLine)) return l.substr(kPasswordLine.size());
  }
  return earlierPassword_;
}

int HubProcess::openFiles() const {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid()), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  // -1 tells a process that is gone, or a listing that failed midway, from a real count.
  return ec ? -1 : n;
}

std::vector<std::string> HubProcess::fileNames() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid()), ec)) {
    std::error_code ec2;
    // A descriptor closed since the listing adds an empty string, which sorts to the front.
    out.push_back(std::filesystem::read_symlink(e.path(), ec2).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

int64_t HubProcess::rssKiB() const {
  std::ifstream in(fmt::format("/proc/{}/status", pid()));
  std::string line;
  while (std::getline(in, line)) {
    // Skips the 6 characters of the label; strtoll passes over the blanks and stops at the unit,
    // so "VmRSS: 5120 kB" gives 5120. Without such a line, as for an ended process, the result is
    // -1.
    if (line.starts_with("VmRSS:")) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::unique_ptr<hub::service::Service> HubProcess::openAPI() const {
  auto a = databaseURL_.empty() ? hub::service::Service::New(dbPath())
                                : hub::service::Service::NewOnPostgres(databaseURL_);
  if (!a) base::Panic(a.error().text());
  return std::move(*a);
}

// Passes the variables through this process's own environment, which the hub inherits. They are
// removed afterwards, not set back to earlier values, and other hubs must not be started on other
// threads meanwhile.
base::Result<HubWithOps> StartWithOps(const std::vector<std::pair<std::string, std::string>>& env) {
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  // Another process may take the port between the pick and the bind.
  base::Result<HubWithOps> started = base::Fail("not started");
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    auto port = FreePort();
    if (!port) {
      started = base::Fail(port.error());
      break;
    }
    ::setenv("HUB_OPS_LISTEN", fmt::format("127.0.0.1:{}", *port).c_str(), 1);
    auto hub = HubProcess::Start();
    ::unsetenv("HUB_OPS_LISTEN");
    // Whatever made the start fail, the next attempt runs with a new operations port; the last
    // error is returned after three.
    if (hub) started = HubWithOps{std::move(*hub), *port};
    else started = base::Fail(hub.error());
  }
  for (const auto& [name, value] : env) ::unsetenv(name.c_str());
  return started;
}

namespace {

// The one column of each row that sql's query gave, NULL as "NULL"; a
// query or a row that fails ends the test program.
std::vector<std::string> columnText(base::Result<sqlcore::Rows> rows, std::string_view sql) {
  if (!rows) base::Panic(fmt::format("{}: {}", sql, rows.error().text()));
  std::vector<std::string> out;
  while (rows->Next()) {
    std::optional<std::string> v;
    if (auto r = rows->Scan(v); !r) base::Panic(r.error().text());
    out.push_back(v.value_or("NULL"));
  }
  // Next returns false both at the end and on a failure, so without this check a result cut short
  // would pass as complete.
  if (rows->Err()) base::Panic(fmt::format("{}: {}", sql, rows->Err().text()));
  return out;
}

}  // namespace

std::vector<std::string> QueryColumn(const std::string& path, std::string_view sql) {
  auto db = sqliteutil::DB::Open(path);
  if (!db) base::Panic(db.error().text());
  // The rows are copied into strings while db is still open.
  return columnText((*db)->Query(sql), sql);
}

// Each query opens the file anew, so the dump is not one snapshot: writes made meanwhile can show
// in part of it.
std::string DumpDatabase(const std::string& path) {
  std::string out;
  for (const auto& entry :
       QueryColumn(path, "SELECT type || ' ' || name || ': ' || ifnull(sql, '') FROM sqlite_master ORDER BY name")) {
    out += entry + "\n";
  }
  for (const auto& table : QueryColumn(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    // Builds one expression per column: for columns id and name the query selects quote(id) || '|'
    // || quote(name), giving rows like 1|'a'. quote turns NULL into the text NULL; a bare NULL
    // would make the whole concatenated row NULL.
    auto cols = QueryColumn(path, fmt::format("SELECT 'quote(' || name || ')' FROM pragma_table_info('{}')", table));
    std::string select = fmt::format("SELECT {} FROM {} ORDER BY 1", fmt::join(cols, " || '|' || "), table);
    // Sorting by the row text keeps the dump independent of the order in which rows are stored.
    for (const auto& row : QueryColumn(path, select)) out += table + " " + row + "\n";
  }
  return out;
}

namespace {

// Panics on failure, so callers may dereference the result unchecked.
std::unique_ptr<pgutil::DB> openStore(const std::string& url) {
  auto db = pgutil::DB::Open({.conninfo = url, .max_open = 1});
  if (!db) base::Panic(db.error().text());
  return std::move(*db);
}

// Wraps sql as a subquery to cast its column to text: "SELECT 1" becomes SELECT x::text FROM
// (SELECT 1) AS q(x). So sql must be a query without a closing semicolon. Errors quote the
// caller's sql, not the wrapped form.
std::vector<std::string> queryPostgres(pgutil::DB& db, std::string_view sql) {
  return columnText(db.Query(fmt::format("SELECT x::text FROM ({}) AS q(x)", sql)), sql);
}

}  // namespace

std::vector<std::string> QueryColumn(const HubProcess& hub, std::string_view sql) {
  if (hub.databaseURL().empty()) return QueryColumn(hub.dbPath(), sql);
  // The temporary DB lives until the end of this full expression, by which time the rows have been
  // copied out.
  return queryPostgres(*openStore(hub.databaseURL()), sql);
}

// The layout differs from the SQLite dump, so compare dumps of the same kind of store only.
std::string DumpDatabase(const HubProcess& hub) {
  if (hub.databaseURL().empty()) return DumpDatabase(hub.dbPath());
  auto db = openStore(hub.databaseURL());
  std::string out;
  for (const auto& entry : queryPostgres(*db,
                                         "SELECT table_name || ' ' || column_name || ' ' || data_type "
                                         "FROM information_schema.columns WHERE table_schema = 'public' "
                                         "ORDER BY table_name, ordinal_position")) {
    out += entry + "\n";
  }
  for (const auto& table : queryPostgres(*db,
                                         "SELECT table_name FROM information_schema.tables "
                                         "WHERE table_schema = 'public' ORDER BY 1")) {
    // Casts the whole row to text, so a row of 1 and abc reads (1,abc).
    for (const auto& row : queryPostgres(*db, fmt::format("SELECT t::text FROM {} t ORDER BY 1", table))) {
      out += table + " " + row + "\n";
    }
  }
  return out;
}

// Opens a connection for this one call, so session settings and temporary tables do not carry over
// to the next.
void ExecStore(const HubProcess& hub, std::string_view sql) {
  if (hub.databaseURL().empty()) {
    auto db = sqliteutil::DB::Open(hub.dbPath());
    if (!db) base::Panic(db.error().text());
    if (auto ok = (*db)->Exec(sql); !ok) base::Panic(fmt::format("{}: {}", sql, ok.error().text()));
    return;
  }
  if (auto ok = openStore(hub.databaseURL())->Exec(sql); !ok)
    base::Panic(fmt::format("{}: {}", sql, ok.error().text()));
}

}  // namespace hubtest
