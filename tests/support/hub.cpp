#include "tests/support/hub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/sqliteutil/db.h"

extern char** environ;

namespace hubtest {

namespace {

constexpr std::string_view kPasswordLine = "Setting password: ";

// A port that nothing listens on right now, from the kernel.
base::Result<uint16_t> freePort() {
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


}  // namespace

std::string HttpsUnavailable() {
  if (std::string why = acme::testing::Pebble::Unavailable(443); !why.empty()) {
    return "the hub's HTTPS listener needs port 443 and Pebble: " + why;
  }
  if (std::system("curl --version >/dev/null 2>&1") != 0) return "curl is not installed";
  return "";
}

base::Result<HubPebble> StartHubPebble(const sqliteutil::TestDir& dir) {
  auto pebble = acme::testing::Pebble::Start({.state_dir = dir.path("pebble")});
  if (!pebble) return base::Fail(pebble.error());
  auto root = (*pebble)->IssuerRoot();
  if (!root) return base::Fail(root.error());
  HubPebble out{std::move(*pebble), dir.path("issuer-root.pem")};
  std::ofstream(out.issuer_root) << *root;
  ::setenv("HUB_ACME_DIRECTORY", out.pebble->directory_url().c_str(), 1);
  ::setenv("HUB_ACME_CA_FILE", out.pebble->ca_file().c_str(), 1);
  ::setenv("XDG_CACHE_HOME", dir.path("cache").c_str(), 1);
  return out;
}

bool ListensOn(pid_t pid, uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
        inodes.insert("socket:[" + inode + "]");
      }
    }
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code ec2;
    if (inodes.contains(std::filesystem::read_symlink(e.path(), ec2).string())) return true;
  }
  return false;
}

std::string HubPath() {
  const char* dir = std::getenv("HUB_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/cmd/hub/hub";
}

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

base::Result<std::unique_ptr<Process>> Process::Spawn(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(fmt::format("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return base::Fail(fmt::format("spawn {}: {}", argv[0], std::strerror(rc)));
  }
  return std::unique_ptr<Process>(new Process(pid, fds[0]));
}

Process::Process(pid_t pid, int fd) : pid_(pid) {
  reader_ = std::thread([this, fd] { readLoop(fd); });
}

Process::~Process() {
  kill();
  wait();
}

void Process::readLoop(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      break;
    }
    err_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

std::string Process::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::vector<std::string> Process::lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (size_t i = 0, nl; (nl = err_.find('\n', i)) != std::string::npos; i = nl + 1) {
    out.push_back(err_.substr(i, nl - i));
  }
  return out;
}

std::optional<size_t> Process::waitForLine(const std::function<bool(std::string_view)>& pred, size_t from,
                                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t index = 0, pos = 0;  // the line at pos has the number index
  for (;;) {
    for (size_t nl; (nl = err_.find('\n', pos)) != std::string::npos; pos = nl + 1, ++index) {
      if (index >= from && pred(std::string_view(err_).substr(pos, nl - pos))) return index;
    }
    if (eof_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

bool Process::exited() {
  if (status_) return true;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return true;
}

int Process::wait(std::chrono::milliseconds timeout) {
  if (!status_) {
    {
      std::unique_lock lock(mu_);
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
  if (reader_.joinable()) reader_.join();
  return *status_;
}

void Process::kill() {
  if (!exited()) ::kill(pid_, SIGKILL);
}

Exit RunHub(const std::vector<std::string>& args) {
  std::vector<std::string> argv{HubPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = Process::Spawn(argv);
  if (!p) return Exit{-1, p.error().text()};
  int status = (*p)->wait();
  return Exit{status, (*p)->err()};
}

// ---- Hub ----

base::Result<std::unique_ptr<Hub>> Hub::Start(Options options) {
  auto hub = std::unique_ptr<Hub>(new Hub());
  if (options.root.empty()) {
    hub->dir_ = std::make_unique<sqliteutil::TestDir>();
    options.root = hub->dir_->dir().string();
  }
  hub->root_ = options.root;
  std::string last;
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto port = freePort();
    if (!port) return base::Fail(port.error());
    std::vector<std::string> argv{HubPath(), "-root-dir", hub->root_, "-listen", fmt::format("127.0.0.1:{}", *port)};
    if (options.insecure) argv.push_back("-insecure");
    auto proc = Process::Spawn(argv);
    if (!proc) return base::Fail(proc.error());
    // The last line before serving is the last template's; then the port
    // opens, unless the bind fails and the process ends.
    const std::string& final = ParsingLines().back();
    bool parsed = (*proc)->waitForLine([&](std::string_view l) { return l == final; }).has_value();
    for (auto delay = 1ms; parsed && !(*proc)->exited(); delay = std::min(delay * 2, 50ms)) {
      // Another process may have taken the port since freePort: only the
      // hub's own listening socket counts.
      if (ListensOn((*proc)->pid(), *port)) {
        hub->port_ = *port;
        hub->proc_ = std::move(*proc);
        return hub;
      }
      std::this_thread::sleep_for(delay);
    }
    int status = (*proc)->wait();
    last = fmt::format("hub ended with status {}: {}", status, (*proc)->err());
    if (last.find("address already in use") == std::string::npos) break;
  }
  return base::Fail(last);
}

std::string Hub::password() const {
  for (const auto& l : lines()) {
    if (l.starts_with(kPasswordLine)) return l.substr(kPasswordLine.size());
  }
  return "";
}

std::unique_ptr<api::API> Hub::openAPI() const {
  auto a = api::API::New(dbPath());
  if (!a) base::Panic(a.error().text());
  return std::move(*a);
}

std::vector<std::string> QueryColumn(const std::string& path, std::string_view sql) {
  auto db = sqliteutil::DB::Open(path);
  if (!db) base::Panic(db.error().text());
  auto rows = (*db)->Query(sql);
  if (!rows) base::Panic(fmt::format("{}: {}", sql, rows.error().text()));
  std::vector<std::string> out;
  while (rows->Next()) {
    std::optional<std::string> v;
    if (auto r = rows->Scan(v); !r) base::Panic(r.error().text());
    out.push_back(v.value_or("NULL"));
  }
  if (rows->Err()) base::Panic(rows->Err().text());
  return out;
}

std::string DumpDatabase(const std::string& path) {
  std::string out;
  for (const auto& entry :
       QueryColumn(path, "SELECT type || ' ' || name || ': ' || ifnull(sql, '') FROM sqlite_master ORDER BY name")) {
    out += entry + "\n";
  }
  for (const auto& table : QueryColumn(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    auto cols = QueryColumn(path, fmt::format("SELECT 'quote(' || name || ')' FROM pragma_table_info('{}')", table));
    std::string select = fmt::format("SELECT {} FROM {} ORDER BY 1", fmt::join(cols, " || '|' || "), table);
    for (const auto& row : QueryColumn(path, select)) out += table + " " + row + "\n";
  }
  return out;
}

}  // namespace hubtest
