/*
 * Runs an ACME server and its DNS helper as child processes of a test. Start draws loopback ports,
 * writes a CA, a listener certificate and a JSON configuration to the state directory, then
 * launches the DNS server before pebble, which is given its address. Each launch goes through
 * spawn and is polled until the server answers; on failure the end of its log becomes part of the
 * error. The process ids pebble_ and dns_ are the shared state: -1 means no child, and stop sets
 * it back after reaping, so stopping twice does no harm.
 */
#include "platform/acme/testing/pebble.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/acme/testing/certs.h"

extern char** environ;

namespace acme::testing {

int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // sin_port was left 0, so the kernel chose the port; getsockname overwrites a with the address
  // really bound.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}
namespace {

using namespace std::chrono_literals;

// Walks PATH in order, because execve in spawn takes a path and searches nothing itself. An empty
// entry, as in "/a::/b", stands for the current directory. Gives an empty string when no directory
// has the program.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string p = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Binds 127.0.0.1:port with the given socket type; gives errno or 0, and
// the port bound when port is 0.
int tryBind(int type, int& port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved at once, since the close below may change errno.
    err = errno;
  } else {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return err;
}

// A loopback port that is free for TCP, and for UDP too when udp is set.
base::Result<int> freePort(bool udp) {
  // The kernel picks a TCP port, then the same number is tried for UDP. If TCP gives 40001 and UDP
  // 40001 is taken, the next round starts again from port 0. A TCP failure is returned at once;
  // only a busy UDP port leads to another round.
  for (int i = 0; i < 50; ++i) {
    int port = 0;
    if (int err = tryBind(SOCK_STREAM, port); err) return base::Fail(fmt::format("bind: {}", std::strerror(err)));
    if (!udp || tryBind(SOCK_DGRAM, port) == 0) return port;
  }
  return base::Fail("no free port");
}

// A completed connect shows that something listens there. The connection is closed again without
// sending a byte.
bool tcpOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

base::Result<void> writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  // Closing flushes the buffer, so an error in the last write shows in the stream state tested
  // next.
  out.close();
  if (!out) return base::Fail("write " + path);
  ::chmod(path.c_str(), 0600);
  return {};
}

// Gives the last 2000 bytes, so the first line may be cut; a log that cannot be opened gives an
// empty text.
std::string tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// Starts program with args and extra environment, output to log.
base::Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env_extra, const std::string& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // Inherited PEBBLE_ variables are dropped, so the child sees just those in env_extra and a
    // setting in the developer's shell cannot change a test.
    if (std::strncmp(*e, "PEBBLE_", 7) != 0) env.emplace_back(*e);
  }
  env.insert(env.end(), env_extra.begin(), env_extra.end());
  // argv and envp hold pointers into program, args and env, which must stay unchanged until the
  // fork. They are built before it because allocating memory in the child is not
  // async-signal-safe. Both end in a null pointer, as execve requires.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // O_CLOEXEC closes these descriptors at exec, while the copies dup2 makes on 0, 1 and 2 lack the
  // flag and stay open. O_TRUNC means a restarted server begins a new log.
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) return base::Fail(fmt::format("open {}: {}", log, std::strerror(errno)));
  // Taken before the fork, for the child to compare with its own parent.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would never come. The child
    // then has another parent, and leaves here.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // Keeps the error of fork, which the closes below could overwrite.
  int err = errno;
  ::close(out);
  ::close(in);
  if (pid < 0) return base::Fail(fmt::format("fork: {}", std::strerror(err)));
  return pid;
}

// Does not block. A true result has also reaped the child, so its id may be used again by the
// system and must not be signalled; callers set theirs to -1.
bool exited(pid_t pid) {
  int status;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Asks with SIGTERM, looks 200 times at 10 ms intervals, about 2 seconds, then kills and waits.
// The first check matters: kill with -1 would signal every process we may signal, and with 0 our
// own process group.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (exited(pid)) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// libcurl aborts the transfer when the count returned differs from the bytes handed over, so the
// full count is returned.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

base::Result<std::string> httpsGet(const std::string& url, const std::string& ca_file) {
  CURL* curl = curl_easy_init();
  if (!curl) return base::Fail("curl_easy_init");
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The listener certificate comes from the CA made in Start, which no system bundle contains.
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  // Keeps libcurl from using signals for its timeouts, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return base::Fail(fmt::format("GET {}: {}", url, curl_easy_strerror(rc)));
  if (status != 200) return base::Fail(fmt::format("GET {}: HTTP {}", url, status));
  return body;
}

}  // namespace

std::string Pebble::Unavailable(int tls_port) {
  for (const char* p : {"pebble", "pebble-challtestsrv"}) {
    if (findProgram(p).empty()) return fmt::format("{} is not installed (Debian package \"pebble\")", p);
  }
  int port = tls_port;
  // A trial bind lets the kernel decide, so root, capabilities and the system's limit for
  // privileged ports are all taken into account. The copy in port keeps tls_port intact for the
  // message.
  if (int err = tryBind(SOCK_STREAM, port); err == EACCES || err == EPERM) {
    return fmt::format("listening on port {} needs root or CAP_NET_BIND_SERVICE, which this test lacks", tls_port);
  }
  return {};
}

