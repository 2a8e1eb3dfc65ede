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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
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

// One open connection: counted against its client's address (see
// ServerOptions::max_conns_per_addr) and among all connections (max_conns);
// the counts go down when it goes. A connection that may be closed to make
// room for a new one (see Engine::MakeRoom) says so with a Hook, and tells
// the ticket where it stands (Enter).
class ConnTicket {
 public:
  // Where a connection stands, for the choice of the ones to close.
  enum class Phase : std::uint8_t {
    kHeader,  // waiting for (the rest of) a request header, or a TLS handshake
    kBusy,    // a request is under way, or a protocol that is never closed for room
    kIdle,    // keep-alive, between requests
  };

  ConnTicket() = default;
  ConnTicket(Engine* engine, std::string address) : engine_(engine), address_(std::move(address)) {}
  // Only a ticket without a hook moves.
  ConnTicket(ConnTicket&& o) noexcept
      : engine_(std::exchange(o.engine_, nullptr)),
        address_(std::move(o.address_)),
        phase_(o.phase_.load(std::memory_order_relaxed)),
        since_(o.since_.load(std::memory_order_relaxed)) {}
  ConnTicket& operator=(ConnTicket&& o) noexcept {
    std::swap(engine_, o.engine_);
    std::swap(address_, o.address_);
    phase_.store(o.phase_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    since_.store(o.since_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
  ~ConnTicket();

  // From the connection's I/O thread: where it stands from now on.
  void Enter(Phase phase);

  // The connection's consent to be closed for room: close runs on executor
  // (the connection's) when the engine chooses it, and never once the hook
  // has gone. Made and destroyed on executor's thread; the ticket must not
  // move while it lives.
  class Hook {
   public:
    Hook(ConnTicket& ticket, const boost::asio::any_io_executor& executor, std::function<void()> close);
    ~Hook();
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

   private:
    friend class Engine;
    ConnTicket& ticket_;
    boost::asio::io_context* io_;  // executor's; a hook on another executor is never chosen
    std::function<void()> close_;
    std::uint64_t id_;
    bool chosen_ = false;  // to make room, under Engine::evict_mu_
  };

 private:
  friend class Engine;
  Engine* engine_ = nullptr;
  std::string address_;
  std::atomic<std::uint8_t> phase_{static_cast<std::uint8_t>(Phase::kHeader)};
  std::atomic<std::int64_t> since_{0};  // when it entered its phase, coarse monotonic ns
};

// A new connection from Listener::Serve(AcceptHook): the socket runs on the
// I/O context it was dealt to (one thread runs it: no strand is needed)
// and has TCP_NODELAY set; the hook keeps the ticket for
// as long as the connection is open.
struct AcceptedSocket {
  boost::asio::ip::tcp::socket socket;
  std::string remote_addr;
  ConnTicket ticket;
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

  // A ticket for a new connection from address, or none when that address
  // holds its max_conns_per_addr already.
  std::optional<ConnTicket> CountConnection(const std::string& address);
  // The open connections, all addresses together.
  int open_connections() const { return open_.load(std::memory_order_relaxed); }

  // Before a new connection is taken at the bound (max_conns), or when
  // descriptors ran out: closes some of the connections that wait for a
  // request header, oldest first, or failing those the keep-alive ones
  // idle for min_idle or more, oldest first (their hooks' close, posted to
  // each one's thread). False when none could be chosen.
  // At least at_least of them go when there are as many (more when there
  // are many connections, so that a flood does not look through all of
  // them for each new one).
  bool MakeRoom(std::size_t at_least = 1, std::chrono::milliseconds min_idle = std::chrono::seconds(5));
  // Connections chosen to make room that have not been closed yet.
  int evicting() const { return evicting_.load(std::memory_order_relaxed); }
  // Whether a new connection, counted already, may stay: within the bound,
  // or past it once MakeRoom chose some to close.
  bool Admit();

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
  // On a hook's executor: its close, if it is still there.
  void RunEvict(std::uint64_t id);

  Handler handler_;
  ServerOptions options_;
  BodyBudget body_budget_;
  ByteBudget answer_budget_;
  std::mutex conns_mu_;  // guards conns_
  std::unordered_map<std::string, int> conns_;  // open connections by client address
  std::atomic<int> open_{0};
  // The connections that may be closed for room, by their hooks' ids.
  std::mutex evict_mu_;  // guards the fields below
  std::uint64_t next_hook_ = 0;
  std::unordered_map<std::uint64_t, ConnTicket::Hook*> evictable_;
  std::atomic<int> evicting_{0};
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
