// The HTTP/1.1 side of the server: reading a request straight into an
// httpd::Request, writing an answer, and the connection loop over any
// stream, as a template, so that a TLS listener runs the same loop over an
// ssl::stream. http1_read.cpp holds the reading side, http1_write.cpp the
// writing side. Include this file only where Asio and Beast are needed.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/http/engine.h"
#include "platform/http/held.h"

namespace httpd {

// Reads one request straight into an httpd::Request, checking what Beast
// leaves to its user: the protocol version, the target, the Host header and
// the transfer codings.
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

// Drops the first n bytes from the answer's buffers.
inline void SkipSent(std::array<boost::asio::const_buffer, 2>& bufs, std::size_t n) {
  for (auto& b : bufs) {
    std::size_t k = std::min(n, b.size());
    b += k;
    n -= k;
  }
}

// Readies a connection's reused request for the next one.
void ResetRequest(Request& req, const ConnInfo& info);

// One HTTP/1.1 request on its way: the exchange and the parser that fills
// its request.
struct Http1Exchange {
  Exchange ex;
  std::optional<RequestParser> parser;
};

// A request that its handler held, handed by the request loop to its
// caller, which waits for the answer holding only the connection and this
// (a plain connection may hold a watch for minutes), and then runs the
// loop again to send it: the answer, and what sending it needs of the
// request. One that goes unanswered is cancelled.
struct Http1Parked {
  // Takes the answer from the exchange (under the hold's lock: no Answer
  // writes it meanwhile).
  explicit Http1Parked(HeldAnswer& held) { held.MoveResponse(response); }
  Http1Parked(const Http1Parked&) = delete;
  Http1Parked& operator=(const Http1Parked&) = delete;
  ~Http1Parked() {
    if (response.held()) held().Cancel();  // nothing once answered
  }

  HeldAnswer& held() const { return *response.held(); }

