// An HTTP/1.1 load generator for the hub's benchmarks: keep-alive
// connections on epoll, one request in flight per connection.
//
//   bench_loadgen --port 8080 --path /peer/fetch-state/ --header "Authorization: Basic ..."
//                 --connections 64 --threads 4 --rate 20000 --warmup 1 --duration 5
//
// Open loop (--rate R): requests are due at a fixed rate whatever the server
// does, and each latency is measured from the time its request was due, not
// from the time it could be sent, so a stalled server shows in the
// percentiles instead of slowing the load (no coordinated omission). A due
// request waits for the next idle connection of its thread.
//
// Closed loop (no --rate): every connection sends its next request as soon
// as the answer to the last one is in, for --duration seconds or until
// --requests answers; latencies are measured from the send.
//
// --signin N runs N extra connections that sign in to the console in a loop
// (GET /sign-in/ for a new session and its CSRF token, then POST /sign-in/
// with the password of --password-file) while the load runs.
//
// --keys FILE sends each request with the Authorization of another peer of
// FILE (keys.txt of bench_prepare, one API key a line): the keys on lines F,
// F+S, F+2S, ... (--key-first F, default 0; --key-step S, default 1: one
// peer of each network of 255 with 255), the first C of them (--key-count C,
// default all), in turn over all threads, or picked at random for each
// request (--key-random).
//
// --hold opens every connection, sends one request on each, waits for the
// answers, prints "held N", and keeps the connections open and idle until
// SIGTERM or SIGINT (or --duration seconds).
//
// Prints one line of key=value pairs: requests, errors, late (due but not
// answered before the drain ended), seconds, rate, p50_us, p99_us, p999_us,
// max_us, signins, signin_errors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/answer.h"
#include "bench/histogram.h"
#include "bench/keys.h"
#include "bench/sockets.h"

namespace {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "bench_loadgen: {}\n", what);
  std::exit(1);
}

// ---------------------------------------------------------------------------
// Sockets.

int connectTo(const sockaddr_in& addr) {
  int fd = bench::ConnectTo(addr);
  if (fd < 0) die(fmt::format("connect: {}", std::strerror(errno)));
  return fd;
}

using bench::SendAll;

