// The engine behind every connection of a Listener, whatever its protocol
// or transport: the I/O context and its threads, the worker pool, the
// Handler, the options, and the one admission that every request passes.
// server.h describes how the pieces fit; include this file only in the few
// translation units that do socket work.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "platform/http/drain.h"
#include "platform/http/server.h"
#include "platform/http/workers.h"

namespace httpd {

// A connection as the requests on it see it.
struct ConnInfo {
  std::string remote_addr;  // "127.0.0.1:41000", "[::1]:41000"
  bool tls = false;
};

// A new connection from Listener::Serve(AcceptHook): the socket runs on a
// strand of its own and has TCP_NODELAY set.
struct AcceptedSocket {
  boost::asio::ip::tcp::socket socket;
  std::string remote_addr;
};

// "ip:port", IPv6 in brackets, an IPv4-mapped address as plain IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// The I/O context with its threads, the worker pool, the Handler and the
// options that every connection of a Listener shares.
class Engine final : public Dispatcher {
 public:
  Engine(Handler handler, ServerOptions options);
  // Stops the I/O context and waits for the handlers still running.
  ~Engine() override;

  boost::asio::io_context& io() { return io_; }
  const ServerOptions& options() const { return options_; }

  // Dispatch for coroutines and other Asio completion tokens:
  //   co_await engine.AsyncRun(ex, asio::use_awaitable);
  // completes on the token's associated executor (the coroutine's strand).
  template <class Token>
  auto AsyncRun(Exchange& ex, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this, &ex](auto done) {
          Prepare(ex);
          Admit([this, &ex, done = std::move(done)]() mutable {
            pool_.Post([this, &ex, done = std::move(done)]() mutable {
              Run(ex);
              GivePlace();
              // Back to the executor done is bound to, the connection's
              // strand. This thread never runs that strand, so dispatch
              // queues it there: one hand-off each way.
              boost::asio::dispatch(std::move(done));
            });
          });
        },
        token);
  }

  void Dispatch(Exchange& ex, boost::asio::any_completion_handler<void()> done) override {
    AsyncRun(ex, std::move(done));
  }

  // Runs options().io_handler on the calling thread (the connection's):
  // true when it answered or held the request, so that ex.response is the
  // answer or held; false when the request is to go to AsyncRun.
  bool AnswerOnIo(Exchange& ex) override;

  // Runs the I/O context on options().io_threads threads, the calling one
  // among them, until StopIo.
  void RunIo();
  void StopIo() { io_.stop(); }

  // The open connections, for a graceful stop (drain.h).
  Drain& drain() { return drain_; }

  // Admission: every request of every connection, HTTP/1.1 or HTTP/2,
  // plain or TLS, takes one of kMaxWork places from the moment it is ready
  // for its handler until the handler is done; while every place is taken,
  // requests wait in arrival order for one (holding what they read, no
  // thread). Clients that are slow to send or to read take no place.
  static constexpr int kMaxWork = 256;
  bool Busy() const { return work_.load(std::memory_order_relaxed) >= kMaxWork; }

 private:
  using Admitted = std::move_only_function<void()>;
  // Runs go at once when a place is free (taking it), or once one is.
  void Admit(Admitted go);
  void GivePlace();
  static void Prepare(Exchange& ex);
  // Runs the handler and finishes the answer; a throw is logged and marks
  // the exchange as panicked.
  void Run(Exchange& ex) noexcept;

  Handler handler_;
  ServerOptions options_;
  std::atomic<int> work_{0};  // places taken
  std::atomic<bool> stopping_{false};
  std::mutex admit_mu_;  // guards waiting_
  // The connections' hooks go with the I/O context: the register outlives it.
  Drain drain_;
  boost::asio::io_context io_;
  WorkerPool pool_;
  // Requests waiting for a place; they go before the I/O context does.
  std::deque<Admitted> waiting_;
};

}  // namespace httpd
