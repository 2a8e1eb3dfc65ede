// The HTTP/1.1 server that runs a Handler for every request.
//
//   httpd::Server srv{.addr = ":8080", .handler = mux};
//   base::Result<void> r = httpd::ListenAndServe(srv);   // returns only on failure
//
// Threads. A few I/O threads run the sockets, each an I/O context of its
// own: every connection lives on one of them, so its reads, writes and
// timers never run at the same time and it needs no strand. Handlers that
// may block never run there: the parsed Request goes to a worker pool
// (handlers block on SQLite and bcrypt), and the finished BufferedResponse
// comes back to the connection's I/O thread to be written. That is one post
// each way; the Request and the answer stay where they are and are never
// copied.
// A handler that waits on slow work (a password hash) in a BlockingScope
// lets another worker take the queue meanwhile (workers.h), so a flood of
// sign-ins never holds up the peers' requests.
//
// Buffers. A connection serving requests holds one read buffer, where its
// requests are parsed in place, one Exchange (request and answer, reused
// from one request to the next) and one output buffer; the status line,
// header fields and (for bodies up to 16 KiB) the body go out in one buffer
// and one write, tried at once on the socket; a larger body is sent in the
// same write as a second buffer of a gather list, without being copied. An
// idle plain connection gives all of that back (at once, or 250 ms after
// its last answer when its client sends again and again) and keeps its
// socket, its loop and its timer, about 2 KiB in all; one whose request is
// held keeps that and the answer to come (Http1Session, http1.h).
//
// Stop. Drain ends Serve gracefully: no more connections are taken, each
// one finishes the requests its client has sent (the last answer says
// "Connection: close"; HTTP/2 sends GOAWAY and finishes its open streams),
// idle ones close at once, a held request's holder is asked to answer at
// once (HeldRequest::OnStop, http.h), and Serve returns once none is left
// or the grace has passed; what is left then goes with the listener
// (drain.h has the mechanism). A StopRequest carries the wish to stop from
// another thread (a signal's watcher) to whichever listener serves with it.
//
// Answers without a worker. ServerOptions::io_handler may answer a request
// on its connection's I/O thread, from memory, before admission; and any
// handler may hold its request (ResponseWriter::Hold, http.h) to answer it
// later from any thread, costing no thread while it waits. Both work alike
// over HTTP/1.1 and HTTP/2.
//
// Admission. Every request, over HTTP/1.1 or HTTP/2, plain or TLS, takes
// one of 256 places while its handler runs; while all are taken, more
// requests wait for a place in arrival order (engine.h).
//
// Limits. A header block may take 64 KiB (431 beyond that), a body 16 MiB
// (413 beyond that) or what its route allows (body_limit), all bodies in
// flight together body_budget (503 beyond that), the answers queued and not
// yet sent answer_budget (no new answer is taken while it is spent), one
// client address 256 connections, all connections max_conns; at that bound
// or when descriptors run out, the oldest connections that have not sent a
// whole request header are closed to make room, then the oldest idle
// keep-alive ones (idle 5 s or more); a client has 60 s to send a header
// block and may keep an idle connection for 5 minutes between requests;
// each body read and each answer write is bounded by io_timeout. All of
// them are ServerOptions.
//
// For the TLS and HTTP/2 listeners, platform/http/engine.h and http1.h (Asio
// and Beast, include them only where those are needed) have the pieces
// this file uses:
//
//  - `httpd::Engine`: the I/O contexts (one per I/O thread), the worker pool, the
//    Handler and the options. It implements Dispatcher (below), and offers
//    the same step for coroutines without type erasure:
//      co_await engine.AsyncRun(exchange, asio::use_awaitable);
//  - `httpd::ServeHttp1(Engine&, Stream&, const ConnInfo&, ConnTicket*)`:
//    the HTTP/1.1 connection loop (http1.h), a coroutine template over the
//    stream type, the same for plain HTTP (a tcp::socket) and after a TLS
//    handshake (`asio::ssl::stream<beast::tcp_stream>`, whose own timeouts
//    it does not use). The loop reads, dispatches, writes, keeps the
//    connection alive or closes it, and never throws. Its close after a
//    final answer shuts down the TCP send side (no TLS close_notify) and
//    drains what the client still sends.
//  - `httpd::AcceptedSocket`: what Listener::Serve(AcceptHook) hands to a
//    hook for every new connection: a TCP socket on the I/O context it was
//    dealt to, with TCP_NODELAY set, the peer's address text and its ticket
//    (engine.h), which the hook keeps while the connection is open.
//
// A TLS listener is therefore: Listener::Listen(":443", handler), then
// Serve(hook) with a hook that co_spawns, on the socket's executor, a
// coroutine that makes the ssl::stream, does the handshake and, by the ALPN
// result, runs ServeHttp1 over the stream or an HTTP/2 session that calls
// Dispatcher::Dispatch (or Engine::AsyncRun) once per stream.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/budget.h"
#include "platform/http/http.h"
#include "platform/http/response.h"