// A blocking keep-alive client for the sign-in loop.
class BlockingClient {
 public:
  explicit BlockingClient(const sockaddr_in& addr) : addr_(addr) {}
  ~BlockingClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends one request and reads its answer into out; false when the
  // connection failed (it is reopened by the next call).
  bool RoundTrip(std::string_view request, std::string& out, bench::Answer& answer) {
    if (fd_ < 0) fd_ = connectTo(addr_);
    if (!SendAll(fd_, request)) return reset();
    buf_.clear();
    char chunk[65536];
    for (;;) {
      if (auto a = bench::ParseAnswer(buf_)) {
        if (a->status < 0) return reset();
        out.assign(buf_, 0, a->length);
        answer = *bench::ParseAnswer(out);
        if (answer.close) reset();
        return true;
      }
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return reset();
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  bool reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  sockaddr_in addr_;
  int fd_ = -1;
  std::string buf_;
};

// ---------------------------------------------------------------------------
// Options.

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> headers;
  std::string body;
  int connections = 64;
  int threads = 4;
  double rate = 0;  // requests per second over all threads; 0: closed loop
  double warmup = 0;
  double duration = 5;
  uint64_t requests = 0;  // closed loop: stop after this many answers (0: by time)
  int signin = 0;
  std::string password;
  bool hold = false;
  std::vector<std::string> keys;  // the keys requests take in turn (--keys)
  bool keyRandom = false;
};

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) die("cannot read " + path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Options parse(int argc, char** argv) {
  Options o;
  auto need = [&](int& i) -> std::string {
    if (i + 1 >= argc) die(fmt::format("{} needs a value", argv[i]));
    return argv[++i];
  };
  std::string keysFile;
  size_t keyFirst = 0, keyStep = 1, keyCount = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--keys") keysFile = need(i);
    else if (a == "--key-first") keyFirst = std::stoul(need(i));
    else if (a == "--key-step") keyStep = std::stoul(need(i));
    else if (a == "--key-count") keyCount = std::stoul(need(i));
    else if (a == "--key-random") o.keyRandom = true;
    else if (a == "--host") o.host = need(i);
    else if (a == "--port") o.port = std::stoi(need(i));
    else if (a == "--method") o.method = need(i);
    else if (a == "--path") o.path = need(i);
    else if (a == "--header") o.headers.push_back(need(i));
    else if (a == "--body") o.body = need(i);
    else if (a == "--body-file") o.body = readFile(need(i));
    else if (a == "--connections") o.connections = std::stoi(need(i));
    else if (a == "--threads") o.threads = std::stoi(need(i));
    else if (a == "--rate") o.rate = std::stod(need(i));
    else if (a == "--warmup") o.warmup = std::stod(need(i));
    else if (a == "--duration") o.duration = std::stod(need(i));
    else if (a == "--requests") o.requests = std::stoull(need(i));
    else if (a == "--signin") o.signin = std::stoi(need(i));
    else if (a == "--password-file") {
      o.password = readFile(need(i));
      while (!o.password.empty() && (o.password.back() == '\n' || o.password.back() == '\r')) o.password.pop_back();
    } else if (a == "--hold") o.hold = true;
    else die(fmt::format("unknown option {}", a));
  }
  if (o.port <= 0 || o.port > 65535) die("--port is required");
  if (o.connections < 1 || o.threads < 1) die("--connections and --threads must be positive");
  o.threads = std::min(o.threads, o.connections);
  if (o.duration <= 0 || o.duration > 600) die("--duration must be in (0, 600]");
  if (o.signin > 0 && o.password.empty()) die("--signin needs --password-file");
  if (!keysFile.empty()) {
    if (keyStep < 1) die("--key-step must be positive");
    auto all = bench::ReadKeys(keysFile);
    for (size_t i = keyFirst; i < all.size() && (keyCount == 0 || o.keys.size() < keyCount); i += keyStep) {
      o.keys.push_back(std::move(all[i]));
    }
    if (o.keys.empty()) die("no keys in " + keysFile);
  }
  return o;
}

// The request, in two parts: with --keys each request's Authorization
// field goes between them.
struct Request {
  std::string head, tail;
};

Request buildRequest(const Options& o) {
  Request r;
  r.head = fmt::format("{} {} HTTP/1.1\r\nHost: {}:{}\r\n", o.method, o.path, o.host, o.port);
  for (const auto& h : o.headers) r.head += h + "\r\n";
  if (!o.body.empty() || o.method == "POST" || o.method == "PUT") {
    r.tail += fmt::format("Content-Length: {}\r\n", o.body.size());
  }
  r.tail += "\r\n";
  r.tail += o.body;
  return r;
}

// ---------------------------------------------------------------------------
// The load: one Worker per thread, each with its own connections, epoll set,
// timer and histogram.

struct Totals {
  bench::Histogram hist;
  uint64_t requests = 0, errors = 0, late = 0;
};