base::Result<std::unique_ptr<Pebble>> Pebble::Start(PebbleOptions options) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // From here on p owns the children, so an early return runs the destructor, which stops whatever
  // was started.
  std::unique_ptr<Pebble> p(new Pebble(std::move(options)));
  const std::string& dir = p->options_.state_dir;
  ::mkdir(dir.c_str(), 0700);

  // Each port is free when drawn, but was closed again: the kernel may hand
  // the same one out twice, and Pebble then fails to bind its second
  // listener. A port equal to one drawn before is drawn again.
  std::vector<int> drawn;
  auto draw = [&](bool udp) -> base::Result<int> {
    for (int i = 0; i < 50; ++i) {
      auto free = freePort(udp);
      if (!free) return free;
      if (std::find(drawn.begin(), drawn.end(), *free) != drawn.end()) continue;
      drawn.push_back(*free);
      return free;
    }
    return base::Fail("no free port");
  };
  for (int* port : {&p->acme_port_, &p->mgmt_port_, &p->dns_mgmt_port_}) {
    auto free = draw(false);
    if (!free) return base::Fail(free.error());
    *port = *free;
  }
  // DNS is served over both UDP and TCP, so this port must be free for both.
  auto dns = draw(true);
  if (!dns) return base::Fail(dns.error());
  p->dns_port_ = *dns;

  CertSpec ca_spec{.common_name = "pebble test listener CA", .ca = true};
  auto ca = Issue(ca_spec);
  if (!ca) return base::Fail(ca.error());
  CertSpec leaf_spec{.common_name = "localhost", .dns = {"localhost"}, .ips = {"127.0.0.1", "::1"}};
  auto leaf = Issue(leaf_spec, &*ca);
  if (!leaf) return base::Fail(leaf.error());
  p->ca_file_ = dir + "/listener-ca.pem";
  if (auto r = writeFile(p->ca_file_, ca->cert_pem); !r) return base::Fail(r.error());
  if (auto r = writeFile(dir + "/listener.pem", leaf->cert_pem); !r) return base::Fail(r.error());
  if (auto r = writeFile(dir + "/listener.key", leaf->key_pem); !r) return base::Fail(r.error());

  p->config_file_ = dir + "/pebble-config.json";
  // Doubled braces are fmt's escape for a literal brace; the single pairs are filled in order from
  // the arguments.
  std::string config = fmt::format(
      R"({{"pebble": {{"listenAddress": "127.0.0.1:{}", "managementListenAddress": "127.0.0.1:{}",
  "certificate": "{}/listener.pem", "privateKey": "{}/listener.key", "httpPort": 5002, "tlsPort": {},
  "ocspResponderURL": "", "externalAccountBindingRequired": false, "certificateValidityPeriod": {}}}}}
)",
      p->acme_port_, p->mgmt_port_, dir, dir, p->options_.tls_port, p->options_.cert_validity);
  if (auto r = writeFile(p->config_file_, config); !r) return base::Fail(r.error());
  p->directory_url_ = fmt::format("https://127.0.0.1:{}/dir", p->acme_port_);

  if (auto r = p->startDNS(); !r) return base::Fail(r.error());
  if (auto r = p->startPebble(); !r) return base::Fail(r.error());
  return p;
}

base::Result<void> Pebble::startDNS() {
  std::string log = options_.state_dir + "/challtestsrv.log";
  auto pid = spawn(
      findProgram("pebble-challtestsrv"),
      {"-defaultIPv4", "127.0.0.1", "-defaultIPv6", "", "-dns01", fmt::format("127.0.0.1:{}", dns_port_), "-management",
       fmt::format("127.0.0.1:{}", dns_mgmt_port_), "-http01", "", "-https01", "", "-tlsalpn01", ""},
      {}, log);
  if (!pid) return base::Fail(pid.error());
  dns_ = *pid;
  // The management port accepting a connection counts as ready. With 100 rounds and 50 ms pauses
  // the wait is about 5 seconds.
  for (int i = 0; i < 100; ++i) {
    if (tcpOpen(dns_mgmt_port_)) return {};
    if (exited(dns_)) {
      // exited has reaped the child, so stop below must not signal an id that may belong to
      // another process by now.
      dns_ = -1;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  stop(dns_);
  return base::Fail("pebble-challtestsrv did not start:\n" + tail(log));
}

// Also used by Restart: the configuration file and ports stay the same, so directory_url() and
// ca_file() remain valid.
base::Result<void> Pebble::startPebble() {
  std::string log = options_.state_dir + "/pebble.log";
  auto pid = spawn(
      findProgram("pebble"),
      {"-config", config_file_, "-dnsserver", fmt::format("127.0.0.1:{}", dns_port_), "-strict=false"},
      {"PEBBLE_VA_NOSLEEP=1", fmt::format("PEBBLE_WFE_NONCEREJECT={}", options_.nonce_reject), "PEBBLE_AUTHZREUSE=0"},
      log);
  if (!pid) return base::Fail(pid.error());
  pebble_ = *pid;
  for (int i = 0; i < 100; ++i) {
    // Both listeners must answer: tests use the ACME API, and IssuerRoot the management one.
    if (httpsGet(directory_url_, ca_file_) &&
        httpsGet(fmt::format("https://127.0.0.1:{}/roots/0", mgmt_port_), ca_file_)) {
      return {};
    }
    if (exited(pebble_)) {
      pebble_ = -1;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  stop(pebble_);
  return base::Fail("pebble did not start:\n" + tail(log));
}

Pebble::~Pebble() {
  // Pebble goes first, as it resolves names through the DNS server.
  stop(pebble_);
  stop(dns_);
}

base::Result<void> Pebble::Restart() {
  // stop returns only after the old process is reaped, so its listening sockets are closed before
  // the new one binds the same ports.
  stop(pebble_);
  return startPebble();
}

void Pebble::Stop() { stop(pebble_); }

// Fetched anew on each call, because a restart brings a new issuing root; a PEM kept from before
// Restart no longer matches.
base::Result<std::string> Pebble::IssuerRoot() const {
  return httpsGet(fmt::format("https://127.0.0.1:{}/roots/0", mgmt_port_), ca_file_);
}

}  // namespace acme::testing
