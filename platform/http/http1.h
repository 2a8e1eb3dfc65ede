// The HTTP/1.1 side of the server, for plain and TLS connections alike: the
// protocol state of one connection (Http1Session: parsing, limits,
// keep-alive, held answers, the drain), with no I/O inside, and the loop
// that carries it out over a stream (ServeHttp1), a template over the
// stream type: a plain socket, or an ssl::stream after a TLS handshake.
// http1_read.cpp holds the parser, http1_write.cpp the answer's bytes,
// http1_session.cpp the session. Include this file only where Asio and
// Beast are needed.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <array>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/http/engine.h"
#include "platform/http/held.h"
#include "platform/http/poller.h"

namespace httpd {

// Reads one request straight into an httpd::Request, checking what Beast
// leaves to its user: the protocol version, the target, the Host header and
// the transfer codings. It parses the bytes in place, where they were read.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(Request& req, const ServerOptions& options);

  // The status to answer instead of serving the request (400, 501, 503,
  // 505), or 0.
  int reject() const { return reject_; }
  // Takes every body byte read from now on out of reserved; a byte that
  // does not fit fails the read with 503.
  void CountBody(BodyReservation* reserved) { reserved_ = reserved; }
  // The client asked for "100 Continue" and has a body to send.
  bool wants_continue() const { return expect_continue_ && !is_done() && req_.ProtoAtLeast(1, 1); }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  void Reject(int status, error_code& ec);

  // Whether the next n bytes of body fit the budget (see CountBody).
  bool Counted(std::size_t n, error_code& ec);

  Request& req_;
  BodyReservation* reserved_ = nullptr;
  int reject_ = 0;
  int hosts_ = 0;
  int transfer_encodings_ = 0;
  bool chunked_only_ = true;
  bool expect_continue_ = false;
  bool header_done_ = false;
  bool absolute_ = false;  // the target named the host
};

// Readies a connection's reused request for the next one.
void ResetRequest(Request& req, const ConnInfo& info);

// The status to answer a failed read with (400, 413, 431, 505, ...), or 0
// when the connection is only to be closed (end of stream, timeout, reset).
// pending is the unparsed input, where the failed request line still is.
int ReadFailureStatus(const boost::beast::error_code& ec, const RequestParser& parser, std::string_view pending);

// Appends the whole answer for status with a text body and "Connection:
// close" (and "Retry-After: 1" for 503).
void AppendErrorAnswer(std::string& out, int status);

// Whether the connection closes after this answer: after a request
// without keep-alive, or an answer that says so.
bool ClosesAfter(bool keep_alive, const BufferedResponse& r);

// Appends the status line and header fields of the finished answer to a
// request of HTTP/1.proto_minor (the fields as ForEachHeadField gives
// them, head.h), and the body when it is small; gives the body part still
// to send after out.
std::string_view AppendAnswer(std::string& out, const BufferedResponse& r, int proto_minor, bool close);

inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// The bytes a connection has read and not yet parsed, in a buffer from the
// heap that is there only while the connection reads: an idle connection,
// or one whose request is held, keeps none (a plain socket waits to be
// readable without one).
class Http1Input {
 public:
  // The first buffer's size: the whole of most requests.
  static constexpr std::size_t kFirst = 1024;

  explicit Http1Input(std::size_t max) : max_(std::max(max, kFirst)) {}
  Http1Input(const Http1Input&) = delete;
  Http1Input& operator=(const Http1Input&) = delete;

