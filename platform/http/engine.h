// The engine behind every connection of a Listener, whatever its protocol
// or transport: the I/O context and its threads, the worker pool, the
// Handler, the options, and the one admission that every request passes.
// server.h describes how the pieces fit; include this file only in the few
// translation units that do socket work.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/drain.h"
#include "platform/http/server.h"
#include "platform/http/workers.h"

namespace httpd {

// A connection as the requests on it see it.
struct ConnInfo {
  std::string remote_addr;  // "127.0.0.1:41000", "[::1]:41000"
  bool tls = false;
};

class Engine;

// One open connection counted against its client's address (see
// ServerOptions::max_conns_per_addr); the count goes down when it goes.
class ConnTicket {
 public:
  ConnTicket() = default;
  ConnTicket(Engine* engine, std::string address) : engine_(engine), address_(std::move(address)) {}
  ConnTicket(ConnTicket&& o) noexcept : engine_(std::exchange(o.engine_, nullptr)), address_(std::move(o.address_)) {}
  ConnTicket& operator=(ConnTicket&& o) noexcept {
    std::swap(engine_, o.engine_);
    std::swap(address_, o.address_);
    return *this;
  }
  ~ConnTicket();

 private:
  Engine* engine_ = nullptr;
  std::string address_;
};

// A new connection from Listener::Serve(AcceptHook): the socket runs on a
// strand of its own and has TCP_NODELAY set; the hook keeps the ticket for
// as long as the connection is open.
struct AcceptedSocket {
  boost::asio::ip::tcp::socket socket;
  std::string remote_addr;
  ConnTicket ticket;
};

// The plain connections that wait idle for their client's next request,
// oldest first, so that the oldest can be closed when descriptors run out.
// One that went idle a moment ago is kept: its client is likely to send
// again, and closing it would only move it to the back of the queue.
class IdleConns {
 public:
  // What closes one idle connection: called on the acceptor's strand, it
  // posts the close to the connection's own strand.
  using Close = std::function<void()>;
  struct Entry;
  using Handle = std::shared_ptr<Entry>;

  Handle Add(Close close);
  // The connection is no longer idle (nothing once it was closed).
  void Remove(const Handle& h);
  // Forgets every connection: the closes hold their strands, which may not
  // outlive the I/O context.
  void Clear();
  // Closes the oldest idle connection if it has waited min_idle or more;
  // false when there is none.
  bool CloseOldest(std::chrono::milliseconds min_idle = std::chrono::seconds(5));

 private:
  std::mutex mu_;  // guards list_ and every entry's place in it
  std::list<Handle> list_;
};

// "ip:port", IPv6 in brackets, an IPv4-mapped address as plain IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// The I/O context with its threads, the worker pool, the Handler and the
// options that every connection of a Listener shares.
class Engine final : public Dispatcher {
 public:
  Engine(Handler handler, ServerOptions options);
  // Stops the I/O contexts and waits for the handlers still running.
  ~Engine() override;

  // The I/O context of the acceptor and of the Listener's own timers.
  boost::asio::io_context& io() { return *io_.front(); }
  // The I/O context for a new connection: each I/O thread runs one of its
  // own, and connections are dealt out to them in turn, so that the
  // threads share no queue and no lock of the I/O contexts.
  boost::asio::io_context& NextIo();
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

  // The body bytes the request's route may read (ServerOptions::body_limit,
  // never more than max_body_bytes).
  std::uint64_t BodyLimitFor(const Request& r) const;
  BodyBudget& body_budget() { return body_budget_; }
  BodyBudget* budget() override { return &body_budget_; }
  ByteBudget* answer_budget() override { return &answer_budget_; }
  IdleConns& idle() { return idle_; }

  // A ticket for a new connection from address, or none when that address
  // holds its max_conns_per_addr already.
  std::optional<ConnTicket> CountConnection(const std::string& address);

  // Runs options().io_handler on the calling thread (the connection's):
  // true when it answered or held the request, so that ex.response is the
  // answer or held; false when the request is to go to AsyncRun.
  bool AnswerOnIo(Exchange& ex) override;

  // Runs the I/O contexts, each on a thread of its own (the calling thread
  // runs the first), until StopIo.
  void RunIo();
  void StopIo();

  // The open connections, for a graceful stop (drain.h).
  Drain& drain() { return drain_; }

  // Admission: every request of every connection, HTTP/1.1 or HTTP/2,
  // plain or TLS, takes one of kMaxWork places from the moment it is ready
  // for its handler until the handler is done; while every place is taken,
  // requests wait in arrival order for one (holding what they read, no
  // thread). Clients that are slow to send or to read take no place.
  static constexpr int kMaxWork = 256;

 private:
  using Admitted = std::move_only_function<void()>;
  // Runs go at once when a place is free (taking it), or once one is.
  void Admit(Admitted go);
  void GivePlace();
  static void Prepare(Exchange& ex);
  // Runs the handler and finishes the answer; a throw is logged and marks
  // the exchange as panicked.
  void Run(Exchange& ex) noexcept;

  friend class ConnTicket;
  void Uncount(const std::string& address);

  Handler handler_;
  ServerOptions options_;
  BodyBudget body_budget_;
  ByteBudget answer_budget_;
  IdleConns idle_;
  std::mutex conns_mu_;  // guards conns_
  std::unordered_map<std::string, int> conns_;  // open connections by client address
  std::atomic<int> work_{0};  // places taken
  std::atomic<bool> stopping_{false};
  std::mutex admit_mu_;  // guards waiting_
  // The connections' hooks go with the I/O context: the register outlives it.
  Drain drain_;
  std::vector<std::unique_ptr<boost::asio::io_context>> io_;  // one per I/O thread
  std::atomic<unsigned> next_io_{0};
  WorkerPool pool_;
  // Requests waiting for a place; they go before the I/O context does.
  std::deque<Admitted> waiting_;
};

}  // namespace httpd
