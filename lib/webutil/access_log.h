// The access log: one line per answered request on standard error.
//
//   mux.Handle("GET /sign-in/", webutil::WithLogging(gate));
//   // 127.0.0.1:41000 "GET /sign-in/ HTTP/1.1" 200 1433 1.204ms
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/log.h"
#include "platform/http/http.h"

namespace webutil {

// The access logger: standard error, no prefix, no flags. It is its own
// logger, apart from the standard log.
extern base::Logger accessLog;

// A response writer that passes everything on to the one it wraps and notes
// the last status written and the number of body bytes handed to Write.
class ResponseWriterWrapper final : public httpd::ResponseWriter {
 public:
  explicit ResponseWriterWrapper(httpd::ResponseWriter& w) : w_(w) {}

  // The wrapped writer's own header map.
  httpd::HeaderMap& Header() override { return w_.Header(); }
  // Notes status, replacing any earlier one, and passes it on.
  void WriteHeader(int status) override;
  // Notes 200 if no status was written yet and counts data before passing
  // it on, so bytes count even when the write fails.
  base::Result<size_t> Write(std::string_view data) override;
  // The same for a body in a string, passed on whole.
  base::Result<size_t> WriteString(std::string data) override;
  // The same for a shared body, passed on as it is.
  base::Result<size_t> WriteShared(std::shared_ptr<const std::string> body) override;
  base::Result<size_t> WriteStatic(std::string_view body) override;
  // Passes the hold on and notes it: a held request is logged when it is
  // answered (AccessLogger), not when its handler returns.
  std::shared_ptr<httpd::HeldRequest> Hold() override;

  int httpStatus = 0;
  int64_t responseSize = 0;
  bool held = false;

 private:
  httpd::ResponseWriter& w_;
};

// Wraps inner so that every request it answers is logged through accessLog as
//   <remote address> "<method> <path> <proto>" <status> <size> <elapsed>
// with the decoded path without its query. Nothing is logged when inner
// throws; the exception goes on to the server.
httpd::Handler WithLogging(httpd::Handler inner);

// Runs fn(w) as WithLogging runs a handler, with the same log line, unless
// fn holds the request.
void LogAccess(httpd::Request& r, httpd::ResponseWriter& w, const std::function<void(httpd::ResponseWriter&)>& fn);

// The log line of a held request, for whoever answers it later: called with
// the status and body size, it logs them with the time since this call.
std::function<void(int status, int64_t size)> AccessLogger(const httpd::Request& r);

// A duration as text: "0s", "999ns", "1.5µs", "1.000001ms", "2.5s", "1m2.5s",
// "1h0m0.25s"; negative durations start with "-". Fractions have no
// trailing zeros.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace webutil
