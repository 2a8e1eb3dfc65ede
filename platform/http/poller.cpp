#include "platform/http/poller.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <utility>

namespace httpd {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

error_code lastError() { return error_code(errno, boost::system::system_category()); }

// A wait that ends without an edge (closed, cancelled, or ready already),
// on its way to the I/O context: the coroutine resumes there, or is
// destroyed when the I/O context goes first.
class Resumption {
 public:
  Resumption(PlainSocket::Waiter w, error_code ec) : w_(w), ec_(ec) {}
  Resumption(Resumption&& o) noexcept : w_(std::exchange(o.w_, {})), ec_(o.ec_) {}
  Resumption(const Resumption&) = delete;
  ~Resumption() {
    if (w_.h) w_.h.destroy();
  }
  void operator()() {
    *w_.ec = ec_;
    std::exchange(w_, {}).h.resume();
  }

 private:
  PlainSocket::Waiter w_;
  error_code ec_;
};

}  // namespace

// ---- Poller ----

asio::execution_context::id Poller::id;

Poller::Poller(asio::io_context& io) : service(io), io_(io) {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return;  // Add fails then, and says why
  epoll_ = std::make_unique<asio::posix::stream_descriptor>(io, fd);
}

Poller::~Poller() = default;

error_code Poller::Add(PlainSocket* s, int fd) {
  if (!epoll_ || down_) return asio::error::operation_not_supported;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = s;
  if (::epoll_ctl(epoll_->native_handle(), EPOLL_CTL_ADD, fd, &ev) != 0) return lastError();
  s->listed_ = true;
  s->next_ = head_;
  if (head_) head_->prev_ = s;
  head_ = s;
  if (!armed_) Arm();
  return {};
}

void Poller::Forget(PlainSocket* s) {
  if (!s->listed_) return;
  s->listed_ = false;
  (s->prev_ ? s->prev_->next_ : head_) = s->next_;
  if (s->next_) s->next_->prev_ = s->prev_;
  s->prev_ = s->next_ = nullptr;
  // Edges of this batch not yet delivered may name it: they go.
  for (int i = delivering_ + 1; i < batch_; ++i) {
    if (events_[i].data.ptr == s) events_[i].data.ptr = nullptr;
  }
}

void Poller::Arm() {
  armed_ = true;
  // The epoll descriptor is readable while it has edges to give.
  epoll_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const error_code& ec) {
    if (ec || down_) {
      armed_ = false;
      return;
    }
    Deliver();
    Arm();
  });
}

void Poller::Deliver() {
  for (;;) {
    int n = ::epoll_wait(epoll_->native_handle(), events_.data(), kBatch, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    batch_ = n;
    for (delivering_ = 0; delivering_ < n; ++delivering_) {
      // A socket may close while an earlier one runs: Forget took it out.
      if (auto* s = static_cast<PlainSocket*>(events_[delivering_].data.ptr)) s->OnEdge(events_[delivering_].events);
    }
    delivering_ = -1;
    batch_ = 0;
    if (n < kBatch) return;
  }
}

void Poller::shutdown() {
  down_ = true;
  // The waits still pending end with their coroutines, which close their
  // sockets (taking them out of the list) as they go.
  while (PlainSocket* s = head_) {
    Forget(s);
    if (PlainSocket::Waiter w = std::exchange(s->waiter_, {}); w.h) w.h.destroy();
  }
  epoll_.reset();
}

// ---- PlainSocket ----

PlainSocket::PlainSocket(Poller& poller, int fd, error_code& ec) : poller_(poller), fd_(fd) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0)) {
    ec = lastError();
  } else {
    ec = poller_.Add(this, fd_);
  }
  if (ec) {
    ::close(fd_);
    fd_ = -1;
  }
}

PlainSocket::~PlainSocket() {
  error_code ec;
  close(ec);
}

std::size_t PlainSocket::read_some(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  if (fd_ < 0) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  if (buf.size() == 0) return 0;
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) {
      // Short: the socket holds nothing more until the next edge.
      if (static_cast<std::size_t>(n) < buf.size() && !ended_) readable_ = false;
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readable_ = false;
      ec = asio::error::would_block;
      return 0;
    }
    ec = lastError();
    return 0;
  }
}

std::size_t PlainSocket::Send(const asio::const_buffer* parts, std::size_t n, error_code& ec) {
  ec = {};
  if (fd_ < 0) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  std::array<iovec, 4> iov{};
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    iov[i].iov_base = const_cast<void*>(parts[i].data());
    iov[i].iov_len = parts[i].size();
    total += parts[i].size();
  }
  if (total == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = n;
  for (;;) {
    ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (sent >= 0) {
      // Short: the socket's buffer is full until the next edge.
      if (static_cast<std::size_t>(sent) < total) writable_ = false;
      return static_cast<std::size_t>(sent);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      writable_ = false;
      ec = asio::error::would_block;
      return 0;
    }
    ec = lastError();
    return 0;
  }
}

void PlainSocket::OnEdge(std::uint32_t events) {
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ended_ = true;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
  if (!waiter_.h || !(waiting_for_ == kRead ? readable_ : writable_)) return;
  Waiter w = std::exchange(waiter_, {});
  *w.ec = {};
  w.h.resume();  // may destroy this socket
}

void PlainSocket::Wait(Direction d, Waiter w) {
  if (fd_ < 0) {
    asio::post(poller_.io(), Resumption(w, asio::error::bad_descriptor));
    return;
  }
  if (d == kRead ? readable_ : writable_) {
    // Ready already: resumed from the I/O context, not from inside the wait.
    asio::post(poller_.io(), Resumption(w, error_code()));
    return;
  }
  waiting_for_ = d;
  waiter_ = w;
}

void PlainSocket::Abort(error_code ec) {
  if (!waiter_.h) return;
  asio::post(poller_.io(), Resumption(std::exchange(waiter_, {}), ec));
}

void PlainSocket::cancel(error_code& ec) {
  ec = {};
  Abort(asio::error::operation_aborted);
}

void PlainSocket::shutdown(asio::socket_base::shutdown_type what, error_code& ec) {
  ec = {};
  if (fd_ < 0) {
    ec = asio::error::bad_descriptor;
    return;
  }
  if (::shutdown(fd_, static_cast<int>(what)) != 0) ec = lastError();
}

void PlainSocket::close(error_code& ec) {
  ec = {};
  if (fd_ < 0) return;
  poller_.Forget(this);
  ::close(fd_);  // which takes it out of the epoll instance
  fd_ = -1;
  Abort(asio::error::operation_aborted);
}

}  // namespace httpd
