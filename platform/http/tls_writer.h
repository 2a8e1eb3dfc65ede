// The sending side of a TLS connection after its handshake, without the
// SSL stream's per-record round trips: what is to be sent is sealed into
// full-size TLS records in a buffer of our own, and the records of one
// write leave in one socket write.
//
//   asio::ssl::stream<beast::tcp_stream> stream(...);   // handshake done
//   httpd::TlsWriter writer(stream.native_handle(), beast::get_lowest_layer(stream).socket());
//   auto ec = co_await writer.Write(frames);           // the stream still reads
//
// The writer takes the SSL's write side over for good: the SSL stream must
// not write (nor shut down) afterwards; it goes on reading, and whatever
// reading makes the SSL send (an alert, a key update) waits in pending()
// for the next Write. Only one Write runs at a time, on the connection's
// strand, which is where the stream reads too.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

#include "platform/http/h2_output.h"

namespace httpd {

class TlsWriter {
 public:
  // ssl has finished its handshake; socket is its connection's.
  TlsWriter(SSL* ssl, boost::asio::ip::tcp::socket& socket);
  ~TlsWriter();
  TlsWriter(const TlsWriter&) = delete;
  TlsWriter& operator=(const TlsWriter&) = delete;

  // Records sealed and not yet written.
  bool pending() const { return !sealed_.empty(); }
  // Seals plain (which may be empty, to send only what is pending) and
  // writes the records out; an error when the SSL refuses or the socket
  // fails.
  boost::asio::awaitable<boost::system::error_code> Write(std::string_view plain);
  // Spliced parts would be sealed where they are, each DATA frame's header
  // and its body as records of their own: the records' count (the
  // cipher's setup and tag, and twice the records for the client to open)
  // costs more than the copy saves (54 KB states over HTTP/2, two CPUs:
  // about 54,000 answers/s spliced against 55,900 copied). The session
  // copies them instead.
  static constexpr bool kSplice = false;
  // The same for each part of out, in order, in one socket write.
  boost::asio::awaitable<boost::system::error_code> Write(const Http2Output& out);

 private:
  friend struct TlsWriterBio;  // appends the SSL's records to sealed_

  // Seals plain into sealed_; an error when the SSL refuses.
  boost::system::error_code seal(std::string_view plain);
  boost::asio::awaitable<boost::system::error_code> flush();

  SSL* ssl_;
  BIO* bio_;
  boost::asio::ip::tcp::socket& socket_;
  std::string sealed_;   // what the SSL wrote since the last Write began
  std::string writing_;  // what the socket write under way sends
  std::string joined_;   // the parts of an Http2Output, as one text
};

}  // namespace httpd
