/*
 * Runs the real hub as a child process and gives the fault tests ways to talk to it and measure
 * it. Start spawns the hub with its standard error on a pipe, and a reader thread turns that pipe
 * into lines which the test thread reads under mu_. The process state, pid_ and status_, lies
 * outside that lock, so Kill and Running belong to one thread at a time. Requests go over libcurl
 * in Conn, or over a bare socket in RawSocket when a test has to send broken or partial traffic.
 * MakeNetwork supplies the stored peers whose API keys those requests carry.
 */
#include "tests/faults/harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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

#include <fmt/format.h>

#include "platform/base/encoding.h"
#include "platform/base/strings.h"

extern char** environ;

namespace faults {

namespace {

constexpr std::string_view kPasswordLine = "Setting password: ";

// Binds to port 0 so that the kernel picks a free port, reads the choice back with getsockname and
// lets it go for the hub to bind. Another program can take the port in between, which is why Start
// tries again with a new one.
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

int connectTo(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Starts argv with standard error on a new pipe (given back in err_fd) and
// standard input and output on /dev/null; nothing else is inherited.
base::Result<pid_t> spawn(const std::vector<std::string>& argv, uint64_t maxFiles, int& err_fd) {
  // Close-on-exec keeps the pipe out of children that other threads may fork meanwhile; a stray
  // copy of the write end would hold back the end of file that readLoop waits for.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(fmt::format("pipe: {}", std::strerror(errno)));
  // The argument array is built before the fork because allocating memory is not async-signal-safe
  // in the child. The pointers go into argv's strings, which must stay unchanged until exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    // The close calls below may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail(fmt::format("fork: {}", std::strerror(e)));
  }
  // dup2 gives descriptors 0, 1 and 2 without the close-on-exec flag, so they survive exec. If
  // exec fails, the child leaves with 127, which Start then reports as the hub's status.
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(fds[1], 2);
    ::close_range(3, ~0U, 0);
    if (maxFiles > 0) {
      rlimit lim{maxFiles, maxFiles};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  ::close(fds[1]);
  // The caller now owns the read end; readLoop closes it.
  err_fd = fds[0];
  return pid;
}

}  // namespace

int64_t EnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  // The whole text has to be a number: "60" gives 60, while "60s" stops at the "s" and gives def.
  return *end == '\0' ? n : def;
}

// ---- HubProcess ----

base::Result<std::unique_ptr<HubProcess>> HubProcess::Start(Options options) {
  std::string last;
  for (int attempt = 0; attempt < 10; ++attempt) {
    // An HTTPS hub listens on 443 whatever options.port says.
    uint16_t port = options.https_host.empty() ? options.port : 443;
    if (port == 0) {
      auto p = freePort();
      if (!p) return base::Fail(p.error());
      port = *p;
    }
    // The constructor is private, so std::make_unique cannot be used here.
    auto hub = std::unique_ptr<HubProcess>(new HubProcess());
    hub->root_ = options.root;
    hub->keep_ = options.keep;
    std::string listen = options.https_host.empty() ? fmt::format("127.0.0.1:{}", port) : options.https_host + ":https";
    std::vector<std::string> argv{hubtest::HubPath(), "-root-dir", options.root, "-listen", listen};
    if (options.https_host.empty()) argv.push_back("-insecure");
    int fd = -1;
    auto pid = spawn(argv, options.max_files, fd);
    if (!pid) return base::Fail(pid.error());
    hub->pid_ = *pid;
    // Reading begins before the wait below, so that a hub that writes a lot cannot block on a full
    // pipe and its error text is there if it ends early. The raw pointer stays good when the
    // unique_ptr moves, and Kill joins the thread before the object goes away.
    hub->reader_ = std::thread([h = hub.get(), fd] { h->readLoop(fd); });
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls after 1, 2, 4, 8 and 16 ms, then every 20 ms. Running() also reaps a hub that has
    // already ended, which stops the wait long before the 20 s are over.
    for (auto delay = 1ms; hub->Running() && std::chrono::steady_clock::now() < deadline;
         delay = std::min(delay * 2, 20ms)) {
      // The port may be another program's (a test of the certificate
      // manager on 443, or one that took a free port first): only the
      // hub's own listening socket counts.
      if (hubtest::ListensOn(hub->pid_, port)) {
        hub->port_ = port;
        return hub;
      }
      std::this_thread::sleep_for(delay);
    }
    // Covers both a hub that ended and one that never listened. Kill joins the reader, so lines()
    // is complete afterwards and status_ is set.
    hub->Kill();
    std::string err;
    for (const auto& l : hub->lines()) err += l + "\n";
    last = fmt::format("hub ended with status {}: {}", hub->status_.value_or(-1), err);
    // The text is looked for in the kept lines only, so a keep filter has to let this message
    // through for a retry to happen.
    if (last.find("address already in use") == std::string::npos) break;
    if (!options.https_host.empty()) {
      std::this_thread::sleep_for(2s);  // until the other program lets port 443 go
    } else if (options.port != 0) {
      // A port the caller asked for is not swapped for another: the first failure is final.
      break;
    }
  }
  return base::Fail(last);
}

HubProcess::~HubProcess() { Kill(); }

void HubProcess::readLoop(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Taken only after read returns, so a quiet hub does not keep lines() and the other readers
    // waiting. The keep_ filter runs with the lock held and must not call back into this object's
    // locking methods.
    std::lock_guard lock(mu_);
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      break;
    }
    // A read can end in the middle of a line. After "ab\ncd" the line "ab" is stored and "cd"
    // stays here; a following "e\n" completes it to "cde".
    partial_.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(partial_.data() + start, nl - start);
      ++count_;
      if (!keep_ || keep_(line)) lines_.emplace_back(line);
    }
    partial_.erase(0, start);
    cv_.notify_all();
  }
  ::close(fd);
}

