#include "platform/base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

// Standard error goes to a file while it lives.
class CapturedStandardError {
 public:
  CapturedStandardError() {
    path_ = std::filesystem::temp_directory_path() / ("log_test." + std::to_string(::getpid()));
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStandardError() {
    Restore();
    std::filesystem::remove(path_);
  }
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

// Lines of threads that log at once come out whole and in the order each
// thread logged them, through loggers with and without a prefix; a line
// logged after another one, on another thread that learnt of it, comes
// after it.
TEST(StandardErrorLog, LinesOfConcurrentThreadsComeWholeAndInOrder) {
  constexpr int kThreads = 4, kLines = 3000, kHops = 300;
  Logger bare;
  Logger prefixed("p: ");
  CapturedStandardError captured;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          // Now and then a long line, which takes many lines' room.
          const std::string pad(i % 97 == 0 ? 20000 : 0, 'x');
          (t % 2 ? prefixed : bare).Printf("thread {} line {} {}", t, i, pad);
        }
      });
    }
    // Two threads hand a turn back and forth; each logs before it hands
    // the turn on.
    std::atomic<int> turn{0};
    auto relay = [&](int parity) {
      for (int hop = parity; hop < kHops; hop += 2) {
        while (turn.load() != hop) std::this_thread::yield();
        bare.Printf("hop {}", hop);
        turn.store(hop + 1);
      }
    };
    threads.emplace_back(relay, 0);
    threads.emplace_back(relay, 1);
    for (auto& th : threads) th.join();
  }
  ASSERT_TRUE(FlushStandardError(std::chrono::seconds(20)));
  captured.Restore();

  std::map<int, int> next_line;  // thread -> the line expected next
  int next_hop = 0;
  for (const std::string& line : captured.Lines()) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "hop") {
      int hop = -1;
      in >> hop;
      ASSERT_EQ(hop, next_hop) << line;
      ++next_hop;
      continue;
    }
    if (word == "p:") in >> word;
    int t = -1, i = -1;
    std::string line_word, pad;
    in >> t >> line_word >> i;
    ASSERT_EQ(word, "thread") << line.substr(0, 80);
    ASSERT_EQ(line_word, "line") << line.substr(0, 80);
    ASSERT_EQ(i, next_line[t]) << line.substr(0, 80);
    ASSERT_TRUE(line.starts_with(t % 2 ? "p: " : "thread")) << line.substr(0, 80);
    in >> pad;
    EXPECT_EQ(pad.size(), i % 97 == 0 ? 20000u : 0u) << line.substr(0, 80);
    ++next_line[t];
  }
  EXPECT_EQ(next_hop, kHops);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next_line[t], kLines) << "thread " << t;
}

}  // namespace
}  // namespace base
