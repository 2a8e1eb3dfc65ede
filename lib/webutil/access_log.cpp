#include "lib/webutil/access_log.h"

#include <fmt/format.h>

#include <iterator>
#include <utility>

namespace webutil {

base::Logger accessLog("", 0);

void ResponseWriterWrapper::WriteHeader(int status) {
  httpStatus = status;
  w_.WriteHeader(status);
}

base::Result<size_t> ResponseWriterWrapper::Write(std::string_view data) {
  if (httpStatus == 0) httpStatus = 200;
  responseSize += static_cast<int64_t>(data.size());
  return w_.Write(data);
}

base::Result<size_t> ResponseWriterWrapper::WriteString(std::string data) {
  if (httpStatus == 0) httpStatus = 200;
  responseSize += static_cast<int64_t>(data.size());
  return w_.WriteString(std::move(data));
}

base::Result<size_t> ResponseWriterWrapper::WriteShared(std::shared_ptr<const std::string> body) {
  if (httpStatus == 0) httpStatus = 200;
  responseSize += static_cast<int64_t>(body->size());
  return w_.WriteShared(std::move(body));
}

base::Result<size_t> ResponseWriterWrapper::WriteStatic(std::string_view body) {
  if (httpStatus == 0) httpStatus = 200;
  responseSize += static_cast<int64_t>(body.size());
  return w_.WriteStatic(body);
}

namespace {

// Text from the request as it goes into the log line, with control
// characters written as \xNN so that no client can start a line of its own.
void appendLogText(fmt::memory_buffer& out, std::string_view s) {
  size_t clean = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u == 0x7F) {
      out.append(s.substr(clean, i - clean));
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", u);
      clean = i + 1;
    }
  }
  out.append(s.substr(clean));
}

// Prepends the digits of v to buf (ending at w); gives the new start.
size_t putInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Prepends the fraction v / 10^prec to buf as ".ddd" without trailing zeros
// (nothing when it is zero); gives the new start and v / 10^prec.
std::pair<size_t, uint64_t> putFrac(char* buf, size_t w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  constexpr uint64_t kMicro = 1'000, kMilli = 1'000'000, kSecond = 1'000'000'000;
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool negative = n < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);

  if (u < kSecond) {
    // Below a second: one unit for the whole value.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      buf[--w] = '\xB5';  // the micro sign U+00B5 in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = putFrac(buf, w, u, prec);
    w = putInt(buf, w, u);
  } else {
    buf[--w] = 's';
    std::tie(w, u) = putFrac(buf, w, u, 9);
    w = putInt(buf, w, u % 60);  // whole seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = putInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = putInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

void logLine(std::string_view remote, std::string_view method, std::string_view path, std::string_view proto,
             int status, int64_t size, std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Appended piece by piece: a format string would be parsed again for
  // every line.
  fmt::memory_buffer line;
  const auto put = [&](std::string_view s) { line.append(s); };
  put(remote);
  put(" \"");
  appendLogText(line, method);
  put(" ");
  appendLogText(line, path);
  put(" ");
  put(proto);
  put("\" ");
  const fmt::format_int status_text(status);
  put(std::string_view(status_text.data(), status_text.size()));
  put(" ");
  const fmt::format_int size_text(size);
  put(std::string_view(size_text.data(), size_text.size()));
  put(" ");
  put(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
  accessLog.Print(std::string_view(line.data(), line.size()));
}

}  // namespace

std::shared_ptr<httpd::HeldRequest> ResponseWriterWrapper::Hold() {
  auto h = w_.Hold();
  if (h) held = true;
  return h;
}

void LogAccess(httpd::Request& r, httpd::ResponseWriter& w, const std::function<void(httpd::ResponseWriter&)>& fn) {
  auto start = std::chrono::steady_clock::now();
  ResponseWriterWrapper ww(w);
  fn(ww);
  if (ww.held) return;
  logLine(r.remote_addr, r.method, r.path, r.proto, ww.httpStatus, ww.responseSize, start);
}

httpd::Handler WithLogging(httpd::Handler inner) {
  return [inner = std::move(inner)](httpd::ResponseWriter& w, httpd::Request& r) {
    LogAccess(r, w, [&](httpd::ResponseWriter& ww) { inner(ww, r); });
  };
}

std::function<void(int status, int64_t size)> AccessLogger(const httpd::Request& r) {
  return [remote = r.remote_addr, method = r.method, path = r.path, proto = r.proto,
          start = std::chrono::steady_clock::now()](int status, int64_t size) {
    logLine(remote, method, path, proto, status, size, start);
  };
}

}  // namespace webutil
