// Start-up time of a server: spawns the command RUNS times, and each time
// measures from the spawn to the first TCP connection that 127.0.0.1:PORT
// accepts (polled every 200 microseconds), and to the first answer to
// "GET PATH" on that connection; then kills the process and waits for it.
//
//   bench_startup --port 18080 --runs 9 [--path /] -- build/bench/cmd/hub/hub -root-dir R -listen 127.0.0.1:18080
//
// Prints "connect_ms_median=... connect_ms_min=... connect_ms_max=...
// answer_ms_median=... runs=N". The command's standard output and error go
// to /dev/null.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Times a server's cold start as a client sees it. The main function builds one request and one
// set of output redirections, then goes through the runs strictly one after another: spawn, retry
// the connection until it succeeds, send, receive, kill, reap. Each run adds one entry to each of
// two lists, both counted from the moment before the spawn, and the summary is computed from these
// at the end. The result line appears only if every run got an answer.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "bench_startup: {}\n", what);
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// 1, 2, 4, 9 gives 3. The list must not be empty, which the check for at least one run ensures.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// With WNOHANG, waitpid gives 0 while the child still runs. A child that has exited is reaped
// here, so its pid must not be waited for again; the caller ends the program in that case.
bool alive(pid_t pid) {
  int status;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, runs = 9;
  std::string path = "/";
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) die(fmt::format("{} needs a value", a));
    if (a == "--port") port = std::stoi(argv[++i]);
    else if (a == "--runs") runs = std::stoi(argv[++i]);
    else if (a == "--path") path = argv[++i];
    else die(fmt::format("unknown option {}", a));
  }
  if (port <= 0 || i >= argc || runs < 1) die("usage: bench_startup --port P [--runs N] [--path P] -- COMMAND...");
  // The argument array ends with a null pointer, so its tail serves directly as the child's
  // argument list.
  char** command = argv + i;

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path,
                                          port);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);

  std::vector<double> connects, answers;
  for (int run = 0; run < runs; ++run) {
    pid_t pid;
    const auto start = Clock::now();
    if (int err = ::posix_spawn(&pid, command[0], &files, nullptr, command, environ); err != 0)
      die(fmt::format("spawn {}: {}", command[0], std::strerror(err)));
    int fd = -1;
    for (;;) {
      // Each try takes a new socket, since one whose connect failed cannot be portably reused.
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
      ::close(fd);
      if (!alive(pid)) die(fmt::format("{} exited before it accepted a connection", command[0]));
      if (Clock::now() - start > std::chrono::seconds(30)) die("no connection within 30 s");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto connected = Clock::now();
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    // One receive is enough: the figure is the time to the first bytes, not to the whole answer.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    const auto answered = Clock::now();
    ::close(fd);
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    // Checked only after the kill and wait, so that this exit leaves no server running.
    if (n <= 0) die("the connection closed without an answer");
    connects.push_back(ms(connected - start));
    answers.push_back(ms(answered - start));
  }
  posix_spawn_file_actions_destroy(&files);
  fmt::print("connect_ms_median={:.2f} connect_ms_min={:.2f} connect_ms_max={:.2f} answer_ms_median={:.2f} runs={}\n",
             median(connects), *std::min_element(connects.begin(), connects.end()),
             *std::max_element(connects.begin(), connects.end()), median(answers), runs);
  return 0;
}
