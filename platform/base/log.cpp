#include "platform/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace base {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Logger::Logger(std::string prefix, int flags) : prefix_(std::move(prefix)), flags_(flags) {}

void Logger::SetFlags(int flags) {
  std::lock_guard lock(mu_);
  flags_ = flags;
}

int Logger::flags() const {
  std::lock_guard lock(mu_);
  return flags_;
}

void Logger::SetPrefix(std::string prefix) {
  std::lock_guard lock(mu_);
  prefix_ = std::move(prefix);
}

void Logger::SetOutput(Output out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void Logger::Print(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 64);
  std::lock_guard lock(mu_);
  line += prefix_;
  if (flags_ & (kDate | kTime | kMicroseconds)) {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    if (flags_ & kUTC) gmtime_r(&t, &tm); else localtime_r(&t, &tm);
    if (flags_ & kDate) line += fmt::format("{:04}/{:02}/{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    if (flags_ & (kTime | kMicroseconds)) {
      line += fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
      if (flags_ & kMicroseconds) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
        line += fmt::format(".{:06}", us);
      }
      line += ' ';
    }
  }
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  if (out_) {
    out_(line);
  } else {
    WriteAll(2, line);
  }
}

Logger& StdLog() {
  static Logger log("", Logger::kStdFlags);
  return log;
}

}  // namespace base
