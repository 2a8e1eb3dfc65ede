// Watched fetches against the hub, for bench/run: how long a change takes to
// reach every watcher of a network, and what held watches cost.
//
//   bench_watchers --port 8080 --keys keys.txt --watchers 255 --rounds 20
//   bench_watchers --port 8080 --keys keys.txt --watchers 10000 --hold
//
// Each of --watchers connections (peers of keys.txt in turn, one API key a
// line) sends GET /peer/fetch-state/?wait=60 with If-None-Match set to the
// state's current tag. In a round, once every watch is held (--settle ms
// after the last one is sent), a registration of the first key's peer
// changes the state, and the round's figure is the time from sending it to
// the last watcher's complete answer. Prints one line of key=value pairs:
// rounds, watchers, p50_us, p99_us, max_us (over the rounds), the same
// percentiles of the registration's own answer (init_p50_us, init_p99_us),
// errors.
//
// --hold sends the watches once, prints "held N errors=E" when they are
// sent and the settle time has passed, and keeps them until SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/answer.h"
#include "bench/sockets.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "bench_watchers: {}\n", what);
  std::exit(1);
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (size_t rest = in.size() - i) {
    uint32_t v = uint8_t(in[i]) << 16 | (rest > 1 ? uint8_t(in[i + 1]) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

struct Conn {
  int fd = -1;
  std::string in;
  bool waiting = false;  // a watch is out
};

int connectTo(const sockaddr_in& addr) {
  int fd = bench::ConnectTo(addr);
  if (fd < 0) die(fmt::format("connect: {}", std::strerror(errno)));
  return fd;
}

void sendAll(int fd, std::string_view data) {
  if (!bench::SendAll(fd, data)) die(fmt::format("send: {}", std::strerror(errno)));
}

// Reads one whole answer from c (blocking).
bench::Answer readAnswer(Conn& c, std::string& keep) {
  char buf[65536];
  for (;;) {
    if (auto a = bench::ParseAnswer(c.in)) {
      if (a->status < 0) die("unreadable answer");
      keep.assign(c.in, 0, a->length);
      c.in.erase(0, a->length);
      auto parsed = bench::ParseAnswer(keep);
      return *parsed;
    }
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("connection closed");
    c.in.append(buf, static_cast<size_t>(n));
  }
}

std::string request(std::string_view method, std::string_view target, std::string_view auth,
                    std::string_view extra, std::string_view body) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {}\r\n{}{}\r\n{}", method, target, auth,
                     extra, body.empty() ? "" : fmt::format("Content-Length: {}\r\n", body.size()), body);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, watchers = 255, rounds = 20, settleMs = 200;
  bool hold = false;
  std::string keysFile;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    auto need = [&] {
      if (i + 1 >= argc) die(fmt::format("{} needs a value", a));
      return std::string(argv[++i]);
    };
    if (a == "--port") port = std::stoi(need());
    else if (a == "--keys") keysFile = need();
    else if (a == "--watchers") watchers = std::stoi(need());
    else if (a == "--rounds") rounds = std::stoi(need());
    else if (a == "--settle") settleMs = std::stoi(need());
    else if (a == "--hold") hold = true;
    else die(fmt::format("unknown argument {}", a));
  }
  if (port <= 0 || keysFile.empty() || watchers < 1) die("--port and --keys are required");
  std::vector<std::string> auths;
  {
    std::ifstream in(keysFile);
    for (std::string key; std::getline(in, key);) {
      if (!key.empty()) auths.push_back("Basic " + base64("bench:" + key));
    }
  }
  if (auths.empty()) die("no keys");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);

  Conn control;
  control.fd = connectTo(addr);
  std::string scratch;
  auto currentTag = [&] {
    sendAll(control.fd, request("GET", "/peer/fetch-state/", auths[0], "", ""));
    auto a = readAnswer(control, scratch);
    if (a.status != 200) die(fmt::format("fetch-state answered {}", a.status));
    auto tag = bench::HeaderValue(a.head, "ETag");
    if (!tag) die("no ETag");
    return std::string(*tag);
  };

  std::vector<Conn> conns(static_cast<size_t>(watchers));
  for (auto& c : conns) c.fd = connectTo(addr);
  auto sendWatches = [&](const std::string& tag) {
    for (size_t i = 0; i < conns.size(); i++) {
      sendAll(conns[i].fd, request("GET", "/peer/fetch-state/?wait=60", auths[i % auths.size()],
                                   "If-None-Match: " + tag + "\r\n", ""));
      conns[i].waiting = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
  };

  if (hold) {
    sendWatches(currentTag());
    // Answers before the settle time are watches not held.
    int errors = 0;
    std::vector<pollfd> fds;
    for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 0);
    for (auto& f : fds) errors += (f.revents != 0);
    fmt::print("held {} errors={}\n", watchers, errors);
    std::fflush(stdout);
    pause();
    return 0;
  }

  // Each connection's buffer is made and touched before the first round, so
  // that the first change does not time this tool's own page faults (3,700
  // for 255 answers of 57 KB).
  {
    sendAll(control.fd, request("GET", "/peer/fetch-state/", auths[0], "", ""));
    size_t bytes = readAnswer(control, scratch).length;
    for (auto& c : conns) {
      c.in.assign(2 * bytes + 65536, '\0');
      c.in.clear();
    }
  }
  std::vector<int64_t> lasts, inits;
  int errors = 0;
  for (int round = 0; round < rounds; round++) {
    sendWatches(currentTag());
    std::string body = fmt::format(R"({{"EncPubKey":"{}","PubSignKey":""}})", base64(fmt::format("round{}", round)));
    auto t0 = Clock::now();
    sendAll(control.fd, request("POST", "/peer/init/", auths[0], "Content-Type: application/json\r\n", body));
    // Every watcher's whole answer, in any order, and the registration's
    // own (the last entry).
    std::vector<pollfd> fds;
    for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    fds.push_back({control.fd, POLLIN, 0});
    size_t open = conns.size() + 1;
    auto last = t0, init = t0;
    char buf[65536];
    while (open > 0) {
      int n = ::poll(fds.data(), fds.size(), 10000);
      if (n <= 0) die("watchers not answered within 10 s");
      for (size_t i = 0; i < fds.size(); i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Conn& c = i < conns.size() ? conns[i] : control;
        ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
        if (got <= 0) die("a connection closed");
        c.in.append(buf, static_cast<size_t>(got));
        if (auto a = bench::ParseAnswer(c.in)) {
          if (a->status != 200) errors++;
          c.in.erase(0, a->length);
          fds[i].fd = -fds[i].fd - 1;  // poll skips it
          open--;
          (i < conns.size() ? last : init) = Clock::now();
        }
      }
    }
    lasts.push_back(std::chrono::duration_cast<std::chrono::microseconds>(last - t0).count());
    inits.push_back(std::chrono::duration_cast<std::chrono::microseconds>(init - t0).count());
  }
  std::sort(lasts.begin(), lasts.end());
  std::sort(inits.begin(), inits.end());
  auto at = [](const std::vector<int64_t>& v, double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  fmt::print("rounds={} watchers={} p50_us={} p99_us={} max_us={} init_p50_us={} init_p99_us={} errors={}\n", rounds,
             watchers, at(lasts, 0.5), at(lasts, 0.99), lasts.back(), at(inits, 0.5), at(inits, 0.99), errors);
  return 0;
}
