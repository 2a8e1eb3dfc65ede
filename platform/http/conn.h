// The Asio and Beast side of the HTTP server: the engine that owns the
// threads, and the HTTP/1.1 connection loop as a template over the stream
// type, so that a TLS listener can run the same loop over an ssl::stream.
// server.h describes how the pieces fit; include this file only in the few
// translation units that do socket work.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <string>
#include <string_view>

#include "platform/http/server.h"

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
          boost::asio::post(pool_, [this, &ex, done = std::move(done)]() mutable {
            Run(ex);
            // Back to the executor done is bound to, the connection's
            // strand. This thread never runs that strand, so dispatch
            // queues it there: one hand-off each way.
            boost::asio::dispatch(std::move(done));
          });
        },
        token);
  }

  void Dispatch(Exchange& ex, boost::asio::any_completion_handler<void()> done) override {
    AsyncRun(ex, std::move(done));
  }

  // Runs the I/O context on options().io_threads threads, the calling one
  // among them, until StopIo.
  void RunIo();
  void StopIo() { io_.stop(); }

 private:
  static void Prepare(Exchange& ex);
  // Runs the handler and finishes the answer; a throw is logged and marks
  // the exchange as panicked.
  void Run(Exchange& ex) noexcept;

  Handler handler_;
  ServerOptions options_;
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_;
};

// Reads one request straight into an httpd::Request, checking what Beast
// leaves to its user: the protocol version, the target, the Host header and
// the transfer codings.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(Request& req, const ServerOptions& options);

  // The status to answer instead of serving the request (400, 501, 505), or 0.
  int reject() const { return reject_; }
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

  Request& req_;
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

// Appends the whole answer for status with a text body and "Connection: close".
void AppendErrorAnswer(std::string& out, int status);

// Whether the connection closes after this exchange.
bool ClosesAfter(const RequestParser& parser, const Exchange& ex);

// Appends the status line and header fields of the finished answer, and the
// body when it is small; gives the body part still to send after out.
std::string_view AppendAnswer(std::string& out, const Exchange& ex, bool close);

// "ip:port", IPv6 in brackets, an IPv4-mapped address as plain IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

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

// The HTTP/1.1 connection loop: reads requests one after the other (bytes
// of pipelined requests wait in the read buffer), runs each through the
// engine's worker pool and writes its answer in one write. It returns when
// the connection is done and leaves the stream closed; it never throws.
// stream and info belong to the caller and must outlive the loop (pass a
// named ConnInfo, not a temporary: g++ 12 mishandles temporaries in
// co_await expressions).
template <class Stream>
boost::asio::awaitable<void> ServeHttp1(Engine& engine, Stream& stream, const ConnInfo& info) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  auto& tcp = boost::beast::get_lowest_layer(stream);
  const ServerOptions& opts = engine.options();
  const auto use = asio::as_tuple(asio::use_awaitable);

  boost::beast::flat_buffer buf;
  Exchange ex;
  std::string out;
  std::optional<RequestParser> parser;
  int status = 0;

  for (bool first = true;; first = false) {
    ResetRequest(ex.request, info);
    if (!first && buf.size() == 0) {
      // Idle between requests: wait for the first byte of the next one.
      tcp.expires_after(opts.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), use);
      if (ec) break;
      buf.commit(n);
    }
    tcp.expires_after(opts.header_timeout);
    parser.emplace(ex.request, opts);
    {
      auto [ec, n] = co_await http::async_read_header(stream, buf, *parser, use);
      if (ec) {
        status = ReadFailureStatus(ec, *parser, pendingText(buf));
        break;
      }
    }
    if (!parser->is_done()) {
      tcp.expires_after(opts.io_timeout);
      if (parser->wants_continue()) {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinueAnswer), use);
        if (ec) break;
      }
      auto [ec, n] = co_await http::async_read(stream, buf, *parser, use);
      if (ec) {
        status = ReadFailureStatus(ec, *parser, pendingText(buf));
        break;
      }
    }

    co_await engine.AsyncRun(ex, asio::use_awaitable);
    if (ex.panicked) break;

    const bool close = ClosesAfter(*parser, ex);
    out.clear();
    std::string_view rest = AppendAnswer(out, ex, close);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out), asio::buffer(rest.data(), rest.size())};
    tcp.expires_after(opts.io_timeout);
    auto [ec, n] = co_await asio::async_write(stream, bufs, use);
    if (ec) break;
    if (close) {
      co_await CloseAfterAnswer(stream, buf);
      co_return;
    }
    ex.response.reset();  // an idle connection keeps no answer
    if (out.capacity() > 64 * 1024) std::string().swap(out);
  }

  if (status != 0 && tcp.socket().is_open()) {
    out.clear();
    AppendErrorAnswer(out, status);
    tcp.expires_after(opts.io_timeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), use);
    if (!ec) {
      co_await CloseAfterAnswer(stream, buf);
      co_return;
    }
  }
  tcp.close();
}

// Compiled once, in server.cpp.
extern template boost::asio::awaitable<void> ServeHttp1<boost::beast::tcp_stream>(Engine&, boost::beast::tcp_stream&,
                                                                                  const ConnInfo&);

}  // namespace httpd
