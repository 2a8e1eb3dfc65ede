/*
 * Runs throwaway PostgreSQL servers in a temporary directory, for tests that need a real one, with
 * a standby and failover if wanted. Start makes the directory and the primary; tools go through
 * run, which waits for them to end, and servers through startServer, which waits until they
 * answer. Both use spawn. nodes_ holds each server started, primary_ and standby_ index it, and
 * ports_ holds what Url lists. A failover is KillPrimary, Promote, then AddStandby, which takes
 * over the dead server's port. The destructor stops the servers before it removes their files.
 */
#include "lib/pgutil/testing/cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "lib/pgutil/db.h"

extern char** environ;

namespace pgutil::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the slow steps may take at most on a loaded machine.
constexpr auto kToolTimeout = 120s;
constexpr auto kReadyTimeout = 60s;
// A server that hangs can use this up twice: stopServer waits this long, then killServer waits up
// to as long again for the children.
constexpr auto kStopTimeout = 10s;

}  // namespace

// Binds to port 0, so that the kernel picks a free port, and reads the choice back. The port is
// given up again before returning, so another process may take it first; startServer allows for
// that by trying another.
base::Result<uint16_t> FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc == 0) rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Kept before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(fmt::format("bind: {}", std::strerror(err)));
  return ntohs(a.sin_port);
}

namespace {

// A file that cannot be opened reads as empty; startServer counts on this for a log that does not
// exist yet, and gone for a process that has left /proc.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tail(const std::string& text, size_t n = 3000) {
  return text.size() > n ? text.substr(text.size() - n) : text;
}

// The user a child runs as: this process's own, or (as root) another.
struct As {
  bool other = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Starts argv (argv[0] a path) in cwd, with standard output and error
// appended to log, as the user given. The child is killed when the thread
// that started it ends.
base::Result<pid_t> spawn(const std::vector<std::string>& argv, const std::string& log, const std::string& cwd, As as) {
  // Both pointer arrays are built before the fork, since allocating memory in the child is not
  // async-signal-safe. They point into argv and environ, which the child has in its own copy until
  // execve.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The caller's PG* settings must not steer the tools.
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    // The prefix test also drops PGUTIL_PG_BIN, which BinDir reads in this process, before any
    // child is started.
    if (std::strncmp(*e, "PG", 2) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);
  // Appending keeps what earlier starts wrote, which startServer's logStart relies on.
  // Close-on-exec covers these descriptors only: the copies that dup2 makes as 0, 1 and 2 stay
  // open in the new program.
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) {
    int err = errno;
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
    return base::Fail(fmt::format("open {}: {}", log, std::strerror(err)));
  }
  // Taken before the fork, for the child to compare with its getppid.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on; the credentials change
    // through the system calls themselves, for this one thread.
    if (as.other) {
      // The order matters: groups, then gid, then uid. Once the uid is no longer root's, the
      // process may not change its groups any more.
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, as.gid) != 0 ||
          ::syscall(SYS_setuid, as.uid) != 0) {
        ::_exit(126);
      }
    }
    // (A change of credentials clears it: set it after.)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between the fork and the prctl, its death signal will never come: the
    // child has a new parent by now and ends itself.
    if (::getppid() != parent) ::_exit(127);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close_range(3, ~0U, 0);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  int err = errno;
  ::close(out);
  ::close(in);
  if (pid < 0) return base::Fail(fmt::format("fork: {}", std::strerror(err)));
  return pid;
}

// Whether pid has ended, reaping it; its wait status in status.
bool reaped(pid_t pid, int& status) { return ::waitpid(pid, &status, WNOHANG) == pid; }

// The processes whose parent is pid, from /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(e.path().string() + "/stat");
    // The program's name stands in parentheses and may hold spaces and parentheses itself, so
    // fields are counted from the last one. In "12 (a) b) S 7", what follows it is state S and
    // parent 7.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Whether pid is gone (or only a zombie waiting for init).
bool gone(pid_t pid) {
  std::string stat = readFile(fmt::format("/proc/{}/stat", pid));
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  // The state letter stands two places after the parenthesis, behind a space; Z is a zombie.
  // Orphans of a killed postmaster are not this process's to reap, so a zombie has to count as
  // gone.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::string describe(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

}  // namespace

// Names this one server, whatever its role, where Url names the ports of the whole cluster.
std::string Server::Conninfo(std::string_view dbname) const {
  return fmt::format("host=127.0.0.1 port={} user=postgres dbname={} connect_timeout=2", port_, dbname);
}

std::string Server::Log() const { return readFile(log_); }

std::string Cluster::BinDir() {
  const char* dir = std::getenv("PGUTIL_PG_BIN");
  return dir && *dir ? dir : "/usr/lib/postgresql/15/bin";
}