namespace httpd {

// A handler that may answer a request on the connection's I/O thread, before
// admission and without the worker pool: it returns true when it answered
// (or held, http.h) the request, and false, having written nothing, to let
// the Handler serve it on the pool. It must not block (no SQLite, no
// bcrypt): it is for answers that are ready in memory.
//
//   opts.io_handler = [&view](httpd::ResponseWriter& w, httpd::Request& r) {
//     const std::string* state = view.Find(r);   // never waits
//     if (!state) return false;                   // the Handler reads the store
//     (void)w.Write(*state);
//     return true;
//   };
using IoHandler = std::function<bool(ResponseWriter&, Request&)>;

// How many bytes of body a request may bring into memory, decided from its
// head (method, path, header fields) before any body byte is read. A
// longer body is not read at all (Request::body_too_large).
//
//   opts.body_limit = [](const httpd::Request& r) -> std::uint64_t {
//     return r.method == "POST" && r.path == "/upload/" ? 1 << 20 : 0;
//   };
using BodyLimit = std::function<std::uint64_t(const Request&)>;

// Settings of a Listener. Zero thread counts are chosen from the number of
// CPUs the process may run on (its affinity mask, not the machine's count).
// The I/O threads answer what io_handler answers from memory, so they get
// every CPU (a few, each running an I/O context of its own).
inline constexpr int kMaxIoThreads = 4;
struct ServerOptions {
  int io_threads = 0;  // socket work only; default: one per usable CPU, at most kMaxIoThreads
  int workers = 0;     // handlers; default: twice the CPUs, at least 4
  std::size_t max_header_bytes = 64 * 1024;
  std::uint64_t max_body_bytes = 16 * 1024 * 1024;
  // From the start of a request to the end of its header block.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(60);
  // Between the end of one answer and the first byte of the next request.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(5);
  // For reading one request body, and for writing one answer.
  std::chrono::milliseconds io_timeout = std::chrono::minutes(5);
  // Tried for every request before the Handler; none when empty.
  IoHandler io_handler;
  // Per route; when empty, every route may read max_body_bytes.
  BodyLimit body_limit;
  // The memory that the bodies of all requests in flight may take together,
  // over every connection and protocol. A request whose body would pass it
  // waits briefly for room, then gets 503 with "Retry-After: 1"; an HTTP/2
  // connection's streams may take an eighth of it at most.
  std::uint64_t body_budget = 64 * 1024 * 1024;
  // The memory that the answers queued on all connections and not yet
  // sent may take together: the bytes a connection holds of its own (its
  // sealed TLS records, an answer body made for it alone), not those it
  // shares with other answers (a state kept in memory, a compiled-in
  // file). While it is spent, and while one connection holds
  // kConnAnswerBytes, connections take no new answer into their queue: an
  // HTTP/2 connection leaves its new streams' requests waiting.
  std::uint64_t answer_budget = 64 * 1024 * 1024;
  // Open connections from one client address (an IPv6 client by its /64);
  // more are closed at once.
  int max_conns_per_addr = 256;
  // Open connections in all. At the bound, or when descriptors run out, the
  // connections that have not yet sent a whole request header are closed
  // to make room, oldest first, and failing those the keep-alive ones idle
  // for 5 s or more; when none of those is left, the new connection is
  // closed at once. 0: no bound but the descriptors.
  int max_conns = 0;
};

// One request and its answer on their way between a connection and the
// worker pool. A connection keeps one and reuses it for its next request.
struct Exchange {
  Request request;
  // Made afresh by the dispatch, for HEAD or not by the request's method.
  // When its handler held it (response->held()), the connection waits for
  // the answer before writing it.
  std::optional<BufferedResponse> response;
  // The handler threw: nothing may be sent for this request, and the
  // connection it came on is to be closed.
  bool panicked = false;
};

// Runs requests through the server's Handler on the worker pool. An HTTP/2
// session calls Dispatch once per complete stream:
//
//   dispatcher.Dispatch(ex, boost::asio::bind_executor(executor, [&] { ...send ex.response... }));
//
// Dispatch makes ex.response for ex.request, runs the handler on a worker
// thread (never on the caller's), calls Finish on the answer, and then posts
// done to done's associated executor, which should be the connection's own.
// A handler that throws is logged as "http: panic serving <remote_addr>:
// <what>" on the standard log and ex.panicked is set; done still runs. The
// caller keeps ex alive and untouched until done runs, and done's executor
// must outlive the worker pool (an I/O context of the engine's does).
//
// Before Dispatch, a session gives AnswerOnIo its chance: true means that
// ex.response holds the answer (or is held) already, made on the calling
// thread by ServerOptions::io_handler.
using BodyBudget = ByteBudget;
using BodyReservation = BudgetShare;
// What one connection may hold of the answer budget before it takes no new
// answer into its queue.
inline constexpr std::uint64_t kConnAnswerBytes = 256 * 1024;
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual bool AnswerOnIo(Exchange& ex) { return false; }
  // What the bodies of requests in flight take, shared by all connections;
  // null for none.
  virtual BodyBudget* budget() { return nullptr; }
  // What the answers queued and not yet sent take (ServerOptions::
  // answer_budget), shared by all connections; null for none.
  virtual ByteBudget* answer_budget() { return nullptr; }
  virtual void Dispatch(Exchange& ex, boost::asio::any_completion_handler<void()> done) = 0;
};

