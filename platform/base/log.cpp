#include "platform/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <thread>

namespace base {

namespace {

// The lines on their way to standard error, and the thread that writes them.
class StderrQueue {
 public:
  static StderrQueue& Get() {
    // Never destroyed: lines may come from threads that outlive main, and
    // the exit handler writes out what is left.
    static StderrQueue* q = [] {
      auto* made = new StderrQueue;
      std::atexit([] { (void)Get().Flush(std::chrono::seconds(2)); });
      return made;
    }();
    return *q;
  }

  // Queues the pieces of one line together.
  void Put(std::initializer_list<std::string_view> pieces) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return pending_.size() < kMaxPending; });
    for (std::string_view p : pieces) pending_ += p;
    if (idle_) ready_.notify_one();
  }

  bool Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return room_.wait_for(lock, limit, [&] { return pending_.empty() && !writing_; });
  }

 private:
  static constexpr size_t kMaxPending = 4 << 20;
  static constexpr std::chrono::milliseconds kBatch{2};

  StderrQueue() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::string out;
    std::unique_lock lock(mu_);
    for (;;) {
      idle_ = true;
      ready_.wait(lock, [&] { return !pending_.empty(); });
      idle_ = false;
      // While lines keep coming, they are written every kBatch, so that the
      // callers never wake this thread and one write takes many lines.
      while (!pending_.empty()) {
        lock.unlock();
        std::this_thread::sleep_for(kBatch);
        lock.lock();
        out.swap(pending_);
        writing_ = true;
        room_.notify_all();
        lock.unlock();
        WriteAll(2, out);
        out.clear();
        if (out.capacity() > kMaxPending) out.shrink_to_fit();
        lock.lock();
        writing_ = false;
        room_.notify_all();
      }
    }
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable ready_;  // lines are pending
  std::condition_variable room_;   // the pending lines went to the writer, or were written
  std::string pending_;
  bool idle_ = false;     // the writer waits for lines
  bool writing_ = false;  // the writer writes lines taken from pending_
};

}  // namespace

bool FlushStandardError(std::chrono::milliseconds limit) { return StderrQueue::Get().Flush(limit); }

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
  fmt::memory_buffer head;
  std::lock_guard lock(mu_);
  head.append(prefix_);
  if (flags_ & (kDate | kTime | kMicroseconds)) {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    if (flags_ & kUTC) gmtime_r(&t, &tm); else localtime_r(&t, &tm);
    auto out = std::back_inserter(head);
    if (flags_ & kDate) fmt::format_to(out, "{:04}/{:02}/{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    if (flags_ & (kTime | kMicroseconds)) {
      fmt::format_to(out, "{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
      if (flags_ & kMicroseconds) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
        fmt::format_to(out, ".{:06}", us);
      }
      head.push_back(' ');
    }
  }
  std::string_view end = message.empty() || message.back() != '\n' ? "\n" : "";
  if (out_) {
    std::string line;
    line.reserve(head.size() + message.size() + end.size());
    line.append(head.data(), head.size()).append(message).append(end);
    out_(line);
  } else {
    StderrQueue::Get().Put({std::string_view(head.data(), head.size()), message, end});
  }
}

Logger& StdLog() {
  static Logger log("", Logger::kStdFlags);
  return log;
}

}  // namespace base