  std::string_view data() const { return {heap_.get() + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  // Whether it has a buffer to read into.
  bool allocated() const { return heap_ != nullptr; }
  void Consume(std::size_t n);
  // Room after the data, at least min_room bytes where the limit allows
  // (none once the data fills it); Commit(n) adds what was read there.
  std::span<char> Space(std::size_t min_room = 1);
  void Commit(std::size_t n) { end_ += n; }
  // Gives the buffer back when it holds nothing.
  void Shrink();

 private:
  const std::size_t max_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0, end_ = 0;
  std::unique_ptr<char[]> heap_;
};

class Http1Session;

namespace http1detail {
// The hot connections of one I/O context that wait for their client's
// next request: each keeps its exchange and buffers for a moment, then
// gives them back (Http1Session::Trim). Only the I/O context's thread
// touches it.
class IdleList;
}  // namespace http1detail

// The protocol state of one HTTP/1.1 connection: the request being read
// (parsed where it was read), its body within the route's limit and the
// budget of all bodies, keep-alive, a held request's wait, the drain and
// the answer's bytes; ServeHttp1 does the I/O. Every member runs on the
// connection's I/O thread.
//
// The loop asks Next() what to do, does it, and tells the session how it
// went; Next() then says what follows:
class Http1Session {
 public:
  enum class Step {
    kRead,      // read into ReadSpace() until deadline(): Received(n), or InputEnded()
    kReserve,   // the body waits for room in the budget: pause briefly, then Next() again
    kContinue,  // write Output() (the 100 Continue) until deadline(), then Wrote(ok)
    kRun,       // run exchange() (Engine::AnswerOnIo, else AsyncRun), then Ran(); Closed() if the connection
                // was closed meanwhile
    kHold,      // wait for held()'s answer, reading into ReadSpace() while HoldReads(): Received(n), or
                // InputEnded(); then Answered()
    kWrite,     // write Output() until deadline(), then Wrote(ok)
    kLinger,    // shut down sending, read and drop what still comes for a short while, then close
    kClose,     // close at once
  };

  // ticket, when given, is the connection's place among all connections
  // (eviction at the bound); it must outlive the session.
  Http1Session(Engine& engine, const ConnInfo& info, ConnTicket* ticket, const boost::asio::any_io_executor& executor);
  ~Http1Session();
  Http1Session(const Http1Session&) = delete;
  Http1Session& operator=(const Http1Session&) = delete;

  Step Next();

  // Where a kRead or kHold reads its client's next bytes; before it, a
  // plain socket without InputBuffer() waits to be readable.
  std::span<char> ReadSpace();
  bool InputBuffer() const { return in_.allocated(); }
  void Received(std::size_t n);
  // The client sent all it will (end of stream), or the read failed.
  void InputEnded();
  // For kRun.
  Exchange& exchange() { return x_->ex; }
  void Ran();
  // The drain or an eviction closed the connection before its request ran.
  void Closed();
  // For kHold.
  HeldAnswer& held() { return *held_; }
  bool HoldReads() const;
  void Answered();
  // For kContinue and kWrite: the bytes, at most two pieces.
  std::array<boost::asio::const_buffer, 2> Output() const;
  void Wrote(bool ok);
  // The answer's write must wait for the client: the bytes of its own that
  // it holds meanwhile count against the answer budget until Wrote.
  void WriteWaits();
  // The time by which the current read or write must be done (max() for
  // none).
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  // The server drains: true when the connection is to be closed at once
  // (nothing of a request has come); a held request's holder is asked to
  // answer at once.
  bool Drain();
  // The connection is to make room for a new one: true when it is to be
  // closed at once (it waits for a request header, or idles).
  bool Evictable() const;

  // Gives back what the last request and answer took (the exchange, the
  // output buffer, and with input the input buffer, which a read under way
  // may not lose) while the connection idles.
  void Trim(bool input = true);
  // The connection reads only once its socket is readable, and then at
  // once: no read is under way while it idles, and a trim may give back
  // its input buffer too.
  void ReadsOnlyWhenReadable() { reads_when_readable_ = true; }

 private:
  friend class http1detail::IdleList;

  enum class State {
    kHeader,    // reading a request header (or waiting for one)
    kBody,      // reading its body
    kReserve,   // waiting for the body's room in the budget
    kContinue,  // the 100 Continue is to be written
    kRun,       // the request is to run
    kHold,      // its answer is held
    kAnswer,    // the answer is to be written
    kError,     // an error answer is to be written
    kLinger,
    kClosed,
  };

  // Parses what the input holds; moves on when the header or body is done.
  void ParseHeader();
  void ParseBody();
  void StartBody();
  void HeaderDone();
  void Fail(int status);
  void PrepareAnswer();
  void NextRequest();
  void EnterIdle();
  void LeaveIdle();
  void Enter(ConnTicket::Phase phase);

  Engine& engine_;
  const ServerOptions& opts_;
  const ConnInfo& info_;
  ConnTicket* ticket_;
  http1detail::IdleList* idle_home_;  // the idle list of its I/O context, if it has one
  State state_ = State::kHeader;
  Http1Input in_;
  // The request being served, with its parser and body reservation; kept
  // between the requests of a busy connection.
  struct Work {
    Exchange ex;
    std::optional<RequestParser> parser;
    BodyReservation reserved;
  };
  std::unique_ptr<Work> x_;
  std::string out_;
  std::string_view rest_;  // the body part sent after out_, from the answer
  bool rest_shared_ = false;  // rest_ is a shared body's (it costs the budget nothing)
  // The answer bytes of its own that wait for the client (answer_budget).
  BudgetShare queued_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point started_;  // of the request being read
  std::shared_ptr<HeldAnswer> held_;
  // A held request's answer, apart from the request, which is given back
  // while it waits, and what sending it needs of the request.
  std::unique_ptr<BufferedResponse> held_response_;
  int held_proto_minor_ = 1;
  std::uint64_t body_limit_ = 0;  // of the request's route
  std::uint64_t declared_ = 0;    // the body's Content-Length
  int reserve_tries_ = 0;    // pauses taken for the body's room
  int served_ = 0;           // requests answered on this connection
  bool input_ended_ = false;
  bool keep_alive_ = true;
  bool close_after_ = false;  // the answer being written is the last
  bool cut_ = false;          // the body was not read
  bool in_request_ = false;   // from the end of a header block to the end of its answer
  bool reading_header_ = false;  // bytes of a request have come, not yet its whole header
  bool idle_ = false;         // between requests, nothing of the next one read
  bool hot_ = false;          // its last wait between requests was short
  bool reads_when_readable_ = false;
  // Its place among the idle connections of its I/O context, while it idles
  // with its exchange.
  http1detail::IdleList* idle_list_ = nullptr;
  Http1Session* idle_prev_ = nullptr;
  Http1Session* idle_next_ = nullptr;
  std::chrono::steady_clock::time_point idle_since_;
};

namespace http1detail {

// The socket under a stream, whatever wraps it: a plain socket is its own,
// beast::tcp_stream gives its socket; a test's stand-in is its own lowest
// layer.
inline boost::asio::ip::tcp::socket& SocketOf(boost::asio::ip::tcp::socket& s) { return s; }
inline boost::asio::ip::tcp::socket& SocketOf(boost::beast::tcp_stream& s) { return s.socket(); }
template <class T>
T& SocketOf(T& s) {
  return s;
}

inline boost::asio::mutable_buffer Buffer(std::span<char> s) { return {s.data(), s.size()}; }

template <class Socket>
void Close(Socket& s) {
  boost::system::error_code ec;
  s.close(ec);
}

// Gives handlers exactly the memory they need. Asio takes the memory of a
// handler from a per-thread cache instead, whose blocks are as large as
// the largest operation that used them: for the waits of idle connections
// that would be much of what they hold.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  friend bool operator==(const ExactAllocator&, const ExactAllocator&) { return true; }
};

// The connection loop's coroutine: it starts when Start is called, runs
// on its own from then on (resumed straight from the completion handlers
// of its operations, on the connection's I/O thread), and frees itself at
// its end, and then calls the function given to Start. An operation that
// is dropped without completing (its I/O context goes) frees it too. Its
// frame holds exactly what the loop keeps.
class Task {
 public:
  struct promise_type {
    void (*done)(void*) = nullptr;
    void* done_arg = nullptr;
    ~promise_type() {
      if (done) done(done_arg);
    }
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() noexcept;
  };

  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();  // never started
  }
  // Runs the loop; done(arg) is called once it has ended.
  void Start(void (*done)(void*), void* arg) {
    h_.promise().done = done;
    h_.promise().done_arg = arg;
    std::exchange(h_, {}).resume();
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// The completion handler that resumes a suspended Task with the outcome of
// one operation. It has no executor of its own: it runs where its
// operation's I/O object does (the connection's I/O thread), or where
// bind_executor says. One that is destroyed uncalled frees the Task.
template <class Result>
class Resume {
 public:
  using allocator_type = ExactAllocator<void>;
  Resume(Result* result, std::coroutine_handle<> h) : result_(result), h_(h) {}
  Resume(Resume&& o) noexcept : result_(o.result_), h_(std::exchange(o.h_, {})) {}
  Resume(const Resume&) = delete;
  ~Resume() {
    if (h_) h_.destroy();
  }
  allocator_type get_allocator() const noexcept { return {}; }
  template <class... Args>
  void operator()(Args&&... args) {
    result_->Set(std::forward<Args>(args)...);
    std::exchange(h_, {}).resume();
  }
  // For a PlainSocket's wait, which resumes the Task itself.
  PlainSocket::Waiter Release() { return {&result_->ec, std::exchange(h_, {})}; }

 private:
  Result* result_;
  std::coroutine_handle<> h_;
};

// co_await Op(executor, init): init(handler) starts one asynchronous
// operation with handler as its completion; the co_await gives what the
// operation completed with (an error code, and a byte count when there is
// one).
struct IoResult {
  boost::system::error_code ec;
  std::size_t n = 0;
  void Set(const boost::system::error_code& e, std::size_t k = 0) {
    ec = e;
    n = k;
  }
  void Set() {}
};

template <class Init>
struct Op {
  Init init;
  IoResult result;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { init(Resume<IoResult>(&result, h)); }
  IoResult& await_resume() noexcept { return result; }
};
template <class Init>
Op<Init> Async(Init init) {
  return Op<Init>{std::move(init), {}};
}

// The connection's one timer: it closes the socket once the deadline set
// last has passed. A later deadline costs no timer operation (the timer,
// when it fires early, waits again for the rest); only an earlier one
// re-arms it.
class Guard {
 public:
  template <class Socket>
  Guard(const boost::asio::any_io_executor& executor, Socket& socket) : state_(std::make_shared<State>(executor)) {
    state_->socket = &socket;
    state_->close = [](void* s) { Close(*static_cast<Socket*>(s)); };
  }
  ~Guard() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  void Until(std::chrono::steady_clock::time_point deadline) {
    state_->deadline = deadline;
    if (deadline < state_->armed) Arm(state_, deadline);
  }
  // No deadline for a while (a held request's wait): the timer's wait goes,
  // and what it holds.
  void Never() {
    state_->deadline = time_point::max();
    if (state_->armed == time_point::max()) return;
    state_->armed = time_point::max();
    state_->timer.cancel();
  }

 private:
  using time_point = std::chrono::steady_clock::time_point;
  struct State {
    explicit State(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    time_point deadline = time_point::max();
    time_point armed = time_point::max();
    void* socket = nullptr;
    void (*close)(void*) = nullptr;
  };
  static void Arm(const std::shared_ptr<State>& s, time_point at) {
    s->armed = at;
    s->timer.expires_at(at);
    s->timer.async_wait(
        boost::asio::bind_allocator(ExactAllocator<void>(), [s, at](const boost::system::error_code& ec) {
          if (ec || !s->socket || s->armed != at) return;  // cancelled, or re-armed since
          s->armed = time_point::max();
          if (s->deadline == time_point::max()) return;
          if (std::chrono::steady_clock::now() >= s->deadline) {
            s->close(s->socket);
          } else {
            Arm(s, s->deadline);
          }
        }));
  }
  std::shared_ptr<State> state_;
};

template <class Stream>
inline constexpr bool kIsPlain = std::is_same_v<Stream, PlainSocket>;

// What a plain socket's read at once came to.
enum class ReadNow { kWait, kRead, kEnded };

// Reads what the plain socket holds into the session's input, if it may
// hold something: kWait when it holds nothing (wait for it to be readable),
// kEnded when the stream ended or failed (InputEnded was called).
inline ReadNow TryRead(PlainSocket& socket, Http1Session& s) {
  if (!socket.readable()) return ReadNow::kWait;
  boost::system::error_code ec;
  std::size_t n = socket.read_some(Buffer(s.ReadSpace()), ec);
  if (ec == boost::asio::error::would_block) return ReadNow::kWait;
  if (ec) {
    s.InputEnded();
    return ReadNow::kEnded;
  }
  s.Received(n);
  return ReadNow::kRead;
}

// Writes what fits of the rest of the output into the plain socket: true
// when the write is over (Wrote was called), false when it is to wait for
// room.
inline bool TryWrite(PlainSocket& socket, std::array<boost::asio::const_buffer, 2>& bufs, Http1Session& s) {
  boost::system::error_code ec;
  std::size_t sent = socket.write_some(bufs, ec);
  if (ec && ec != boost::asio::error::would_block) {
    s.Wrote(false);
    return true;
  }
  for (auto& b : bufs) {
    std::size_t k = std::min(sent, b.size());
    b += k;
    sent -= k;
  }
  if (boost::asio::buffer_size(bufs) == 0) {
    s.Wrote(true);
    return true;
  }
  s.WriteWaits();
  return false;
}

// The HTTP/1.1 connection loop; ServeHttp1 and the plain listener start it.
// It has one point of suspension, which every operation goes through, so
// that its frame (what an idle connection keeps) holds one awaiter, not one
// for each kind of operation.
template <class Stream>
Task Loop(Engine& engine, Stream& stream, const ConnInfo& info, ConnTicket* ticket) {
  namespace asio = boost::asio;
  using Step = Http1Session::Step;
  auto& socket = SocketOf(boost::beast::get_lowest_layer(stream));
  using Socket = std::remove_reference_t<decltype(socket)>;
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(boost::beast::get_lowest_layer(stream))>,
                               boost::beast::tcp_stream>) {
    boost::beast::get_lowest_layer(stream).expires_never();
  }
  const asio::any_io_executor executor = stream.get_executor();
  Http1Session s(engine, info, ticket, executor);
  if constexpr (kIsPlain<Stream>) s.ReadsOnlyWhenReadable();
  Guard guard(executor, socket);
  Drain::Hook drain_hook(engine.drain(), executor, [&] {
    if (s.Drain()) Close(socket);
  });
  std::optional<ConnTicket::Hook> evict_hook;
  if (ticket) {
    evict_hook.emplace(*ticket, executor, [&] {
      if (s.Evictable()) Close(socket);
    });
  }
  // What the answer's wake-up (posted from the answering thread) and a
  // held request's wait share, and what a pause waits on; the wake-up
  // finds the wait only while it lasts.
  struct Wake {
    std::unique_ptr<asio::steady_timer> pause;  // while a pause is under way
    Socket* reading = nullptr;                  // while a read is under way
    bool waiting = true;
  };
  // A plain socket (poller.h) reads and writes at once and waits only for
  // the edge it needs: kReadable, kWritable, and kLinger's reads. Another
  // stream waits for its reads (kRead) and writes (kWrite) as such.
  constexpr bool kPlain = kIsPlain<Stream>;
  // The operation to wait for at the point of suspension.
  enum class Op { kRead, kReadable, kWrite, kWritable, kRun, kPause, kLinger } op = Op::kRead;
  asio::mutable_buffer space;
  std::array<asio::const_buffer, 2> bufs;
  std::shared_ptr<Wake> wake;         // while a request is held, or the body waits for room
  std::unique_ptr<char[]> drain_buf;  // while the connection lingers
  std::size_t drained = 0;
  bool holding = false;
  bool writing = false;  // a plain socket's output is being written
  for (;;) {
    // What to do next, as far as it needs no wait.
    if (kPlain && writing) {
      if constexpr (kPlain) {
        if (TryWrite(socket, bufs, s)) {
          writing = false;
          continue;
        }
      }
      op = Op::kWritable;
    } else if (!holding) {
      switch (s.Next()) {
        case Step::kRead:
          guard.Until(s.deadline());
          if constexpr (kPlain) {
            if (TryRead(socket, s) != ReadNow::kWait) continue;
            op = Op::kReadable;
          } else {
            space = Buffer(s.ReadSpace());
            op = Op::kRead;
          }
          break;
        case Step::kReserve:
          if (!wake) wake = std::make_shared<Wake>();
          wake->pause = std::make_unique<asio::steady_timer>(executor, std::chrono::milliseconds(50));
          op = Op::kPause;
          break;
        case Step::kContinue:
        case Step::kWrite:
          guard.Until(s.deadline());
          bufs = s.Output();
          if (kPlain) {
            // Most answers fit the socket's buffer: written at once, they
            // need no wait.
            writing = true;
            continue;
          }
          s.WriteWaits();
          op = Op::kWrite;
          break;
        case Step::kRun:
          // A drain or an eviction that took the connection for idle closed
          // it while its client's bytes were on their way: the request is
          // not run.
          if (!socket.is_open()) {
            s.Closed();
            continue;
          }
          if (engine.AnswerOnIo(s.exchange())) {
            s.Ran();
            continue;
          }
          op = Op::kRun;
          break;
        case Step::kHold: {
          // Waits for the held answer, reading meanwhile what the client
          // sends (kept for the next requests, as far as the session keeps
          // it); a client that closes or fails ends the wait. No timeout:
          // the holder decides how long the request waits.
          guard.Never();
          wake = std::make_shared<Wake>();
          s.held().Attach([wake = wake, executor] {
            asio::post(executor, [wake] {
              if (!wake->waiting) return;
              if (wake->reading) {
                boost::system::error_code ec;
                wake->reading->cancel(ec);
              }
              if (wake->pause) wake->pause->cancel();
            });
          });
          holding = true;
          continue;
        }
        case Step::kLinger: {
          // Ends a connection after a final answer: no more sending, then
          // read and drop what the client still sends (for a short while)
          // so that the close does not reset the connection before the
          // client has read the answer.
          boost::system::error_code ec;
          socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
          guard.Until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
          if (!drain_buf) drain_buf = std::make_unique<char[]>(16 * 1024);
          op = Op::kLinger;
          break;
        }
        case Step::kClose:
          Close(socket);
          co_return;
      }
    } else {
      // Holding: the answer came, or the client's next bytes are read
      // while there is room for them, or the wait is woken by the answer.
      if (s.held().answered()) {
        holding = false;
        wake->waiting = false;
        wake.reset();
        s.Answered();
        continue;
      }
      if (s.HoldReads()) {
        if constexpr (kPlain) {
          ReadNow read = TryRead(socket, s);
          if (read == ReadNow::kRead) continue;
          if (read == ReadNow::kEnded) {
            holding = false;
            wake->waiting = false;
            wake.reset();
            s.Answered();
            continue;
          }
          op = Op::kReadable;
        } else {
          space = Buffer(s.ReadSpace());
          op = Op::kRead;
        }
        wake->reading = &socket;
      } else {
        wake->pause = std::make_unique<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        op = Op::kPause;
      }
    }

    // The one point of suspension.
    IoResult& r = co_await Async([&](auto handler) {
      switch (op) {
        case Op::kRead:
          if constexpr (!kIsPlain<Stream>) stream.async_read_some(space, std::move(handler));
          break;
        case Op::kReadable:
        case Op::kWritable:
          // Only a plain socket waits for these.
          if constexpr (kIsPlain<Stream>) {
            socket.Wait(op == Op::kReadable ? PlainSocket::kRead : PlainSocket::kWrite, handler.Release());
          }
          break;
        case Op::kWrite:
          if constexpr (!kIsPlain<Stream>) asio::async_write(stream, bufs, std::move(handler));
          break;
        case Op::kRun:
          // Back from the worker to the connection's I/O thread.
          engine.AsyncRun(s.exchange(), asio::bind_executor(executor, std::move(handler)));
          break;
        case Op::kPause:
          wake->pause->async_wait(std::move(handler));
          break;
        case Op::kLinger:
          if constexpr (kIsPlain<Stream>) {
            socket.Wait(PlainSocket::kRead, handler.Release());
          } else {
            socket.async_read_some(asio::buffer(drain_buf.get(), 16 * 1024), std::move(handler));
          }
          break;
      }
    });

    switch (op) {
      case Op::kReadable:
      case Op::kRead:
        if (holding) {
          wake->reading = nullptr;
          if (r.ec == asio::error::operation_aborted && s.held().answered()) break;
          if (r.ec) {
            s.InputEnded();
            holding = false;
            wake->waiting = false;
            wake.reset();
            s.Answered();
            break;
          }
        } else if (r.ec) {
          s.InputEnded();
          break;
        }
        // Readable: the read follows.
        if (op == Op::kRead) s.Received(r.n);
        break;
      case Op::kWritable:
        if (r.ec) {
          writing = false;
          s.Wrote(false);
        }
        break;
      case Op::kWrite:
        s.Wrote(!r.ec);
        break;
      case Op::kRun:
        s.Ran();
        break;
      case Op::kPause:
        wake->pause.reset();
        if (!holding) wake.reset();  // the body's pause
        break;
      case Op::kLinger:
        if constexpr (kPlain) {
          // Readable: it reads what has come, then waits again.
          while (!r.ec && drained < 256 * 1024) {
            drained += socket.read_some(asio::buffer(drain_buf.get(), 16 * 1024), r.ec);
          }
          if (r.ec == asio::error::would_block) break;
        } else {
          drained += r.n;
        }
        if (r.ec || drained >= 256 * 1024) {
          Close(socket);
          co_return;
        }
        break;
    }
  }
}

}  // namespace http1detail

// The HTTP/1.1 connection loop over any stream: reads requests one after
// the other (bytes of pipelined requests wait in the input), runs each
// through the engine (on the I/O thread when the io_handler answers it,
// else on the worker pool), waits for a held answer, and writes each
// answer in one write; then keeps the connection alive or closes it, and
// never throws. Stream is a plain tcp::socket (made non-blocking, so that
// an answer is written at once) or an ssl::stream after its handshake; its
// lowest layer is the socket (or beast::tcp_stream, whose own timeouts are
// not used). stream, info and ticket belong to the caller and must outlive
// the loop (pass a named ConnInfo, not a temporary: g++ 12 mishandles
// temporaries in co_await expressions). It leaves the stream closed.
//
// The loop is a coroutine of its own, which its operations resume
// directly; it keeps only its session, whose request, answer and buffers
// an idle connection gives back, so that a server may hold many thousands
// of idle connections. Once the engine drains (drain.h), the loop answers
// what its client has sent, the last answer with "Connection: close", and
// closes; an idle connection is closed by the drain at once.
//
// StartHttp1 runs it and calls done(arg) at its end; ServeHttp1 is the same
// for an Asio coroutine (a TLS connection's).
template <class Stream>
void StartHttp1(Engine& engine, Stream& stream, const ConnInfo& info, ConnTicket* ticket, void (*done)(void*),
                void* arg) {
  http1detail::Loop(engine, stream, info, ticket).Start(done, arg);
}

template <class Stream>
boost::asio::awaitable<void> ServeHttp1(Engine& engine, Stream& stream, const ConnInfo& info,
                                        ConnTicket* ticket = nullptr) {
  namespace asio = boost::asio;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        using Handler = decltype(handler);
        auto* h = new Handler(std::move(handler));
        StartHttp1(
            engine, stream, info, ticket,
            [](void* p) {
              std::unique_ptr<Handler> handler(static_cast<Handler*>(p));
          // Completes on the coroutine's executor, not inside the loop's end.
              asio::post(std::move(*handler));
            },
            h);
      },
      asio::use_awaitable);
}

// Compiled once, in http1_session.cpp.
extern template void StartHttp1<PlainSocket>(Engine&, PlainSocket&, const ConnInfo&, ConnTicket*, void (*)(void*),
                                             void*);

}  // namespace httpd
