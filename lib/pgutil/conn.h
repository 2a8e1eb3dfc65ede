// One PostgreSQL connection with its prepared statements, and the recipe
// every connection of a handle is made from. Used by the handle,
// transactions, locks and listeners of this library only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/pgutil/tx.h"

struct pg_conn;

namespace pgutil::detail {

using Clock = std::chrono::steady_clock;

// How long the client waits for an answer beyond the statement timeout,
// which the server enforces: a server that lets this pass too is not
// answering at all.
inline constexpr std::chrono::milliseconds kGrace{2000};

// The parameters handed to libpq for every new connection: the caller's,
// with this library's defaults for those the caller left out.
struct Recipe {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
  std::chrono::milliseconds statement_timeout{0};
};

class Conn {
 public:
  // Connects (blocking, within the connect timeout for each host) and puts
  // the connection in non-blocking mode. Errors have ErrUnavailable as
  // their cause.
  static base::Result<std::unique_ptr<Conn>> Open(const Recipe& recipe);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement with typed binary arguments and binary results,
  // prepared on first use. The answer must come within wait.
  base::Result<Result> Run(std::string_view sql, Args args, std::chrono::milliseconds wait);
  // Sends sql as a simple query (it may hold several statements); the
  // result of the last one, or the first error.
  base::Result<Result> Simple(std::string_view sql, std::chrono::milliseconds wait);

  // Sends what is buffered and reads what has arrived, without waiting;
  // the error of a connection that turned out lost.
  base::Result<void> Poll();
  // Whether the connection may go back to a pool: not lost, not timed out,
  // and outside any transaction. An idle connection whose server has gone
  // away (a closed socket reads as ready) is found out here, without a
  // round trip.
  bool Reusable();
  // Whether a statement failed for want of the connection (it is lost or
  // timed out); the connection is then of no further use.
  bool broken() const { return broken_; }

  pg_conn* handle() const { return conn_; }
  int socket() const;
  // The process of the server that serves this connection.
  int backendPid() const;

  // Waits until the socket is ready for events (POLLIN, POLLOUT) or the
  // deadline passes (an error with ErrUnavailable as its cause). The first
  // moments of a wait are spent without ceremony; a longer one is a
  // base::BlockingScope.
  base::Result<short> Wait(short events, Clock::time_point deadline);
  // The error for a connection found lost, which marks it broken.
  base::Error Lost();

 private:
  explicit Conn(pg_conn* conn) : conn_(conn) {}

  // The error of a statement on a connection already broken.
  base::Error gone() const;
  base::Result<void> flush(Clock::time_point deadline);
  base::Result<Result> collect(Clock::time_point deadline);
  // The prepared statement for sql with arguments of these kinds: its name,
  // or empty when the cache is full (then it runs unnamed).
  // kinds has a letter for each argument, types their type OIDs.
  base::Result<std::string> prepare(std::string_view sql, const std::string& kinds, const unsigned* types,
                                    Clock::time_point deadline);

  static constexpr size_t kMaxPrepared = 256;

  pg_conn* conn_;
  bool broken_ = false;
  std::unordered_map<std::string, std::string> prepared_;  // by kinds + "\n" + sql: name
};

// libpq's messages, which span lines ("...failed: Connection refused\n\tIs
// the server running..."), on one line.
std::string OneLine(const char* msg);

// A deadline wait from now.
inline Clock::time_point DeadlineIn(std::chrono::milliseconds wait) { return Clock::now() + wait; }

}  // namespace pgutil::detail