void HubProcess::Kill() {
  // Once status_ is set the process has been reaped and its id may belong to another process, so
  // no signal is sent then. This also makes a second Kill harmless.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    // A hub ended by SIGKILL gives 128 + 9 = 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  // Outside the condition above, because a hub that Running found ended still has a reader to
  // join. The reader stops at the pipe's end of file.
  if (reader_.joinable()) reader_.join();
}

bool HubProcess::Running() {
  if (status_) return false;
  int st = 0;
  // With WNOHANG, waitpid gives 0 while the process runs. When it gives the id, the process is
  // reaped and its status can't be asked for again, so it is stored at once.
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

std::vector<std::string> HubProcess::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

size_t HubProcess::lineCount() const {
  std::lock_guard lock(mu_);
  return count_;
}

// Indexes count kept lines, not the total of lineCount. The scan resumes where it stopped after
// each wake-up, since lines_ only grows. pred runs with mu_ held, so it must not call lines() or
// lineCount(), which would lock the same mutex again.
std::optional<size_t> HubProcess::waitForLine(const std::function<bool(std::string_view)>& pred, size_t from,
                                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (size_t i = from;; ) {
    for (; i < lines_.size(); ++i) {
      if (pred(lines_[i])) return i;
    }
    // Checked after the scan, so lines that came just before the end of the output are still
    // found.
    if (eof_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::string HubProcess::password() const {
  // Finds the line only when the keep filter let it through.
  for (const auto& l : lines()) {
    if (l.starts_with(kPasswordLine)) return l.substr(kPasswordLine.size());
  }
  return "";
}

int HubProcess::openFiles() const {
  DIR* d = ::opendir(fmt::format("/proc/{}/fd", pid_).c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    // Leaves out the entries "." and "..". The descriptor that opendir uses belongs to the test
    // process, so it does not add to the count.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

std::vector<std::string> HubProcess::fileNames() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid_), ec)) {
    std::error_code ec2;
    // A descriptor closed since the listing leaves an empty string in the result instead of an
    // exception.
    out.push_back(std::filesystem::read_symlink(e.path(), ec2).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

int64_t HubProcess::rssKiB() const {
  std::ifstream in(fmt::format("/proc/{}/status", pid_));
  std::string line;
  while (std::getline(in, line)) {
    // Skips the six characters of "VmRSS:"; strtoll passes over the blanks and stops before the
    // unit.
    if (line.starts_with("VmRSS:")) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// ---- Conn ----

namespace {

size_t onBody(char* data, size_t size, size_t n, void* out) {
  static_cast<hubtest::Response*>(out)->body.append(data, size * n);
  // Anything other than the full size would make libcurl abort the transfer.
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* out) {
  auto* resp = static_cast<hubtest::Response*>(out);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new head, so the headers of an interim answer such as 100
    // Continue do not mix with the final ones.
    resp->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    resp->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

}  // namespace

Conn::Conn(uint16_t port) : port_(port) {
  static std::once_flag init;
  // Conns may be created on several threads at once, and the global setup should run once, before
  // the first handle.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
}

Conn::~Conn() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

hubtest::Response Conn::Do(const hubtest::Request& r) {
  auto* c = static_cast<CURL*>(curl_);
  // A reset keeps the open connection.
  curl_easy_reset(c);
  hubtest::Response resp;
  std::string url = fmt::format("http://127.0.0.1:{}{}", port_, r.target);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Without this libcurl would resolve "/../" and "/./" in the target before sending it.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps libcurl's timeouts from using signals, which do not mix with many threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  // A header name with nothing after the colon removes the header. Without this libcurl may send
  // "Expect: 100-continue" with a large body and pause for the answer before sending it.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  bool typed = false;
  for (const auto& h : r.headers) {
    list = curl_slist_append(list, h.c_str());
    typed = typed || base::EqualFoldASCII(h.substr(0, h.find(':')), "Content-Type");
  }
  // libcurl would otherwise label the body as a URL-encoded form; a request that names no type
  // must go out without one.
  if (r.body && !typed) list = curl_slist_append(list, "Content-Type:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (r.method == "HEAD") {
    // Tells libcurl that no body follows the head; with only the method name changed it would wait
    // for one.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (r.body) {
    // libcurl keeps the pointer and does not copy the body, so r must outlive the perform call.
    // Setting it also turns the request into a POST, hence the custom method below for others.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    if (r.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    resp.error = curl_easy_strerror(rc);
    return resp;
  }
  long status = 0, local = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(c, CURLINFO_LOCAL_PORT, &local);
  resp.status = static_cast<int>(status);
  resp.local_port = static_cast<uint16_t>(local);
  return resp;
}

// ---- RawSocket ----

RawSocket::RawSocket(uint16_t port) : fd_(connectTo(port)) {}

RawSocket::~RawSocket() { Close(); }

void RawSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as closed, so the destructor does not close a number that has since been
  // given to something else.
  fd_ = -1;
}

bool RawSocket::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the whole
    // test program.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string RawSocket::ReadAll(std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  for (;;) {
    // Worked out anew on each round, so the timeout bounds the whole call and not each wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return out;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string RawSocket::ReadAnswer(std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  for (;;) {
    if (auto end = out.find("\r\n\r\n"); end != std::string::npos) {
      // The body, when the head gives its length.
      size_t want = 0;
      std::string head = out.substr(0, end);
      // Header names are case-insensitive, so the search runs on a lower-case copy of the head.
      for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (auto cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
        // 17 is the length of "\r\ncontent-length:". With the head's end at 40 and a length of 5,
        // the answer is whole at 40 + 4 + 5 = 49 bytes. Without that header, want stays 0 and the
        // head alone is enough.
        want = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
      }
      if (out.size() >= end + 4 + want) return out;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return out;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Data that still arrives is read and dropped, because the close shows only after it. A poll or
// receive error, such as a reset, counts as closed.
bool RawSocket::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;
    if (r < 0) return true;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
  }
}

int StatusOf(std::string_view answer) {
  // In "HTTP/1.1 200 OK" the code takes up positions 9 to 11, so at least 12 characters are
  // needed.
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12) return 0;
  return std::atoi(std::string(answer.substr(9, 3)).c_str());
}

// ---- Peers and bodies ----

std::string InitBody(std::string_view encKey, std::string_view signKey) {
  // Doubled braces are literal ones to fmt. Base64 text has no quotes or backslashes, so it needs
  // no JSON escaping.
  return fmt::format(R"({{"EncPubKey":"{}","PubSignKey":"{}"}})", base::Base64Encode(encKey),
                     base::Base64Encode(signKey));
}

std::string AuthHeader(std::string_view apiKey) { return "Authorization: " + hubtest::BasicAuth("peer", apiKey); }

Fixture MakeNetwork(api::API& service, std::string_view name, int count) {
  // Shared by the whole test process, so each call gets its own address range, even from parallel
  // threads.
  static std::atomic<int> counter{0};
  int n = ++counter;
  Fixture f;
  f.network.Name = std::string(name);
  f.network.Network = std::string{10, static_cast<char>(100 + n / 256), static_cast<char>(n % 256), 0};
  if (auto done = service.Network_Create(f.network); !done) base::Panic(done.error().text());
  for (int i = 1; i <= count; ++i) {
    db::Peer p;
    p.NetworkID = f.network.NetworkID;
    // One byte, so count must not go above 255 or addresses repeat.
    p.PeerIP = static_cast<uint8_t>(i);
    p.Name = fmt::format("{}-p{}", name, i);
    p.PublicIP = std::string();
    p.Port = 456;
    if (auto done = service.Peer_CreateNew(p); !done) base::Panic(done.error().text());
    f.peers.push_back(std::move(p));
  }
  return f;
}

// Each thread runs its own copy of fn with its index from 0 to n - 1; whatever fn refers to is
// shared and needs its own protection.
void Parallel(int n, const std::function<void(int)>& fn) {
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) threads.emplace_back(fn, i);
  for (auto& t : threads) t.join();
}

bool PlainAccessLine(std::string_view line) {
  // 127.0.0.1:41000 "GET /sign-in/ HTTP/1.1" 200 597 315.692µs
  if (!line.starts_with("127.0.0.1:")) return false;
  // Searched from the end, so a quote inside the request target does not mislead it. In the sample
  // line the status "200" starts two characters after the closing quote.
  auto q = line.rfind("\" ");
  if (q == std::string_view::npos || q + 5 > line.size()) return false;
  std::string_view status = line.substr(q + 2, 3);
  for (char c : status) {
    if (c < '0' || c > '9') return false;
  }
  return status[0] < '5';
}

}  // namespace faults