class Worker {
 public:
  Worker(const Options& o, const sockaddr_in& addr, const Request& request, int index, int conns)
      : o_(o), addr_(addr), request_(request), index_(index), rng_(static_cast<uint64_t>(index) * 7919 + 1) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (ep_ < 0 || timer_ < 0) die("epoll/timerfd");
    epoll_event ev{.events = EPOLLIN, .data = {.u64 = kTimerTag}};
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, timer_, &ev);
    conns_.resize(static_cast<size_t>(conns));
    for (size_t i = 0; i < conns_.size(); ++i) open(i);
    head_only_ = o.method == "HEAD";
    if (o.rate > 0) interval_ns_ = static_cast<double>(o.threads) * 1e9 / o.rate;
    quota_ = o.requests == 0 ? 0
                             : o.requests / static_cast<uint64_t>(o.threads) +
                                   (static_cast<uint64_t>(index) < o.requests % static_cast<uint64_t>(o.threads));
  }
  ~Worker() {
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
    ::close(ep_);
    ::close(timer_);
  }

  // Runs the load from start; measures what is due from measure_from on.
  void Run(Clock::time_point start, Clock::time_point measure_from, Clock::time_point end) {
    start_ = start;
    measure_from_ = measure_from;
    end_ = end;
    drain_until_ = end + std::chrono::seconds(5);
    // Threads start their schedules spread over one interval.
    phase_ns_ = interval_ns_ * index_ / o_.threads;
    std::this_thread::sleep_until(start);
    if (o_.hold) return runHold(end);
    epoll_event events[256];
    for (;;) {
      auto now = Clock::now();
      dispatch(now);
      if (finished(now)) break;
      int timeout = 50;
      if (o_.rate > 0 && !idle_.empty()) armTimer(due(next_));
      int n = ::epoll_wait(ep_, events, 256, timeout);
      if (n < 0 && errno != EINTR) die(fmt::format("epoll_wait: {}", std::strerror(errno)));
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kTimerTag) {
          uint64_t x;
          [[maybe_unused]] ssize_t r = ::read(timer_, &x, sizeof x);
          continue;
        }
        onReadable(static_cast<size_t>(events[i].data.u64), Clock::now());
      }
    }
    for (auto& c : conns_)
      if (c.busy && c.measured) ++totals.late;
    if (o_.rate > 0 && next_ < endIndex()) {
      // Due before the end but never sent.
      for (uint64_t k = next_; k < endIndex(); ++k)
        if (due(k) >= measure_from_) ++totals.late;
    }
  }

  Totals totals;

 private:
  static constexpr uint64_t kTimerTag = ~uint64_t{0};

  struct Conn {
    int fd = -1;
    bool busy = false;
    bool measured = false;
    Clock::time_point due;  // when the request in flight was due (open loop) or sent
    std::string buf;
  };

  void open(size_t i) {
    Conn& c = conns_[i];
    c.fd = connectTo(addr_);
    c.busy = false;
    c.buf.clear();
    epoll_event ev{.events = EPOLLIN, .data = {.u64 = i}};
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev) != 0) die("epoll_ctl");
    idle_.push_back(i);
  }

  void reopen(size_t i) {
    ::close(conns_[i].fd);
    idle_.erase(std::remove(idle_.begin(), idle_.end(), i), idle_.end());
    open(i);
  }

  Clock::time_point due(uint64_t k) const {
    return start_ + Nanos(static_cast<int64_t>(phase_ns_ + interval_ns_ * static_cast<double>(k)));
  }
  // The first request index that is due at or after the end.
  uint64_t endIndex() const {
    double total = std::chrono::duration<double, std::nano>(end_ - start_).count() - phase_ns_;
    return total <= 0 ? 0 : static_cast<uint64_t>(std::ceil(total / interval_ns_));
  }

  void armTimer(Clock::time_point t) {
    auto ns = std::chrono::duration_cast<Nanos>(t.time_since_epoch()).count();
    if (ns <= 0) ns = 1;
    itimerspec its{};
    its.it_value.tv_sec = ns / 1000000000;
    its.it_value.tv_nsec = ns % 1000000000;
    ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &its, nullptr);
  }

  bool finished(Clock::time_point now) const {
    bool idleAll = idle_.size() == conns_.size();
    if (now >= drain_until_) return true;
    if (o_.rate > 0) return next_ >= endIndex() && idleAll;
    if (quota_ > 0) return (sent_ >= quota_ && idleAll);
    return now >= end_ && idleAll;
  }

  void send(size_t i, Clock::time_point due, Clock::time_point now) {
    Conn& c = conns_[i];
    c.busy = true;
    c.due = due;
    c.measured = due >= measure_from_ && due < end_;
    ++sent_;
    if (!SendAll(c.fd, nextRequest())) {
      ++totals.errors;
      c.busy = false;
      reopen(i);
    }
  }

  void dispatch(Clock::time_point now) {
    if (o_.rate > 0) {
      uint64_t last = endIndex();
      while (!idle_.empty() && next_ < last && due(next_) <= now) {
        size_t i = idle_.back();
        idle_.pop_back();
        send(i, due(next_++), now);
      }
      return;
    }
    while (!idle_.empty() && now < end_ && (quota_ == 0 || sent_ < quota_)) {
      size_t i = idle_.back();
      idle_.pop_back();
      send(i, now, now);
    }
  }

  // The request to send now: with keys, the next key's.
  std::string_view nextRequest() {
    if (o_.keys.empty()) {
      if (whole_.empty()) whole_ = request_.head + request_.tail;
      return whole_;
    }
    size_t n = o_.keys.size();
    size_t i = o_.keyRandom ? static_cast<size_t>(rng_() % n)
                            : (static_cast<size_t>(index_) + keyTurn_++ * static_cast<size_t>(o_.threads)) % n;
    whole_ = request_.head;
    whole_ += "Authorization: ";
    whole_ += bench::BasicAuth(o_.keys[i]);
    whole_ += "\r\n";
    whole_ += request_.tail;
    return whole_;
  }

  // Reads what arrived on connection i; gives true when an answer completed.
  bool onReadable(size_t i, Clock::time_point now) {
    Conn& c = conns_[i];
    char chunk[65536];
    bool completed = false;
    for (;;) {
      ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {  // closed by the server
        if (c.busy) ++totals.errors;
        reopen(i);
        return completed;
      }
      c.buf.append(chunk, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof chunk) break;
    }
    auto a = bench::ParseAnswer(c.buf, head_only_);
    if (!a) return completed;
    bool ok = a->status >= 200 && a->status < 400;
    if (a->status > 0) {
      if (c.measured) {
        if (ok) {
          totals.hist.Record(std::chrono::duration_cast<Nanos>(now - c.due).count());
          ++totals.requests;
        } else {
          ++totals.errors;
        }
      }
      ++answered_;
      c.buf.erase(0, a->length);
    }
    c.busy = false;
    if (a->status < 0 || a->close) {
      if (a->status < 0) ++totals.errors;
      reopen(i);
    } else {
      idle_.push_back(i);
    }
    return true;
  }

  // Sends one request on every connection, waits for every answer, then
  // keeps the connections until a signal or the end.
  void runHold(Clock::time_point end) {
    auto now = Clock::now();
    measure_from_ = now;
    end_ = end;
    for (size_t i = 0; i < conns_.size(); ++i) {
      idle_.pop_back();
      send(i, now, now);
    }
    epoll_event events[256];
    while (idle_.size() < conns_.size() && Clock::now() < end) {
      int n = ::epoll_wait(ep_, events, 256, 50);
      for (int k = 0; k < n; ++k) {
        if (events[k].data.u64 == kTimerTag) continue;
        onReadable(static_cast<size_t>(events[k].data.u64), Clock::now());
      }
    }
  }

  const Options& o_;
  sockaddr_in addr_;
  const Request& request_;
  std::string whole_;  // the request being sent
  int index_;
  std::mt19937_64 rng_;
  size_t keyTurn_ = 0;
  int ep_ = -1, timer_ = -1;
  bool head_only_ = false;
  std::vector<Conn> conns_;
  std::vector<size_t> idle_;
  double interval_ns_ = 0, phase_ns_ = 0;
  uint64_t next_ = 0, sent_ = 0, answered_ = 0, quota_ = 0;
  Clock::time_point start_, measure_from_, end_, drain_until_;
};

