#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/base/log.h"
#include "platform/http/http1.h"
#include "platform/http/wire.h"

namespace httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The text of an errno value as the server prints it: "address already in use".
std::string errnoText(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  if (!text.empty()) text[0] = LowerASCII(text[0]);
  return text;
}

std::string errorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return errnoText(ec.value());
  return ec.message();
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

namespace {

const base::Error& errServerClosed() {
  static const base::Error err = base::Error::New("http: Server closed");
  return err;
}

// Where to listen: the address and how errors name it.
struct Bindable {
  bool wildcard = false;
  asio::ip::address address;
  std::uint16_t port = 0;
  std::string text;  // ":8080", "127.0.0.1:8080", "[::1]:8080"
};

base::Result<Bindable> resolveListenAddr(std::string_view addr) {
  auto addrError = [&](std::string_view why) {
    return base::Fail(fmt::format("listen tcp: address {}: {}", addr, why));
  };
  std::string_view host, port;
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return addrError("missing ']' in address");
    if (close + 1 == addr.size()) return addrError("missing port in address");
    if (addr[close + 1] != ':') return addrError("missing port in address");
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return addrError("missing port in address");
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addrError("too many colons in address");
    port = addr.substr(colon + 1);
  }

  Bindable b;
  if (!port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long v = port.size() > 5 ? 65536 : std::stoul(std::string(port));
    if (v > 65535) return base::Fail(fmt::format("listen tcp: address {}: invalid port", port));
    b.port = static_cast<std::uint16_t>(v);
  } else if (!port.empty()) {
    std::string name(port);
    servent se{}, *found = nullptr;
    char scratch[1024];
    if (getservbyname_r(name.c_str(), "tcp", &se, scratch, sizeof scratch, &found) != 0 || found == nullptr) {
      return base::Fail(fmt::format("listen tcp: lookup tcp/{}: unknown port", port));
    }
    b.port = ntohs(static_cast<std::uint16_t>(found->s_port));
  }

  if (host.empty()) {
    b.wildcard = true;
    b.text = fmt::format(":{}", b.port);
    return b;
  }
  boost::system::error_code ec;
  b.address = asio::ip::make_address(std::string(host), ec);
  if (ec) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    std::string name(host);
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
      std::string why = (rc == EAI_NONAME || rc == EAI_NODATA || rc == 0) ? "no such host" : gai_strerror(rc);
      if (!why.empty()) why[0] = LowerASCII(why[0]);
      return base::Fail(fmt::format("listen tcp: lookup {}: {}", host, why));
    }
    const addrinfo* pick = res;
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    tcp::endpoint ep;
    std::memcpy(ep.data(), pick->ai_addr, pick->ai_addrlen);
    freeaddrinfo(res);
    b.address = ep.address();
  }
  b.text = EndpointText(tcp::endpoint(b.address, b.port));
  return b;
}

