// Line loggers.
//
// A Logger writes whole lines: each call formats one message, adds a line
// feed when the message has none, and hands the line to its output in one
// piece under a mutex, so lines of concurrent callers never interleave.
// The default output is standard error, through one queue for the whole
// process: a thread of its own writes what the queue holds within 2 ms,
// many lines in one write(2) when they come quickly, so that a caller
// never waits for the descriptor and lines of all loggers keep their
// order. Standard error never stops the caller: when the writer falls 4 MiB
// behind, a caller waits for room 100 ms at most, and not at all while the
// write under way has taken longer than that (a pipe that nobody reads);
// the line is dropped then and counted (DroppedStandardErrorLines). Lines
// that a failing descriptor refuses (a reader that went away: the process
// should ignore SIGPIPE) are dropped and counted too. The queue is written
// out when the process exits through exit(3) or returns from main, and by
// FlushStandardError, each of which gives up on a blocked standard error.
//
//   base::StdLog().SetFlags(0);
//   base::StdLog().Printf("Failed to get session: {}", err.text());
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace base {

class Logger {
 public:
  // Flags choose what is printed before each message.
  enum Flags : int { kDate = 1, kTime = 2, kMicroseconds = 4, kUTC = 32, kStdFlags = kDate | kTime };

  using Output = std::function<void(std::string_view line)>;

  explicit Logger(std::string prefix = {}, int flags = 0);

  void SetFlags(int flags);
  int flags() const;
  void SetPrefix(std::string prefix);
  // Sends lines to out instead of standard error; an empty out restores it.
  void SetOutput(Output out);

  // Writes message as one line.
  void Print(std::string_view message);

  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  std::string prefix_;
  int flags_;
  Output out_;
};

// The standard log: standard error, no prefix, date and time until Main sets
// its flags to none.
Logger& StdLog();

// Waits until every line queued for standard error so far is written, or
// limit has passed; false then.
bool FlushStandardError(std::chrono::milliseconds limit = std::chrono::seconds(2));

// How long the write to standard error under way has taken: zero when none
// is under way. A few seconds mean that standard error takes nothing.
std::chrono::steady_clock::duration StandardErrorBlockedFor();

// The lines that standard error did not take (see above), since the start.
std::uint64_t DroppedStandardErrorLines();

// Writes to file descriptor fd until every byte is written or an error occurs.
bool WriteAll(int fd, std::string_view data);

}  // namespace base
