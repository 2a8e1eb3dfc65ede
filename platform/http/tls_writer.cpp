#include "platform/http/tls_writer.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <climits>

namespace httpd {

namespace asio = boost::asio;

// The SSL's write BIO: appends every record to the writer's buffer, and
// never refuses one.
struct TlsWriterBio {
  static int Write(BIO* b, const char* data, size_t n, size_t* written) {
    auto* w = static_cast<TlsWriter*>(BIO_get_data(b));
    if (!w) return 0;
    w->sealed_.append(data, n);
    *written = n;
    return 1;
  }
  static long Ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static const BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls records");
      BIO_meth_set_write_ex(m, &Write);
      BIO_meth_set_ctrl(m, &Ctrl);
      return m;
    }();
    return method;
  }
};

TlsWriter::TlsWriter(SSL* ssl, asio::ip::tcp::socket& socket)
    : ssl_(ssl), bio_(BIO_new(TlsWriterBio::Method())), socket_(socket) {
  BIO_set_data(bio_, this);
  BIO_set_init(bio_, 1);
  // The read side stays as it is; the SSL owns the new BIO from here on
  // and frees the old one (its read side keeps its own reference).
  SSL_set_bio(ssl_, SSL_get_rbio(ssl_), bio_);
  // One SSL_write seals a whole batch, not one record of it.
  SSL_clear_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE);
}

TlsWriter::~TlsWriter() { BIO_set_data(bio_, nullptr); }

boost::system::error_code TlsWriter::seal(std::string_view plain) {
  while (!plain.empty()) {
    // Our BIO takes every record: SSL_write seals all it is given (or, in
    // partial-write mode, a record at a time) or fails.
    const int n = static_cast<int>(std::min<std::size_t>(plain.size(), INT_MAX));
    ERR_clear_error();
    const int sealed = SSL_write(ssl_, plain.data(), n);
    if (sealed <= 0) {
      const unsigned long e = ERR_get_error();
      return e ? boost::system::error_code(static_cast<int>(e), asio::error::get_ssl_category())
               : asio::error::make_error_code(asio::error::broken_pipe);
    }
    plain.remove_prefix(static_cast<std::size_t>(sealed));
  }
  return {};
}

asio::awaitable<boost::system::error_code> TlsWriter::Write(std::string_view plain) {
  if (auto ec = seal(plain)) co_return ec;
  co_return co_await flush();
}

asio::awaitable<boost::system::error_code> TlsWriter::Write(const Http2Output& out) {
  // One text for the cipher, so that every record but the last is full.
  std::string_view plain;
  if (out.spliced()) {
    joined_.clear();
    out.ForEach([&](std::string_view part) { joined_.append(part); });
    plain = joined_;
  } else {
    out.ForEach([&](std::string_view part) { plain = part; });
  }
  if (auto ec = seal(plain)) co_return ec;
  co_return co_await flush();
}

asio::awaitable<boost::system::error_code> TlsWriter::flush() {
  // What reading makes the SSL write may come while the socket write is
  // under way: it goes to sealed_, and out with the next Write.
  writing_.swap(sealed_);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(writing_), asio::as_tuple(asio::use_awaitable));
  writing_.clear();
  // One buffer keeps its room between writes, not two.
  if (sealed_.empty()) sealed_.swap(writing_);
  co_return ec;
}

}  // namespace httpd
