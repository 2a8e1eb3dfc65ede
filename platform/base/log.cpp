#include "platform/base/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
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

using Clock = std::chrono::steady_clock;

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

  // Queues the pieces of one line together. When the queue is full, the
  // caller waits for room for kShortWait at most, and not at all while
  // standard error is blocked: the line is dropped then, and counted.
  void Put(std::initializer_list<std::string_view> pieces) {
    std::unique_lock lock(mu_);
    if (pending_.size() >= kMaxPending &&
        (blocked(Clock::now()) || !room_.wait_for(lock, kShortWait, [&] { return pending_.size() < kMaxPending; }))) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    for (std::string_view p : pieces) pending_ += p;
    if (idle_) ready_.notify_one();
  }

  // Waits until what is queued is written, for limit at most, and not
  // while standard error is blocked.
  bool Flush(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty() && !writing_) return true;
      const auto now = Clock::now();
      if (now >= deadline || blocked(now)) return false;
      room_.wait_for(lock, std::min<Clock::duration>(deadline - now, kShortWait));
    }
  }

  Clock::duration BlockedFor() {
    std::lock_guard lock(mu_);
    return writing_ ? Clock::now() - write_since_ : Clock::duration::zero();
  }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kMaxPending = 4 << 20;
  static constexpr std::chrono::milliseconds kBatch{2};
  static constexpr std::chrono::milliseconds kShortWait{100};

  StderrQueue() {
    std::thread([this] { run(); }).detach();
  }

  // Whether the write under way has taken longer than kShortWait.
  bool blocked(Clock::time_point now) const { return writing_ && now - write_since_ > kShortWait; }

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
        write_since_ = Clock::now();
        room_.notify_all();
        lock.unlock();
        // A descriptor that fails (its reader went away: EPIPE, with
        // SIGPIPE ignored) costs the lines not written, counted.
        const size_t written = writeSome(out);
        if (written < out.size()) {
          const auto rest = std::string_view(out).substr(written);
          dropped_.fetch_add(static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '\n')),
                             std::memory_order_relaxed);
        }
        out.clear();
        if (out.capacity() > kMaxPending) out.shrink_to_fit();
        lock.lock();
        writing_ = false;
        room_.notify_all();
      }
    }
  }

  // Writes data to standard error until done or an error; gives the bytes
  // written.
  static size_t writeSome(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(2, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

  std::mutex mu_;  // guards everything below but dropped_
  std::condition_variable ready_;  // lines are pending
  std::condition_variable room_;   // the pending lines went to the writer, or were written
  std::string pending_;
  bool idle_ = false;     // the writer waits for lines
  bool writing_ = false;  // the writer writes lines taken from pending_
  Clock::time_point write_since_;  // when that write began
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace

bool FlushStandardError(std::chrono::milliseconds limit) { return StderrQueue::Get().Flush(limit); }

std::chrono::steady_clock::duration StandardErrorBlockedFor() { return StderrQueue::Get().BlockedFor(); }

std::uint64_t DroppedStandardErrorLines() { return StderrQueue::Get().dropped(); }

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
    if (flags_ & kUTC) gmtime_r(&t, &tm);
    else localtime_r(&t, &tm);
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