base::Result<std::unique_ptr<Cluster>> Cluster::Start(ClusterOptions options) {
  std::string bin = BinDir();
  for (const char* tool : {"initdb", "postgres", "pg_ctl", "pg_basebackup"}) {
    // Checked before anything is created, so a machine without PostgreSQL gets a clear error and
    // no leftover directory.
    if (::access((bin + "/" + tool).c_str(), X_OK) != 0) {
      return base::Fail(
          fmt::format("PostgreSQL is not installed here: no {}/{} (Debian package postgresql)", bin, tool));
    }
  }
  // Made this early so that each failure below cleans up through the destructor, which stops the
  // servers in nodes_ and removes dir_.
  std::unique_ptr<Cluster> c(new Cluster(std::move(options)));
  std::string tmpl = (std::filesystem::temp_directory_path() / "pgutil-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(fmt::format("mkdtemp: {}", std::strerror(errno)));
  // Set only once mkdtemp has made the directory and filled in its name; the destructor removes
  // nothing while dir_ is empty.
  c->dir_ = tmpl;
  if (::geteuid() == 0) {
    // initdb and postgres refuse to run as root.
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) pw = ::getpwnam("nobody");
    if (pw == nullptr) return base::Fail("no user \"postgres\" or \"nobody\" to run PostgreSQL as");
    c->asOther_ = true;
    c->uid_ = pw->pw_uid;
    c->gid_ = pw->pw_gid;
    // mkdtemp gives access to the creating user alone, so the other user could not enter the
    // directory without this.
    if (::chown(c->dir_.c_str(), c->uid_, c->gid_) != 0) {
      return base::Fail(fmt::format("chown {}: {}", c->dir_, std::strerror(errno)));
    }
  }
  if (auto ok = c->initPrimary(); !ok) return base::Fail(ok.error());
  if (c->options_.standby) {
    if (auto ok = c->AddStandby(); !ok) return base::Fail(ok.error());
  }
  return c;
}

Cluster::~Cluster() {
  for (auto& node : nodes_) stopServer(*node);
  std::error_code ec;
  // The overload with an error code: a file that cannot be removed must not throw out of a
  // destructor.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// Runs a tool to its end, looking every 5 ms. One that overruns kToolTimeout is killed and reaped,
// so no child is left behind, and a failure carries the end of its log.
base::Result<void> Cluster::run(const std::vector<std::string>& argv, const std::string& log) {
  auto pid = spawn(argv, log, dir_, As{asOther_, uid_, gid_});
  if (!pid) return base::Fail(pid.error());
  auto deadline = Clock::now() + kToolTimeout;
  int status = 0;
  while (!reaped(*pid, status)) {
    if (Clock::now() > deadline) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, &status, 0);
      return base::Fail(
          fmt::format("{} did not finish within {} s: {}", argv[0], kToolTimeout.count(), tail(readFile(log))));
    }
    std::this_thread::sleep_for(5ms);
  }
  // Status 126 or 127 can also come from spawn's child itself, when it could not change user or
  // directory or start the program.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Fail(fmt::format("{} failed ({}): {}", argv[0], describe(status), tail(readFile(log))));
  }
  return {};
}

base::Result<void> Cluster::initPrimary() {
  auto node = std::make_unique<Server>();
  node->name_ = "node1";
  node->data_ = dir_ + "/node1";
  node->log_ = dir_ + "/node1.log";
  if (auto ok = run({BinDir() + "/initdb", "-D", node->data_, "--no-sync", "--auth=trust", "--username=postgres",
                     "--encoding=UTF8", "--locale=C"},
                    dir_ + "/initdb.log");
      !ok) {
    return ok;
  }
  // The node joins nodes_ and ports_ only once it answers; the failure paths of startServer leave
  // no process running that the destructor would have to know of.
  if (auto ok = startServer(*node, true); !ok) return ok;
  ports_.push_back(node->port_);
  nodes_.push_back(std::move(node));
  primary_ = 0;
  return {};
}