// A listening socket for b, made with plain system calls so that a failure
// names the call that failed.
base::Result<int> bindSocket(const Bindable& b) {
  auto fail = [&](std::string_view op, int err) {
    return base::Fail(fmt::format("listen tcp {}: {}: {}", b.text, op, errnoText(err)));
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = 0;
  if (b.wildcard) {
    family = AF_INET6;
  } else {
    family = b.address.is_v4() ? AF_INET : AF_INET6;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && b.wildcard && errno == EAFNOSUPPORT) {
    family = AF_INET;
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return fail("socket", errno);
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6 && b.wildcard) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);

  tcp::endpoint ep;
  if (b.wildcard) {
    ep = tcp::endpoint(family == AF_INET6 ? tcp::v6() : tcp::v4(), b.port);
  } else {
    ep = tcp::endpoint(b.address, b.port);
  }
  len = static_cast<socklen_t>(ep.size());
  std::memcpy(&ss, ep.data(), len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  return fd;
}

bool transientAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// A plain HTTP/1.1 connection: its socket, what its requests see of it and
// its ticket, for as long as its loop runs.
struct PlainConn {
  PlainConn(Poller& poller, int fd, std::string remote, ConnTicket t, boost::system::error_code& ec)
      : socket(poller, fd, ec), info{std::move(remote), false}, ticket(std::move(t)) {}
  PlainSocket socket;
  const ConnInfo info;
  ConnTicket ticket;
};

// On the socket's own I/O thread: its descriptor goes from Asio's reactor
// to the thread's poller, and its loop starts.
void servePlain(Engine& engine, tcp::socket socket, std::string remote, ConnTicket ticket) {
  boost::system::error_code ec;
  asio::io_context& io = static_cast<asio::io_context&>(socket.get_executor().context());
  const int fd = socket.release(ec);
  if (ec) return;  // the socket closes
  auto* c = new PlainConn(Poller::Of(io), fd, std::move(remote), std::move(ticket), ec);
  if (ec) {
    delete c;
    return;
  }
  StartHttp1(engine, c->socket, c->info, &c->ticket, [](void* p) { delete static_cast<PlainConn*>(p); }, c);
}

// The client's address without its port, as connections are counted by:
// an IPv6 client by its /64, which one subscriber holds as a rule.
std::string addressKey(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) return a.to_string();
  asio::ip::address_v6::bytes_type b = a.to_v6().to_bytes();
  std::fill(b.begin() + 8, b.end(), 0);
  return asio::ip::address_v6(b).to_string() + "/64";
}

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

}  // namespace

struct Listener::Impl {
  Impl(Handler handler, ServerOptions options)
      : engine(std::move(handler), options),
        strand(asio::make_strand(engine.io())),
        acceptor(strand),
        backoff(strand),
        grace(strand) {}

  asio::awaitable<base::Result<void>> AcceptLoop(AcceptHook hook);
  // On the strand: the drain's start, and its end when the last connection
  // has closed or the grace has passed.
  void StartDrain(std::chrono::milliseconds limit);
  void EndDrain();

  Engine engine;
  asio::strand<asio::io_context::executor_type> strand;  // orders the acceptor, the timer and Shutdown
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  asio::steady_timer grace;  // the end of a drain's wait
  std::string addr;
  std::uint16_t port = 0;
  std::atomic<bool> closed{false};
  std::atomic<bool> serving{false};
  // On the strand, and read by Serve once the I/O threads have stopped.
  bool draining = false;
  bool drained = false;
  int unfinished = 0;
};

void Listener::Impl::StartDrain(std::chrono::milliseconds limit) {
  if (draining) return;
  // Set here, not by Drain's caller: the accept loop, on this strand, must
  // not see closed before draining and take the drain for a Shutdown.
  draining = true;
  closed = true;
  boost::system::error_code ec;
  acceptor.close(ec);
  backoff.cancel();
  grace.expires_after(limit);
  grace.async_wait([this](const boost::system::error_code& cancelled) {
    if (!cancelled) EndDrain();
  });
  engine.drain().Begin([this] { asio::post(strand, [this] { EndDrain(); }); });
}

void Listener::Impl::EndDrain() {
  if (drained) return;
  drained = true;
  unfinished = engine.drain().End();
  grace.cancel();
  engine.StopIo();
}