// ---------------------------------------------------------------------------
// The sign-in loop.

struct SignIns {
  std::atomic<uint64_t> done{0}, errors{0};
};

std::optional<std::string_view> between(std::string_view s, std::string_view before, std::string_view after) {
  size_t p = s.find(before);
  if (p == std::string_view::npos) return std::nullopt;
  p += before.size();
  size_t e = s.find(after, p);
  if (e == std::string_view::npos) return std::nullopt;
  return s.substr(p, e - p);
}

void signInLoop(const Options& o, const sockaddr_in& addr, const std::atomic<bool>& stop, SignIns& out) {
  BlockingClient client(addr);
  const std::string host = fmt::format("Host: {}:{}\r\n", o.host, o.port);
  const std::string page = "GET /sign-in/ HTTP/1.1\r\n" + host + "\r\n";
  std::string answer;
  bench::Answer a;
  while (!stop.load(std::memory_order_relaxed)) {
    if (!client.RoundTrip(page, answer, a) || a.status != 200) {
      ++out.errors;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto cookie = bench::HeaderValue(a.head, "Set-Cookie");
    std::optional<std::string_view> session;
    if (cookie) session = between(*cookie, "SessionID=", ";");
    auto csrf = between(a.body, "name=\"CSRF\" value=\"", "\"");
    if (!session || !csrf) {
      ++out.errors;
      continue;
    }
    // Tokens and the generated password are base32: nothing to escape.
    std::string form = fmt::format("CSRF={}&Password={}", *csrf, o.password);
    std::string post = fmt::format(
        "POST /sign-in/ HTTP/1.1\r\n{}Cookie: SessionID={}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: {}\r\n\r\n{}",
        host, *session, form.size(), form);
    if (client.RoundTrip(post, answer, a) && a.status == 303) {
      ++out.done;
    } else {
      ++out.errors;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  if (::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) die("--host must be an IPv4 address");
  const Request request = buildRequest(o);

  // Signals end a hold; block them here so that every thread inherits that.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  if (o.hold) pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < o.threads; ++t) {
    int conns = o.connections / o.threads + (t < o.connections % o.threads);
    workers.push_back(std::make_unique<Worker>(o, addr, request, t, conns));
  }

  std::atomic<bool> stopSignIns{false};
  SignIns signins;
  std::vector<std::thread> signinThreads;
  for (int i = 0; i < o.signin; ++i) signinThreads.emplace_back([&] { signInLoop(o, addr, stopSignIns, signins); });

  const auto start = Clock::now() + std::chrono::milliseconds(20);
  const auto measureFrom = start + std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(o.warmup));
  const auto end = measureFrom + std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(o.duration));
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&, w = w.get()] { w->Run(start, measureFrom, end); });
  // Sign-ins are counted over the measured run, from measureFrom to end.
  uint64_t signinsDone = 0, signinErrors = 0;
  if (o.signin > 0) {
    std::this_thread::sleep_until(measureFrom);
    uint64_t done0 = signins.done.load(), errors0 = signins.errors.load();
    std::this_thread::sleep_until(end);
    signinsDone = signins.done.load() - done0;
    signinErrors = signins.errors.load() - errors0;
  }
  for (auto& t : threads) t.join();
  const auto finished = Clock::now();
  stopSignIns = true;
  for (auto& t : signinThreads) t.join();

  Totals all;
  for (auto& w : workers) {
    all.hist.Merge(w->totals.hist);
    all.requests += w->totals.requests;
    all.errors += w->totals.errors;
    all.late += w->totals.late;
  }

  if (o.hold) {
    fmt::print("held {} errors={}\n", all.requests, all.errors);
    std::fflush(stdout);
    timespec limit{.tv_sec = static_cast<time_t>(o.duration), .tv_nsec = 0};
    while (sigtimedwait(&stopSignals, nullptr, &limit) < 0 && errno == EINTR) {
    }
    return 0;
  }

  double seconds = o.rate > 0 || o.requests == 0 ? o.duration
                                                 : std::chrono::duration<double>(finished - measureFrom).count();
  auto us = [](int64_t ns) { return static_cast<double>(ns) / 1000.0; };
  fmt::print(
      "requests={} errors={} late={} seconds={:.3f} rate={:.1f} p50_us={:.1f} p99_us={:.1f} p999_us={:.1f} "
      "max_us={:.1f} signins={} signin_errors={}\n",
      all.requests, all.errors, all.late, seconds, static_cast<double>(all.requests) / seconds,
      us(all.hist.Quantile(0.50)), us(all.hist.Quantile(0.99)), us(all.hist.Quantile(0.999)), us(all.hist.max()),
      signinsDone, signinErrors);
  return 0;
}