// Starts the server and returns once it takes connections. With pickPort a port found taken is
// swapped for another, in six starts at most (attempts 0 to 5). Without it the port stays as
// given, because Url has already named it, and a taken port is an error.
base::Result<void> Cluster::startServer(Server& node, bool pickPort) {
  for (int attempt = 0;; attempt++) {
    if (node.port_ == 0 || (pickPort && attempt > 0)) {
      auto port = FreePort();
      if (!port) return base::Fail(port.error());
      node.port_ = *port;
    }
    std::vector<std::string> argv = {BinDir() + "/postgres", "-D", node.data_};
    std::vector<std::string> settings = {
        fmt::format("port={}", node.port_),
        "listen_addresses=127.0.0.1",
        "unix_socket_directories=" + dir_,
        "fsync=off",
        "shared_buffers=16MB",
        "max_connections=100",
        "max_wal_senders=4",
        "wal_level=replica",
        "hot_standby=on",
        // A standby whose primary just went waits this long before it tries
        // again, and a promotion that arrives meanwhile waits with it (5 s
        // by default).
        "wal_retrieve_retry_interval=100ms",
        "logging_collector=off",
        "log_line_prefix=%m [%p] ",
    };
    // Added last: postgres lets the later of two -c values for the same setting win, so a test can
    // override the defaults above.
    settings.insert(settings.end(), options_.settings.begin(), options_.settings.end());
    for (const auto& s : settings) {
      argv.push_back("-c");
      argv.push_back(s);
    }
    // The log grows over several starts; only what comes after this point is searched and
    // reported, or an old "could not bind" would be taken for a new one.
    size_t logStart = readFile(node.log_).size();
    auto pid = spawn(argv, node.log_, dir_, As{asOther_, uid_, gid_});
    if (!pid) return base::Fail(pid.error());
    node.pid_ = *pid;
    const std::string conninfo = node.Conninfo();
    auto deadline = Clock::now() + kReadyTimeout;
    for (;;) {
      int status = 0;
      if (reaped(node.pid_, status)) {
        node.pid_ = -1;
        std::string log = readFile(node.log_).substr(logStart);
        if (pickPort && attempt < 5 && log.find("could not bind") != std::string::npos) break;  // taken: another port
        return base::Fail(
            fmt::format("postgres on port {} ended at start ({}): {}", node.port_, describe(status), tail(log)));
      }
      // A server that is still starting up refuses connections and does not count as OK, so the
      // loop goes on.
      if (PQping(conninfo.c_str()) == PQPING_OK) return {};
      if (Clock::now() > deadline) {
        killServer(node);
        return base::Fail(fmt::format("postgres on port {} did not answer within {} s: {}", node.port_,
                                      kReadyTimeout.count(), tail(readFile(node.log_).substr(logStart))));
      }
      std::this_thread::sleep_for(10ms);
    }
  }
}