class Engine;
struct AcceptedSocket;  // defined in engine.h
// Takes over one accepted connection; runs on the Listener's I/O threads and
// must not block (it typically co_spawns the connection's coroutine).
using AcceptHook = std::function<void(AcceptedSocket&&)>;

// A bound TCP listener with the threads that serve it. Listen first (which
// gives the port, so tests can bind port 0), then Serve.
class Listener {
 public:
  // Binds and listens on addr: "127.0.0.1:8080", ":8080" (every interface,
  // IPv6 dual-stack, or IPv4 when the host has no IPv6), "[::1]:8080",
  // "localhost:8080" (resolved; the first IPv4 address, else the first
  // address) or a service name as the port ("127.0.0.1:http"). A failure
  // reads like "listen tcp 127.0.0.1:8080: bind: address already in use".
  static base::Result<std::unique_ptr<Listener>> Listen(std::string_view addr, Handler handler,
                                                        ServerOptions options = {});
  // Stops serving and waits for the worker pool.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const;
  // The bound address: "127.0.0.1:41234", "[::]:8080".
  const std::string& addr() const;

  // Serves plain HTTP/1.1 on the calling thread plus the other I/O threads.
  // Returns when accepting fails for good, or after Shutdown with the error
  // "http: Server closed". Accept errors that pass (too many open files, for
  // one) are logged and retried after a pause of 5 ms doubling up to 1 s.
  base::Result<void> Serve();
  // The same, with hook taking over every accepted connection.
  base::Result<void> Serve(AcceptHook hook);

  // Ends Serve from any thread: the listening socket is closed and the I/O
  // threads stop, dropping the open connections.
  void Shutdown();
  // Ends Serve gracefully from any thread (see Stop above): Serve returns
  // success once every connection has closed, or after grace, leaving those
  // still open to go with the listener. Before Serve, Serve drains at once.
  void Drain(std::chrono::milliseconds grace);
  // After a drain: how many connections grace left open.
  int unfinished() const;

  // The threads, pool and handler behind this listener (engine.h), and the
  // same seen as the Dispatcher an HTTP/2 session needs.
  Engine& engine();
  Dispatcher& dispatcher();

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A graceful stop asked for on one thread and carried out by the listener
// that serves on another:
//
//   httpd::StopRequest stop(std::chrono::seconds(10));
//   base::WatchStopSignals([&](int) { stop.Request(); });   // platform/base/signals.h
//   auto served = httpd::ListenAndServe(srv, &stop);       // success after the drain
class StopRequest {
 public:
  explicit StopRequest(std::chrono::milliseconds grace) : grace_(grace) {}
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  // Asks for the stop (the second call and later ones do nothing): the
  // listener attached drains with grace(), and one attached later drains
  // as soon as it is attached.
  void Request();
  bool requested() const;
  std::chrono::milliseconds grace() const { return grace_; }
  // What the listener found when its drain ended: the connections still
  // open then (Listener::unfinished).
  int unfinished() const;

  // For the serving code: serves listener (a Listener or a TlsListener),
  // which drains once the stop is asked for, and records how many
  // connections its drain left open.
  template <class L>
  base::Result<void> Serve(L& listener) {
    Attach([&] { listener.Drain(grace_); });
    base::Result<void> served = listener.Serve();
    Detach(listener.unfinished());
    return served;
  }

 private:
  void Attach(std::function<void()> drain);
  void Detach(int unfinished);

  const std::chrono::milliseconds grace_;
  mutable std::mutex mu_;  // guards the fields below
  bool requested_ = false;
  int unfinished_ = 0;
  std::function<void()> drain_;
};

// Serves plain HTTP on srv.addr with srv.handler and default options.
// Returns only when serving failed, with the error (a bind failure too),
// or, with a stop, after a requested stop's drain with success.
base::Result<void> ListenAndServe(const Server& srv, StopRequest* stop = nullptr);

}  // namespace httpd