asio::awaitable<base::Result<void>> Listener::Impl::AcceptLoop(AcceptHook hook) {
  using namespace std::chrono_literals;
  const auto use = asio::as_tuple(asio::use_awaitable);
  std::chrono::milliseconds delay{0};
  for (;;) {
    if (closed) co_return base::Fail(errServerClosed());
    // A connection runs on one I/O context, which one thread runs: only its
    // own loop (and what is posted to it) ever touches it, so it needs no
    // strand.
    auto [ec, socket] = co_await acceptor.async_accept(asio::any_io_executor(engine.NextIo().get_executor()), use);
    if (closed) co_return base::Fail(errServerClosed());
    if (ec) {
      std::string what = fmt::format("accept tcp {}: accept4: {}", addr, errorText(ec));
      if (!transientAcceptError(ec)) co_return base::Fail(what);
      // Connections that send nothing, and idle keep-alive ones, may not
      // lock new clients out: the oldest of them make room, and accepting
      // goes on soon.
      if (outOfDescriptors(ec) && engine.MakeRoom(16)) {
        delay = 1ms;
      } else {
        delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
      }
      base::StdLog().Printf("http: Accept error: {}; retrying in {}", what, durationText(delay));
      backoff.expires_after(delay);
      co_await backoff.async_wait(use);
      continue;
    }
    delay = 0ms;
    boost::system::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    tcp::endpoint peer = socket.remote_endpoint(opt_ec);
    if (opt_ec) continue;  // the peer is already gone
    std::optional<ConnTicket> ticket = engine.CountConnection(addressKey(peer));
    if (!ticket) {
      // That address holds all the connections it may: this one goes at
      // once, so that other clients still find room.
      socket.close(opt_ec);
      continue;
    }
    if (!engine.Admit()) {
      // Past the bound of all connections with none to close for room:
      // this one goes at once.
      socket.close(opt_ec);
      continue;
    }
    // Those closed to make room go on their own threads: accepting waits
    // for them (briefly), so that it does not run ahead of them into the
    // descriptors kept in reserve.
    for (int i = 0; i < 100 && engine.evicting() > 0; ++i) {
      backoff.expires_after(std::chrono::microseconds(100));
      co_await backoff.async_wait(use);
    }
    std::string remote = EndpointText(peer);
    if (hook) {
      hook(AcceptedSocket{std::move(socket), std::move(remote), std::move(*ticket)});
      continue;
    }
    // Started on the connection's own thread.
    auto executor = socket.get_executor();
    asio::post(executor, [&engine = engine, socket = std::move(socket), remote = std::move(remote),
                          ticket = std::move(*ticket)]() mutable {
      servePlain(engine, std::move(socket), std::move(remote), std::move(ticket));
    });
  }
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { impl_->engine.StopIo(); }

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view addr, Handler handler,
                                                         ServerOptions options) {
  auto where = resolveListenAddr(addr);
  if (!where) return base::Fail(where.error());
  auto fd = bindSocket(*where);
  if (!fd) return base::Fail(fd.error());

  auto impl = std::make_unique<Impl>(std::move(handler), options);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
  tcp::endpoint local;
  std::memcpy(local.data(), &ss, std::min<size_t>(len, local.capacity()));
  local.resize(len);
  boost::system::error_code ec;
  impl->acceptor.assign(local.protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return base::Fail(fmt::format("listen tcp {}: {}", where->text, errorText(ec)));
  }
  impl->port = local.port();
  impl->addr = EndpointText(local);
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

std::uint16_t Listener::port() const { return impl_->port; }

const std::string& Listener::addr() const { return impl_->addr; }

Engine& Listener::engine() { return impl_->engine; }

Dispatcher& Listener::dispatcher() { return impl_->engine; }

base::Result<void> Listener::Serve() { return Serve(nullptr); }

base::Result<void> Listener::Serve(AcceptHook hook) {
  Impl& m = *impl_;
  if (m.serving.exchange(true)) return base::Fail("http: Listener is already serving");
  base::Result<void> result;
  asio::co_spawn(m.strand, m.AcceptLoop(std::move(hook)), [&](std::exception_ptr e, base::Result<void> r) {
    result = e ? base::Result<void>(base::Fail("http: accept loop failed")) : std::move(r);
                   // A drain stops the I/O itself, once the connections are done.
    if (!m.draining) m.engine.StopIo();
  });
  m.engine.RunIo();
  if (m.drained) return {};
  return result;
}

void Listener::Shutdown() {
  impl_->closed = true;
  asio::post(impl_->strand, [m = impl_.get()] {
    boost::system::error_code ec;
    m->acceptor.close(ec);
    m->backoff.cancel();
  });
}

void Listener::Drain(std::chrono::milliseconds grace) {
  asio::post(impl_->strand, [m = impl_.get(), grace] { m->StartDrain(grace); });
}

int Listener::unfinished() const { return impl_->unfinished; }

base::Result<void> ListenAndServe(const Server& srv, StopRequest* stop) {
  auto listener = Listener::Listen(srv.addr, srv.handler);
  if (!listener) return base::Fail(listener.error());
  if (stop) return stop->Serve(**listener);
  return (*listener)->Serve();
}

}  // namespace httpd
