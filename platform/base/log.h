// Line loggers.
//
// A Logger writes whole lines: each call formats one message, adds a line
// feed when the message has none, and hands the line to its output in one
// piece under a mutex, so lines of concurrent callers never interleave.
// The default output is standard error, written with one write(2) per line.
//
//   base::StdLog().SetFlags(0);
//   base::StdLog().Printf("Failed to get session: {}", err.text());
#pragma once

#include <fmt/format.h>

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

// Writes to file descriptor fd until every byte is written or an error occurs.
bool WriteAll(int fd, std::string_view data);

}  // namespace base
