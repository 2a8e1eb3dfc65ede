// Plain TCP sockets whose readiness the server tracks itself, edge by
// edge, the way an edge-triggered server does: PlainSocket, and the Poller
// of each I/O context that tells its sockets when they may read or write.
//
// Asio's reactor reads a socket again at once after every read that did
// not end the stream (it learns that a socket has nothing more only from a
// read that says so): for a keep-alive connection that is one more recv(2),
// which finds nothing, after every request. A PlainSocket knows that it has
// nothing more when a read came back short, and then waits for the next
// edge, which costs no system call of its own: the Poller's epoll instance
// takes the edges of all its sockets and waits, as one descriptor, in the
// I/O context's reactor; one epoll_wait gives the edges of many sockets.
//
// Only the I/O context's thread touches a Poller and its sockets. Include
// this file only where Asio is needed.
#pragma once

#include <sys/epoll.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/socket_base.hpp>

#include <array>
#include <coroutine>
#include <cstddef>
#include <memory>

namespace httpd {

class PlainSocket;

// The edges of one I/O context's plain sockets. Get it with Of(io).
class Poller final : public boost::asio::execution_context::service {
 public:
  using key_type = Poller;
  static boost::asio::execution_context::id id;

  explicit Poller(boost::asio::io_context& io);
  ~Poller() override;

  static Poller& Of(boost::asio::io_context& io) { return boost::asio::use_service<Poller>(io); }

  boost::asio::io_context& io() { return io_; }

 private:
  friend class PlainSocket;

  // Takes the socket's edges from now on; an error when epoll will not.
  boost::system::error_code Add(PlainSocket* s, int fd);
  // The socket's descriptor is about to close: no edge taken already
  // reaches it.
  void Forget(PlainSocket* s);

  void shutdown() override;
  void Arm();
  // Takes the edges there are and gives them to their sockets.
  void Deliver();

  static constexpr int kBatch = 128;

  boost::asio::io_context& io_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> epoll_;  // in the reactor
  std::array<epoll_event, kBatch> events_{};
  int delivering_ = -1;  // the index of the edge being delivered, while a batch is
  int batch_ = 0;        // the edges in events_, while a batch is delivered
  bool armed_ = false;
  bool down_ = false;  // the I/O context shuts down
  // Every open socket, so that a shutdown ends the waits still pending.
  PlainSocket* head_ = nullptr;
};

// A connected TCP socket in a Poller, non-blocking. Reads and writes are
// tried at once; a wait (Wait) is for an edge, and ends at once when the
// socket may read (or write) already. Closing or cancelling ends a wait
// with operation_aborted, posted to the I/O context; a wait still pending
// when the I/O context goes destroys the coroutine that waits.
//
//   PlainSocket s(Poller::Of(io), fd, ec);
//   if (!s.readable()) co_await <s.Wait(PlainSocket::kRead, ...)>;
//   std::size_t n = s.read_some(buf, ec);  // would_block: wait again
class PlainSocket {
 public:
  using executor_type = boost::asio::io_context::executor_type;
  enum Direction { kRead, kWrite };
  // Who waits: the outcome goes to *ec, then h resumes.
  struct Waiter {
    boost::system::error_code* ec = nullptr;
    std::coroutine_handle<> h;
  };

  // Takes fd (a connected stream socket), which it makes non-blocking and
  // closes in the end; ec says why the poller did not take it.
  PlainSocket(Poller& poller, int fd, boost::system::error_code& ec);
  ~PlainSocket();
  PlainSocket(const PlainSocket&) = delete;
  PlainSocket& operator=(const PlainSocket&) = delete;

  executor_type get_executor() const { return poller_.io().get_executor(); }
  bool is_open() const { return fd_ >= 0; }
  int native_handle() const { return fd_; }

  // Whether a read may find something: no short read since the last edge.
  bool readable() const { return readable_; }

  // What the socket holds, up to the buffer's size: eof at the end of the
  // stream, would_block when it holds nothing now.
  std::size_t read_some(boost::asio::mutable_buffer buf, boost::system::error_code& ec);
  // What fits of bufs now: would_block when nothing does.
  template <class Buffers>
  std::size_t write_some(const Buffers& bufs, boost::system::error_code& ec) {
    std::array<boost::asio::const_buffer, 4> parts;
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs) && n < 4;
         ++it) {
      if (it->size() > 0) parts[n++] = *it;
    }
    return Send(parts.data(), n, ec);
  }

  // Resumes w once the socket may read (kRead) or write (kWrite), or the
  // wait is cancelled. One wait at a time.
  void Wait(Direction d, Waiter w);
  // Ends the pending wait with operation_aborted.
  void cancel(boost::system::error_code& ec);
  void shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& ec);
  // Closes the descriptor, ending the pending wait.
  void close(boost::system::error_code& ec);

 private:
  friend class Poller;

  std::size_t Send(const boost::asio::const_buffer* parts, std::size_t n, boost::system::error_code& ec);
  // The edges epoll gave for the socket.
  void OnEdge(std::uint32_t events);
  // Ends the pending wait with ec, posted.
  void Abort(boost::system::error_code ec);

  Poller& poller_;
  int fd_ = -1;
  // A new socket waits for its first edge, which epoll gives at once when
  // bytes have come already: a client that sends nothing costs no buffer.
  bool readable_ = false;
  bool writable_ = true;
  bool ended_ = false;  // the peer ended its stream, or the socket failed: reads no longer wait
  Direction waiting_for_ = kRead;
  Waiter waiter_;
  bool listed_ = false;  // in the poller's list of sockets
  PlainSocket* prev_ = nullptr;
  PlainSocket* next_ = nullptr;
};

}  // namespace httpd
