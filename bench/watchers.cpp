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
//
// --networks N spreads the watchers over N networks of a large store, whose
// keys.txt holds --network-size S keys a network (bench_prepare --networks):
// watcher i watches network i % N with its (i / N)th peer's key, and round r
// registers the first peer of network r % N. The round's figure is then the
// time to the last answer of that network's watchers, and others_woken
// counts the answers that came to watchers of other networks (none should).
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
#include <tuple>
#include <utility>
#include <vector>

#include "bench/answer.h"
#include "bench/keys.h"
#include "bench/sockets.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "bench_watchers: {}\n", what);
  std::exit(1);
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

std::string request(std::string_view method, std::string_view target, std::string_view auth, std::string_view extra,
                    std::string_view body) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {}\r\n{}{}\r\n{}", method, target, auth,
                     extra, body.empty() ? "" : fmt::format("Content-Length: {}\r\n", body.size()), body);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, watchers = 255, rounds = 20, settleMs = 200, networks = 1, networkSize = 0;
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
    else if (a == "--networks") networks = std::stoi(need());
    else if (a == "--network-size") networkSize = std::stoi(need());
    else if (a == "--hold") hold = true;
    else die(fmt::format("unknown argument {}", a));
  }
  if (port <= 0 || keysFile.empty() || watchers < 1 || networks < 1) die("--port and --keys are required");
  std::vector<std::string> keys = bench::ReadKeys(keysFile);
  if (keys.empty()) die("no keys");
  if (networkSize <= 0) networkSize = static_cast<int>(keys.size());
  if (static_cast<size_t>(networks) * static_cast<size_t>(networkSize) > keys.size()) {
    die("fewer keys than --networks x --network-size");
  }
  // The Authorization of peer j of network n.
  auto auth = [&](int n, int j) {
    return bench::BasicAuth(
        keys[static_cast<size_t>(n) * static_cast<size_t>(networkSize) + static_cast<size_t>(j % networkSize)]);
  };
  auto networkOf = [&](size_t watcher) { return static_cast<int>(watcher % static_cast<size_t>(networks)); };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);

  Conn control;
  control.fd = connectTo(addr);
  std::string scratch;
  // Network n's state now: its tag, and the bytes of the answer.
  auto current = [&](int n) {
    sendAll(control.fd, request("GET", "/peer/fetch-state/", auth(n, 0), "", ""));
    auto a = readAnswer(control, scratch);
    if (a.status != 200) die(fmt::format("fetch-state answered {}", a.status));
    auto tag = bench::HeaderValue(a.head, "ETag");
    if (!tag) die("no ETag");
    return std::pair{std::string(*tag), a.length};
  };

  std::vector<Conn> conns(static_cast<size_t>(watchers));
  for (auto& c : conns) c.fd = connectTo(addr);
  auto sendWatch = [&](size_t i, const std::string& tag) {
    int n = networkOf(i);
    sendAll(conns[i].fd, request("GET", "/peer/fetch-state/?wait=60", auth(n, static_cast<int>(i) / networks),
                                 "If-None-Match: " + tag + "\r\n", ""));
    conns[i].waiting = true;
  };
  std::vector<std::string> tags(static_cast<size_t>(networks));
  size_t bytes = 0;
  for (int n = 0; n < networks; n++) std::tie(tags[static_cast<size_t>(n)], bytes) = current(n);
  auto sendAllWatches = [&] {
    for (size_t i = 0; i < conns.size(); i++) sendWatch(i, tags[static_cast<size_t>(networkOf(i))]);
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
  };
  // The watchers that have an answer waiting now (after waiting up to ms).
  auto answered = [&](int ms) {
    std::vector<pollfd> fds;
    for (auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), ms);
    std::vector<size_t> out;
    for (size_t i = 0; i < fds.size(); i++) {
      if (fds[i].revents != 0) out.push_back(i);
    }
    return out;
  };

  if (hold) {
    sendAllWatches();
    // Answers before the settle time are watches not held.
    fmt::print("held {} errors={}\n", watchers, answered(0).size());
    std::fflush(stdout);
    pause();
    return 0;
  }

  // Each connection's buffer is made and touched before the first round, so
  // that the first change does not time this tool's own page faults (3,700
  // for 255 answers of 57 KB).
  for (auto& c : conns) {
    c.in.assign(2 * bytes + 65536, '\0');
    c.in.clear();
  }
  std::vector<int64_t> lasts, inits;
  int errors = 0, othersWoken = 0;
  sendAllWatches();
  for (int round = 0; round < rounds; round++) {
    const int n = round % networks;
    std::string body = fmt::format(R"({{"EncPubKey":"{}","PubSignKey":""}})",
                                   bench::Base64(fmt::format("round{}", round)));
    auto t0 = Clock::now();
    sendAll(control.fd, request("POST", "/peer/init/", auth(n, 0), "Content-Type: application/json\r\n", body));
    // Every watcher's whole answer, in any order, and the registration's
    // own (the last entry).
    std::vector<pollfd> fds;
    std::vector<size_t> of;  // the watcher of each entry of fds
    for (size_t i = 0; i < conns.size(); i++) {
      if (networkOf(i) != n) continue;
      fds.push_back({conns[i].fd, POLLIN, 0});
      of.push_back(i);
    }
    fds.push_back({control.fd, POLLIN, 0});
    size_t open = fds.size();
    auto last = t0, init = t0;
    char buf[65536];
    while (open > 0) {
      int ready = ::poll(fds.data(), fds.size(), 10000);
      if (ready <= 0) die("watchers not answered within 10 s");
      for (size_t k = 0; k < fds.size(); k++) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        bool watcher = k < of.size();
        Conn& c = watcher ? conns[of[k]] : control;
        ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
        if (got <= 0) die("a connection closed");
        c.in.append(buf, static_cast<size_t>(got));
        if (auto a = bench::ParseAnswer(c.in)) {
          if (a->status != 200) errors++;
          if (auto tag = bench::HeaderValue(a->head, "ETag"); tag && watcher) tags[static_cast<size_t>(n)] = *tag;
          c.in.erase(0, a->length);
          fds[k].fd = -fds[k].fd - 1;  // poll skips it
          open--;
          (watcher ? last : init) = Clock::now();
        }
      }
    }
    lasts.push_back(std::chrono::duration_cast<std::chrono::microseconds>(last - t0).count());
    inits.push_back(std::chrono::duration_cast<std::chrono::microseconds>(init - t0).count());
    // The network's watchers watch again; meanwhile an answer to any other
    // watcher is one that should not have come.
    for (size_t i : of) sendWatch(i, tags[static_cast<size_t>(n)]);
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    for (size_t i : answered(0)) {
      if (networkOf(i) == n) continue;
      othersWoken++;
      std::string answer;
      readAnswer(conns[i], answer);
      sendWatch(i, tags[static_cast<size_t>(networkOf(i))]);
    }
  }
  std::sort(lasts.begin(), lasts.end());
  std::sort(inits.begin(), inits.end());
  auto at = [](const std::vector<int64_t>& v, double q) {
    return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
  };
  fmt::print(
      "rounds={} watchers={} networks={} p50_us={} p99_us={} max_us={} init_p50_us={} init_p99_us={} errors={} "
      "others_woken={}\n",
      rounds, watchers, networks, at(lasts, 0.5), at(lasts, 0.99), lasts.back(), at(inits, 0.5), at(inits, 0.99),
      errors, othersWoken);
  return 0;
}