// Ends a server as a crash would, with no shutdown of its own. It returns once its processes are
// gone or kStopTimeout, shared by all the children, has run out.
void Cluster::killServer(Server& node) {
  // Keeps -1 and 0 away from kill, which would take them for every process it may signal and for
  // the caller's own process group.
  if (node.pid_ <= 0) return;
  // Stopped first, the postmaster starts no process while its own are
  // listed and killed.
  ::kill(node.pid_, SIGSTOP);
  // Listed while the postmaster still exists: once it is dead its children get another parent and
  // could not be found this way.
  std::vector<pid_t> children = childrenOf(node.pid_);
  ::kill(node.pid_, SIGKILL);
  for (pid_t child : children) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(node.pid_, &status, 0);
  node.pid_ = -1;
  auto deadline = Clock::now() + kStopTimeout;
  for (pid_t child : children) {
    while (!gone(child) && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
  }
}

// Asks first and forces later: a server that has not ended within kStopTimeout goes to killServer.
// A server that is not running is left alone, so the destructor can call this for each node, dead
// ones included.
void Cluster::stopServer(Server& node) {
  if (node.pid_ <= 0) return;
  // An immediate shutdown: the postmaster ends its processes, then itself.
  ::kill(node.pid_, SIGQUIT);
  auto deadline = Clock::now() + kStopTimeout;
  int status = 0;
  while (Clock::now() < deadline) {
    if (reaped(node.pid_, status)) {
      node.pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
  killServer(node);
}

// Lists the ports in the order they were first used, joined by commas, so a client can try each
// host. Ports 5001 and 5002 stay in the URL through a failover, as AddStandby reuses the dead
// server's port.
std::string Cluster::Url(std::string_view dbname, std::string_view params) const {
  std::string hosts;
  for (uint16_t port : ports_) {
    if (!hosts.empty()) hosts += ',';
    hosts += fmt::format("127.0.0.1:{}", port);
  }
  std::string url = fmt::format("postgresql://postgres@{}/{}", hosts, dbname);
  if (!params.empty()) url += fmt::format("?{}", params);
  return url;
}

// Opens a pool of one connection for this call alone, so nothing is kept that a later KillPrimary
// would break.
base::Result<void> Cluster::Exec(std::string_view sql) {
  auto db = DB::Open({.conninfo = primary().Conninfo(), .max_open = 1});
  if (!db) return base::Fail(db.error());
  if (auto r = (*db)->Exec(sql); !r) return base::Fail(r.error());
  return {};
}

base::Result<void> Cluster::CreateDatabase(std::string_view name) {
  // The quotes keep the name as written; without them the server would fold App to app.
  return Exec(fmt::format("CREATE DATABASE \"{}\"", name));
}

// Asks sql, which must give one boolean, every 10 ms until it is true. A failed query is not the
// end, since the server may be between states: its error is kept and added to the message if the
// time runs out.
base::Result<void> Cluster::waitFor(const Server& node, std::string_view sql, std::string_view what) {
  auto db = DB::Open({.conninfo = node.Conninfo(), .max_open = 1});
  if (!db) return base::Fail(db.error());
  auto deadline = Clock::now() + kReadyTimeout;
  base::Error last;
  for (;;) {
    bool done = false;
    if (auto r = (*db)->QueryRow(sql).Scan(done); !r) last = r.error();
    if (done) return {};
    if (Clock::now() > deadline) {
      return base::Fail(
          fmt::format("waited {} s in vain for {}{}{}", kReadyTimeout.count(), what, last ? ": " : "", last.text()));
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Leaves primary_ as it is: the roles change in Promote.
void Cluster::KillPrimary() { killServer(primary()); }

base::Result<void> Cluster::Promote() {
  Server* s = standby();
  if (s == nullptr) return base::Fail("no standby to promote");
  // pg_ctl waits up to 60 s, less than run's own limit of 120 s, so a slow promotion is reported
  // by pg_ctl itself.
  if (auto ok = run({BinDir() + "/pg_ctl", "promote", "-D", s->data_, "-w", "-t", "60"}, dir_ + "/pg_ctl.log"); !ok) {
    return ok;
  }
  if (auto ok = waitFor(*s, "SELECT NOT pg_is_in_recovery()", "the promotion"); !ok) return ok;
  // The roles change only after the server has said that it left recovery; a failure above leaves
  // them as they were. primary_ must take standby_ before that is reset.
  s->standby_ = false;
  primary_ = standby_;
  standby_ = -1;
  return {};
}

// Copies the primary into a new node, starts it, and makes commits wait for it. After a failover
// the old primary must have been stopped first, or its port is still taken and the start fails.
base::Result<void> Cluster::AddStandby() {
  if (standby_ >= 0) return base::Fail("the cluster has a standby already");
  Server& p = primary();
  auto node = std::make_unique<Server>();
  // Old servers stay in nodes_, so the number keeps rising: after node1 is killed and node2
  // promoted, the new standby is node3 with a directory of its own.
  node->name_ = fmt::format("node{}", nodes_.size() + 1);
  node->data_ = dir_ + "/" + node->name_;
  node->log_ = dir_ + "/" + node->name_ + ".log";
  node->standby_ = true;
  // The port the URL names that no server uses now; its old server's data
  // goes.
  bool reused = false;
  for (uint16_t port : ports_) {
    // ports_ holds two ports at most, so the one that is not the primary's is the one to reuse:
    // with 5001 and 5002 listed and the primary on 5002, the standby gets 5001. With a single port
    // nothing matches and startServer picks a new one.
    if (port != p.port_) {
      node->port_ = port;
      reused = true;
    }
  }
  if (reused) {
    for (auto& old : nodes_) {
      // The stopped server's entry stays and only its data goes. One that still runs keeps its
      // files.
      if (old->port_ == node->port_ && !old->Running()) {
        std::error_code ec;
        std::filesystem::remove_all(old->data_, ec);
      }
    }
  }
  if (auto ok = run(
          {BinDir() + "/pg_basebackup", "-h", "127.0.0.1", "-p", std::to_string(p.port_), "-U", "postgres", "-D",
           node->data_, "--write-recovery-conf", "--wal-method=stream", "--checkpoint=fast", "--no-sync"},
          dir_ + "/pg_basebackup.log");
      !ok) {
    return ok;
  }
  if (auto ok = startServer(*node, !reused); !ok) return ok;
  if (!reused) ports_.push_back(node->port_);
  nodes_.push_back(std::move(node));
  standby_ = static_cast<int>(nodes_.size()) - 1;
  if (auto ok = waitFor(p, "SELECT count(*) > 0 FROM pg_stat_replication WHERE state = 'streaming'",
                        "the standby to stream");
      !ok) {
    return ok;
  }
  // Set only once the standby streams: before that, commits on the primary would wait for a
  // standby that is not there. The copy was taken earlier and lacks this setting, so a promoted
  // standby does not wait for a partner until it is given one here.
  if (auto ok = Exec("ALTER SYSTEM SET synchronous_standby_names = '*'"); !ok) return ok;
  if (auto ok = Exec("SELECT pg_reload_conf()"); !ok) return ok;
  // The reload takes effect a little later, so this waits until the primary itself counts the
  // standby as synchronous. From then on a commit that returned is on the standby too, which a
  // test of failover can build on.
  return waitFor(p, "SELECT count(*) > 0 FROM pg_stat_replication WHERE sync_state = 'sync'",
                 "commits to wait for the standby");
}

}  // namespace pgutil::testing
