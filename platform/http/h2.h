// HTTP/2 on one connection: an nghttp2 server session driven from any Asio
// stream, with each request run through the Dispatcher on the worker pool.
//
//   // after a TLS handshake that chose "h2", or on a plain socket whose
//   // client speaks HTTP/2 from the first byte:
//   const httpd::ConnInfo info{remote_addr, true};
//   co_await httpd::ServeHttp2(engine, stream, info);
//
// The connection runs three coroutines on its strand. The reader feeds what
// arrives to the session, which collects each stream's request (pseudo-header
// fields, header fields, body) and hands every complete one to the worker
// pool, so the streams of one connection run at the same time. The writer
// sends what the session has to send, coalesced into writes of up to 64 KiB
// (over TLS, sealed into records by a TlsWriter and written at once), and
// sleeps on the session's wake-up timer otherwise; an answer coming back
// from the pool, or input that lets more go out (a WINDOW_UPDATE), wakes it.
// The guard closes the connection under a write that takes longer than
// io_timeout.
//
// Requests look as over HTTP/1.1: proto "HTTP/2.0", the :path split into a
// decoded path and the raw query, :authority as the host. Answers are the
// handler's BufferedResponse: lower-case field names, no connection-specific
// fields, a content-length for every body sent, no DATA for HEAD. A handler
// that panics has its stream reset with INTERNAL_ERROR; the connection goes
// on.
//
// Limits: at most 100 streams at once (SETTINGS_MAX_CONCURRENT_STREAMS, and
// as many requests on the worker pool), a header block of
// ServerOptions::max_header_bytes (431 beyond), a body of max_body_bytes
// (413 beyond) or of what its route reads (body_limit: a longer body is
// dropped as it comes, the request served without it and the rest of its
// stream reset), all bodies of the connection an eighth of body_budget (503
// beyond). A client that resets streams faster than 100 per second after a
// burst of 200 is sent GOAWAY with ENHANCE_YOUR_CALM and dropped. A request
// whose body brings no bytes for io_timeout has its stream reset with
// CANCEL, whatever other frames (PINGs) come meanwhile. A connection
// without streams for idle_timeout, or with an answer that waits for window
// and no input for io_timeout, is sent GOAWAY and closed. Bad client magic
// gets GOAWAY with PROTOCOL_ERROR and a close. A held request (http.h)
// waits on its stream without a worker; the stream's reset or the
// connection's end cancels it. When the engine drains, the connection is
// sent GOAWAY (NO_ERROR, naming the last stream taken), the streams already
// open are finished, and the connection ends.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/h2_output.h"
#include "platform/http/http1.h"  // ConnInfo, ResetRequest

namespace httpd {

// The protocol state of one HTTP/2 connection; the I/O is ServeHttp2's.
// Every member runs on the connection's strand.
class Http2Session {
 public:
  // strand is the connection's; answers from the pool come back there.
  Http2Session(Dispatcher& dispatcher, const ServerOptions& options, const ConnInfo& info,
               boost::asio::any_io_executor strand);
  // Requests still on the pool finish there; their answers are dropped.
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Takes bytes read from the client.
  void Receive(std::string_view data);
  // The client will send nothing more (end of stream or a read error).
  void InputEnded();
  bool input_ended() const;
  // Whether the reader should go on reading: the session wants input, or
  // the connection is closing and what the client still sends is drained.
  bool WantsInput() const;

  // Appends frames to send to out until it holds about limit bytes: the
  // larger parts of answer bodies spliced in from where they are.
  void TakeOutput(Http2Output& out, std::size_t limit = 64 * 1024);
  // Writing failed: nothing more can be sent.
  void OutputFailed();
  // Nothing more will be sent: the session is over, or the connection is.
  bool Finished();

  // When the connection is to be ended for lack of activity (max() for
  // never), and the check when that time has come: GOAWAY if it still holds.
  std::chrono::steady_clock::time_point Deadline() const;
  void CheckDeadline();
  // The server stops: GOAWAY with NO_ERROR and the last stream taken; the
  // session finishes the streams it has and ends.
  void Drain();

  // The writer sleeps on this timer; cancelling it wakes the writer.
  boost::asio::steady_timer& wake();