  BufferedResponse response;
  int proto_minor = 1;  // of HTTP/1.x
  bool keep_alive = true;
  // What the client sent after the request, kept for the next requests.
  std::string pending;
};

// How the request loop ended (see ServeHttp1Requests).
enum class Http1End {
  kClosed,  // the connection is done and closed
  kIdle,    // every request is answered and the client sent nothing more
  kHeld,    // a request waits for its held answer, in the caller's Http1Parked
};

// What a TLS connection reads its idle client's next bytes into.
inline constexpr std::size_t kIdleReadBytes = 1024;

// The status to answer a failed read with (400, 413, 431, 505, ...), or 0
// when the connection is only to be closed (end of stream, timeout, reset).
// pending is the unparsed input, where the failed request line still is.
int ReadFailureStatus(const boost::beast::error_code& ec, const RequestParser& parser, std::string_view pending);

// Appends the whole answer for status with a text body and "Connection:
// close" (and "Retry-After: 1" for 503).
void AppendErrorAnswer(std::string& out, int status);

// Whether the connection closes after this exchange: after a request
// without keep-alive, or an answer that says so.
bool ClosesAfter(bool keep_alive, const Exchange& ex);

// Appends the status line and header fields of the finished answer (the
// fields as ForEachHeadField gives them, head.h), and the body when it is
// small; gives the body part still to send after out.
std::string_view AppendAnswer(std::string& out, const Exchange& ex, bool close);

inline std::string_view pendingText(const boost::beast::flat_buffer& buf) {
  auto data = buf.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

// Ends a connection after a final answer: no more sending, then read and
// drop what the client still sends (for a short while) so that the close
// does not reset the connection before the client has read the answer.
template <class Stream>
boost::asio::awaitable<void> CloseAfterAnswer(Stream& stream, boost::beast::flat_buffer& buf) {
  namespace asio = boost::asio;
  auto& tcp = boost::beast::get_lowest_layer(stream);
  boost::beast::error_code ec;
  tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  tcp.expires_after(std::chrono::seconds(2));
  std::size_t drained = 0;
  while (!ec && drained < 256 * 1024) {
    buf.clear();
    auto [err, n] = co_await tcp.async_read_some(buf.prepare(16 * 1024), asio::as_tuple(asio::use_awaitable));
    ec = err;
    drained += n;
  }
  tcp.close();
}

// Cancels a held request that is still unanswered when it goes.
struct CancelUnanswered {
  std::shared_ptr<HeldAnswer> held;
  ~CancelUnanswered() { held->Cancel(); }
};

// Waits for the answer to a held request, and meanwhile for the client:
// bytes it sends (a pipelined request) are kept in buf, up to max_pending;
// a client that closes or fails cancels the request. True once answered,
// false when the client went first. No timeout of the stream's runs: the
// holder decides how long the request waits.
template <class Stream>
boost::asio::awaitable<bool> AwaitHeldAnswer(HeldAnswer& held, Stream& stream, boost::beast::flat_buffer& buf,
                                             std::size_t max_pending) {
  namespace asio = boost::asio;
  // What the wake-up, the read and this loop share; every part runs on the
  // connection's strand, except Attach's wake-up, which posts there.
  struct Wait {
    explicit Wait(const asio::any_io_executor& exec) : timer(exec, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool reading = false, read_done = false;
    boost::beast::error_code ec;
    std::size_t n = 0;
  };
  auto& tcp = boost::beast::get_lowest_layer(stream);
  auto wait = std::make_shared<Wait>(stream.get_executor());
  held.Attach([wait, exec = stream.get_executor()] { asio::post(exec, [wait] { wait->timer.cancel(); }); });
  tcp.expires_never();
  auto read = [&] {
    wait->reading = true;
    stream.async_read_some(buf.prepare(kIdleReadBytes), [wait](const boost::beast::error_code& ec, std::size_t n) {
      wait->reading = false;
      wait->read_done = true;
      wait->ec = ec;
      wait->n = n;
      wait->timer.cancel();
    });
  };
  bool gone = false;
  if (buf.size() < max_pending) read();
  for (;;) {
    if (wait->read_done) {
      wait->read_done = false;
      if (wait->ec && wait->ec != asio::error::operation_aborted) {
        gone = true;
        held.Cancel();  // nothing once answered
      } else if (!wait->ec) {
        buf.commit(wait->n);
        if (buf.size() < max_pending && !held.answered()) read();
      }
    }
    if (gone || held.answered()) {
      if (!wait->reading) break;
      tcp.cancel();  // ends the read, whose handler wakes this loop
    }
    wait->timer.expires_at(asio::steady_timer::time_point::max());
    co_await wait->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return !gone;
}

// Takes n bytes of the body budget for a request, waiting briefly (up to a
// second) while they do not fit; false when they still do not.
template <class Stream>
boost::asio::awaitable<bool> ReserveBody(BodyReservation& reserved, std::uint64_t n, Stream& stream) {
  namespace asio = boost::asio;
  if (reserved.Add(n)) co_return true;
  asio::steady_timer pause(stream.get_executor());
  for (int i = 0; i < 20; ++i) {
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (reserved.Add(n)) co_return true;
  }
  co_return false;
}

// What the HTTP/1.1 request loop does once its client has sent nothing more.
enum class Http1Idle {
  kReturn,  // return, for the caller to wait (a plain connection)
  kWait,    // wait for the client's next bytes itself (a TLS connection)
};

// g++ 12 takes the frame's allocation by Asio's recycling allocator
// (aligned_alloc, freed by its operator delete) for a mismatch in the
// loop below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The HTTP/1.1 request loop: reads requests one after the other (bytes of
// pipelined requests wait in the read buffer), runs each through the
// engine's worker pool and writes its answer in one write. It never throws.
// pending holds bytes of the first request that the caller has read
// already.
//
// With Http1Idle::kReturn, the loop returns kIdle as soon as it has
// answered every request that came and the client has sent nothing more:
// the connection stays open and nothing of the loop is kept while the
// caller waits for the client's next bytes (a server may hold many
// thousands of idle connections) and then runs the loop again with them.
// With Http1Idle::kWait the loop waits for an idle client itself, reading
// into a small buffer.
//
// Given parked, the loop hands a request whose handler held it to the
// caller there and returns kHeld; the caller waits for the answer (and for
// the client's bytes, in parked->pending) and runs the loop again with
// parked, whose answer then goes first, and with parked->pending. Without
// it the loop waits for a held answer itself.
//
// Otherwise the connection is done: the loop returns kClosed and leaves the
// stream closed. stream and info belong to the caller and must outlive the
// loop (pass a named ConnInfo, not a temporary: g++ 12 mishandles
// temporaries in co_await expressions).
//
// Once the engine drains (drain.h), the loop answers what its client has
// sent, the last answer with "Connection: close", and closes; a loop that
// waits for its idle client itself is closed by the drain then.
template <class Stream>
boost::asio::awaitable<Http1End> ServeHttp1Requests(Engine& engine, Stream& stream, const ConnInfo& info,
                                                    std::string_view pending, Http1Idle idle,
                                                    std::unique_ptr<Http1Parked>* parked = nullptr) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  auto& tcp = boost::beast::get_lowest_layer(stream);
  const ServerOptions& opts = engine.options();
  const auto use = asio::as_tuple(asio::use_awaitable);

  boost::beast::flat_buffer buf;
  std::string out;
  // The request being served, with its parser and answer.
  std::unique_ptr<Http1Exchange> x;
  int status = 0;
  buf.commit(asio::buffer_copy(buf.prepare(pending.size()), asio::buffer(pending.data(), pending.size())));
  // The request's keep-alive, once its header is read.
  bool keep_alive = true;
  // A held request's answer, written first.
  bool resumed = parked && *parked;
  if (resumed) {
    Http1Parked& p = **parked;
    x = std::make_unique<Http1Exchange>();
    p.held().MoveResponse(x->ex.response.emplace());
    x->ex.request.proto_minor = p.proto_minor;
    keep_alive = p.keep_alive;
    parked->reset();
  }
  // From the end of a request's header block to the end of its answer.
  bool in_request = false;
  // A loop that waits for its idle client holds the connection's place in
  // a drain: nothing of a request received means nothing to answer.
  std::optional<Drain::Hook> drain_hook;
  if (idle == Http1Idle::kWait) {
    drain_hook.emplace(engine.drain(), stream.get_executor(), [&] {
      if (!in_request && buf.size() == 0) tcp.close();
    });
  }

  for (bool first = true;; first = false) {
    if (!first && buf.size() == 0) {
      if (engine.drain().Draining()) {
        co_await CloseAfterAnswer(stream, buf);
        co_return Http1End::kClosed;
      }
      if (idle == Http1Idle::kReturn) co_return Http1End::kIdle;
      // Idle between requests: what the last request and its answer grew is
      // handed back before waiting for the first bytes of the next one.
      x.reset();
      buf.shrink_to_fit();
      std::string().swap(out);
      tcp.expires_after(opts.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(kIdleReadBytes), use);
      if (ec) break;
      buf.commit(n);
    }
    if (!x) x = std::make_unique<Http1Exchange>();
    Exchange& ex = x->ex;
    if (!std::exchange(resumed, false)) {
      ResetRequest(ex.request, info);
      tcp.expires_after(opts.header_timeout);
      RequestParser& parser = x->parser.emplace(ex.request, opts);
      {
        auto [ec, n] = co_await http::async_read_header(stream, buf, parser, use);
        if (ec) {
          status = ReadFailureStatus(ec, parser, pendingText(buf));
          break;
        }
      }
      in_request = true;
      keep_alive = parser.keep_alive();
      // The body is read only as far as its route allows, and only within
      // the budget of all bodies in flight.
      BodyReservation reserved(engine.body_budget());
      bool cut = false;  // the body was not read: the connection closes after the answer
      if (!parser.is_done()) {
        const std::uint64_t limit = engine.BodyLimitFor(ex.request);
        const auto declared = parser.content_length();
        if (declared && *declared > limit) {
          cut = true;
        } else if (declared) {
          if (!co_await ReserveBody(reserved, *declared, stream)) {
            status = 503;
            break;
          }
        } else {
          parser.body_limit(limit);
          parser.CountBody(&reserved);  // chunked: taken as it comes
        }
        if (!cut) {
          tcp.expires_after(opts.io_timeout);
          if (parser.wants_continue()) {
            auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinueAnswer), use);
            if (ec) break;
          }
          auto [ec, n] = co_await http::async_read(stream, buf, parser, use);
          if (ec == http::error::body_limit && limit < opts.max_body_bytes) {
            cut = true;  // a chunked body longer than its route reads
          } else if (ec) {
            status = ReadFailureStatus(ec, parser, pendingText(buf));
            break;
          }
        }
        if (cut) {
          ex.request.body_too_large = true;
          std::string().swap(ex.request.body);
          reserved.Release();
        }
      }

      // A drain that took the connection for idle closed it while its
      // client's bytes were on their way: the request is not run.
      if (!tcp.socket().is_open()) break;
      if (!engine.AnswerOnIo(ex)) co_await engine.AsyncRun(ex, asio::use_awaitable);
      reserved.Release();  // the handler is done with the body
      if (ex.panicked) break;
      if (const std::shared_ptr<HeldAnswer> held = ex.response->held()) {
        if (parked) {
          Http1Parked& p = *(*parked = std::make_unique<Http1Parked>(*held));
          p.proto_minor = ex.request.proto_minor;
          p.keep_alive = keep_alive && !ex.request.body_too_large;
          p.pending.assign(pendingText(buf));
          co_return Http1End::kHeld;
        }
        ReleaseHeldRequest(ex.request);
        // Whatever ends the wait, a request that goes unanswered is
        // cancelled, the server's stop included.
        CancelUnanswered cancel{held};
        // A stop asks its holder to answer at once.
        Drain::Hook stop_hook(engine.drain(), stream.get_executor(), [held = held] { held->Stop(); });
        if (!co_await AwaitHeldAnswer(*held, stream, buf, opts.max_header_bytes)) break;
      }
    }

    // A drain lets the requests already in the buffer be answered first.
    const bool close = ex.request.body_too_large || ClosesAfter(keep_alive, ex) ||
                       (engine.drain().Draining() && buf.size() == 0);
    out.clear();
    std::string_view rest = AppendAnswer(out, ex, close);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out), asio::buffer(rest.data(), rest.size())};
    if constexpr (std::is_same_v<Stream, boost::beast::tcp_stream>) {
      // Most answers fit the socket's buffer: written at once, they need no
      // wait. Only a non-blocking socket is tried, so this never blocks.
      if (tcp.socket().non_blocking()) {
        boost::system::error_code wec;
        std::size_t sent = tcp.socket().write_some(bufs, wec);
        if (wec && wec != asio::error::would_block && wec != asio::error::try_again) break;
        SkipSent(bufs, sent);
      }
    }
    if (asio::buffer_size(bufs) > 0) {
      tcp.expires_after(opts.io_timeout);
      auto [ec, n] = co_await asio::async_write(stream, bufs, use);
      if (ec) break;
    }
    if (close) {
      co_await CloseAfterAnswer(stream, buf);
      co_return Http1End::kClosed;
    }
    ex.response.reset();  // the answer is sent: its body goes at once
    in_request = false;
  }

  if (status != 0 && tcp.socket().is_open()) {
    out.clear();
    AppendErrorAnswer(out, status);
    tcp.expires_after(opts.io_timeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), use);
    if (!ec) {
      co_await CloseAfterAnswer(stream, buf);
      co_return Http1End::kClosed;
    }
  }
  tcp.close();
  co_return Http1End::kClosed;
}
#pragma GCC diagnostic pop

// The HTTP/1.1 connection loop over any stream: the request loop until the
// connection is done, which leaves the stream closed.
template <class Stream>
boost::asio::awaitable<void> ServeHttp1(Engine& engine, Stream& stream, const ConnInfo& info) {
  co_await ServeHttp1Requests(engine, stream, info, {}, Http1Idle::kWait);
}

// Compiled once, in http1_read.cpp.
extern template boost::asio::awaitable<Http1End> ServeHttp1Requests<boost::beast::tcp_stream>(
    Engine&, boost::beast::tcp_stream&, const ConnInfo&, std::string_view, Http1Idle, std::unique_ptr<Http1Parked>*);
extern template boost::asio::awaitable<void> ServeHttp1<boost::beast::tcp_stream>(Engine&, boost::beast::tcp_stream&,
                                                                                  const ConnInfo&);

}  // namespace httpd
