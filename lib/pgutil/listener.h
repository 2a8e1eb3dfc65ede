// A connection that listens for notifications (LISTEN/NOTIFY), for an event
// loop to wait on.
//
// A notification is delivered when the transaction that sent it commits,
// in commit order, to every connection listening on its channel at that
// moment; the same channel and payload sent twice in one transaction
// arrive once. What was sent while no connection listened is not kept: a
// listener that was lost (Read gives an error with ErrUnavailable as its
// cause) may have missed some, and its owner must assume that anything
// changed, then open a new one.
//
// The listener never waits: its owner calls Read, then waits until
// Socket() is readable (an Asio descriptor over a duplicate of it), and
// again. (Read first: what arrived with the answer to the last LISTEN is
// already off the socket.)
//
//   auto l = pgutil::Listener::Open(*db, {"peers"});
//   boost::asio::posix::stream_descriptor sock(io, ::dup((*l)->Socket()));
//   for (;;) {
//     auto got = (*l)->Read();
//     if (!got) break;                                  // lost: start again
//     for (auto& n : *got) ... n.channel, n.payload ...
//     co_await sock.async_wait(boost::asio::posix::descriptor_base::wait_read, boost::asio::use_awaitable);
//   }
//
// A connection whose peer vanished without a word is found out by TCP
// keepalives in time, or sooner by Ping: a listener whose pongs stop
// counting up is to be given up.
//
// Use from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/pgutil/db.h"

namespace pgutil {

struct Notification {
  std::string channel;
  std::string payload;
  int sender = 0;  // the server process of the sending connection
};

class Listener {
 public:
  // Connects as db's connections do and listens on each channel (a name,
  // quoted here).
  static base::Result<std::unique_ptr<Listener>> Open(DB& db, std::span<const std::string> channels);
  static base::Result<std::unique_ptr<Listener>> Open(DB& db, std::initializer_list<std::string> channels) {
    return Open(db, std::span<const std::string>(channels.begin(), channels.size()));
  }
  ~Listener();

  // The connection's socket, to wait on for reading. It stays this
  // listener's: wait on a duplicate (dup) when the waiter closes what it
  // is given.
  int Socket() const;
  // What has arrived, oldest first, without waiting; an error with
  // ErrUnavailable as its cause when the connection is lost.
  base::Result<std::vector<Notification>> Read();
  // Sends a query that does nothing, unless one is still on its way; its
  // answer, when Read takes it in, counts one pong.
  base::Result<void> Ping();
  uint64_t pongs() const { return pongs_; }
  // When the ping of the last pong was sent: the server delivers what is
  // pending before it answers, so every notification of a commit that
  // had returned by then has been read. Nothing before the first pong.
  // (An owner that pings often knows how far behind it can be: a view
  // that trusts what it holds only while this is recent.)
  std::optional<std::chrono::steady_clock::time_point> CaughtUpTo() const { return caughtUp_; }
  // The server process of this connection (for pg_terminate_backend in
  // tests, and for telling one's own notifications from others').
  int backendPid() const;

 private:
  explicit Listener(std::unique_ptr<detail::Conn> conn) : conn_(std::move(conn)) {}

  std::unique_ptr<detail::Conn> conn_;
  bool pinging_ = false;  // a ping is on its way
  std::chrono::steady_clock::time_point pingSent_{};
  std::optional<std::chrono::steady_clock::time_point> caughtUp_;
  uint64_t pongs_ = 0;
};

}  // namespace pgutil