  // A write is under way since now, or is over; the guard of writes sleeps
  // on guard() until WriteDeadline (max() while no write is under way).
  void WriteStarted();
  void WriteEnded();
  // The writer is done: the guard may end.
  void WriterDone();
  bool writer_done() const;
  std::chrono::steady_clock::time_point WriteDeadline() const;
  boost::asio::steady_timer& guard();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

namespace http2detail {

template <class Stream>
boost::asio::awaitable<void> readLoop(Http2Session& session, Stream& stream) {
  namespace asio = boost::asio;
  std::array<char, 32 * 1024> buf;
  while (session.WantsInput()) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    session.Receive({buf.data(), n});
  }
  session.InputEnded();
}

// Writes what the session gives straight to the stream, its parts in one
// gathering write.
template <class Stream>
struct PlainOutput {
  static constexpr bool kSplice = true;
  Stream& stream;
  std::vector<boost::asio::const_buffer> parts;
  bool pending() const { return false; }
  boost::asio::awaitable<boost::system::error_code> Write(const Http2Output& out) {
    parts.clear();
    out.ForEach([&](std::string_view p) { parts.emplace_back(p.data(), p.size()); });
    auto [ec, n] = co_await boost::asio::async_write(stream, parts, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }
};

// output sends what the session gives: pending() says whether it holds
// bytes of its own still to send, Write(out) sends them and out, and
// kSplice whether it takes spliced parts where they are.
template <class Stream, class Output>
boost::asio::awaitable<void> writeLoop(Http2Session& session, Stream& stream, Output& output) {
  namespace asio = boost::asio;
  auto& tcp = boost::beast::get_lowest_layer(stream);
  const auto use = asio::as_tuple(asio::use_awaitable);
  auto& wake = session.wake();
  Http2Output out(Output::kSplice);
  for (;;) {
    out.clear();
    session.TakeOutput(out);
    if (!out.empty() || output.pending()) {
      session.WriteStarted();
      auto ec = co_await output.Write(out);
      out.clear();  // lets go of the answers spliced in
      session.WriteEnded();
      if (ec) {
        session.OutputFailed();
        break;
      }
      continue;
    }
    if (session.Finished()) break;
    wake.expires_at(session.Deadline());
    auto [ec] = co_await wake.async_wait(use);
    if (!ec) session.CheckDeadline();
  }
  // Nothing more to send. Closing now, with input unread, would make the
  // kernel reset the connection and could cost the client our last frames
  // (a GOAWAY): shut down sending and drain what the client still sends for
  // a short while, until it closes.
  if (!session.input_ended()) {
    boost::beast::error_code ec;
    tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    wake.expires_after(std::chrono::seconds(2));
    while (!session.input_ended()) {
      auto [err] = co_await wake.async_wait(use);
      if (!err) break;
    }
  }
  tcp.close();
  session.WriterDone();
}

// Closes the connection when one write has taken longer than io_timeout (a
// client that stops reading), which ends the pending reads and writes.
template <class Stream>
boost::asio::awaitable<void> guardLoop(Http2Session& session, Stream& stream) {
  namespace asio = boost::asio;
  auto& guard = session.guard();
  while (!session.writer_done()) {
    guard.expires_at(session.WriteDeadline());
    auto [ec] = co_await guard.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec && std::chrono::steady_clock::now() >= session.WriteDeadline()) {
      boost::beast::get_lowest_layer(stream).close();
    }
  }
}

}  // namespace http2detail

// Serves HTTP/2 on stream until the connection ends, and leaves the stream
// closed; it never throws. stream's lowest layer is a beast::tcp_stream on
// the connection's strand. What the session sends goes through output
// (PlainOutput writes it to stream). stream, output and info belong to the
// caller and must outlive the loop (pass a named ConnInfo, not a
// temporary).
template <class Stream, class Output>
boost::asio::awaitable<void> ServeHttp2(Engine& engine, Stream& stream, Output& output, const ConnInfo& info) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The session keeps the deadlines: no timeout of the stream's own is left
  // over from before (a handshake's).
  boost::beast::get_lowest_layer(stream).expires_never();
  Http2Session session(engine, engine.options(), info, stream.get_executor());
  Drain::Hook drain_hook(engine.drain(), stream.get_executor(), [&session] { session.Drain(); });
  co_await (http2detail::readLoop(session, stream) && http2detail::writeLoop(session, stream, output) &&
            http2detail::guardLoop(session, stream));
}

template <class Stream>
boost::asio::awaitable<void> ServeHttp2(Engine& engine, Stream& stream, const ConnInfo& info) {
  http2detail::PlainOutput<Stream> output{stream, {}};
  co_await ServeHttp2(engine, stream, output, info);
}

// Compiled once, in h2.cpp.
extern template boost::asio::awaitable<void> ServeHttp2<boost::beast::tcp_stream>(Engine&, boost::beast::tcp_stream&,
                                                                                  const ConnInfo&);

}  // namespace httpd
