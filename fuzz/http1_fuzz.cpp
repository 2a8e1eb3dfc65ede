// Whole HTTP/1.1 connections through the real server stack: the input is
// every byte a client sends on one connection before it stops sending. The
// connection loop, request parser, router, both gates and every handler run
// over a store in a temporary directory, as in the hub process.
//
// The store is put back into one known state before every input: a
// signed-in session and a guest session (their cookies and CSRF tokens are
// in the dictionary), two networks, and two peers with fixed API keys (the
// dictionary has alpha's credentials). The admin password is
// "fuzz-password", hashed at the lowest cost so that a sign-in stays fast.
//
// Checked beyond the sanitizers: the loop ends once the input is used up,
// without an exception; every answer starts with a status line; no handler
// panics; the password hash never leaves the server unless the input
// carried it.
//
// With HTTP1_FUZZ_SHOW set, the answers are printed, for looking at what
// an input reaches:
//   HTTP1_FUZZ_SHOW=1 build/fuzz/fuzz/http1_fuzz fuzz/corpus/http1_fuzz/sign-in
#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "hub/app/app.h"
#include "lib/webutil/access_log.h"
#include "platform/base/bcrypt.h"
#include "platform/base/log.h"
#include "platform/http/http1.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr size_t kMaxInput = 64 * 1024;
// What one connection may get back before the rest is no longer kept.
constexpr size_t kMaxOutput = 4 * 1024 * 1024;

constexpr std::string_view kPassword = "fuzz-password";
constexpr std::string_view kSignedIn = "SIGNEDIN234567ABCDEFGHIJKLMNOPQR";
constexpr std::string_view kSignedInCSRF = "CSRFTOKEN234567ABCDEFGHIJKLMNOPQ";
constexpr std::string_view kGuest = "GUESTSESSION234567ABCDEFGHIJKLMN";
constexpr std::string_view kGuestCSRF = "GUESTCSRF234567ABCDEFGHIJKLMNOPQ";
constexpr std::string_view kAlphaKey = "PEERAPIKEY234567ABCDEFGHIJKLMNOP";
constexpr std::string_view kBetaKey = "BETAAPIKEY234567ABCDEFGHIJKLMNOP";

// One client connection held in memory: reads give the client's bytes and
// then end of stream; writes are kept. It also plays the stream's lowest
// layer, the socket, where closing ends both directions.
class MemoryStream {
 public:
  using executor_type = asio::io_context::executor_type;

  MemoryStream(executor_type ex, std::string_view input) : ex_(ex), in_(input) {}

  executor_type get_executor() const { return ex_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          beast::error_code ec;
          std::size_t n = 0;
          if (!open_) {
            ec = asio::error::bad_descriptor;
          } else if (asio::buffer_size(bufs) == 0) {
            // Nothing asked for, nothing read.
          } else if (pos_ == in_.size()) {
            ec = asio::error::eof;
          } else {
            n = asio::buffer_copy(bufs, asio::buffer(in_.data() + pos_, in_.size() - pos_));
            pos_ += n;
          }
          asio::post(ex_, asio::append(std::move(handler), ec, n));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          beast::error_code ec;
          std::size_t n = 0;
          if (!open_ || shut_) {
            ec = asio::error::broken_pipe;
          } else {
            n = asio::buffer_size(bufs);
            size_t keep = std::min(n, kMaxOutput - std::min(kMaxOutput, out_.size()));
            size_t old = out_.size();
            out_.resize(old + keep);
            asio::buffer_copy(asio::buffer(out_.data() + old, keep), bufs);
          }
          asio::post(ex_, asio::append(std::move(handler), ec, n));
        },
        token, buffers);
  }

  // The socket's part.
  void shutdown(asio::socket_base::shutdown_type, beast::error_code& ec) {
    ec = {};
    shut_ = true;
  }
  bool is_open() const { return open_; }
  // Reads finish at once here, so there is never one to cancel.
  void cancel(beast::error_code& ec) { ec = {}; }
  void close(beast::error_code& ec) {
    ec = {};
    open_ = false;
  }

  const std::string& output() const { return out_; }

 private:
  executor_type ex_;
  std::string_view in_;
  size_t pos_ = 0;
  std::string out_;
  bool open_ = true, shut_ = false;
};

void fail(std::string_view what) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

template <typename T>
T must(base::Result<T> r, std::string_view what) {
  if (!r) fail(std::string(what) + ": " + r.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct Hub {
  std::filesystem::path dir;
  std::unique_ptr<hub::app::App> app;
  std::unique_ptr<httpd::Engine> engine;
  std::string hash;  // of kPassword
};

Hub& hubOnce() {
  static Hub* h = [] {
    // The start-up lines (the generated password among them), every
    // diagnostic and the access log would drown the fuzzer's own output;
    // a handler panic is a finding.
    base::StdLog().SetOutput([](std::string_view line) {
      if (line.starts_with("http: panic")) fail(line);
    });
    webutil::accessLog.SetOutput([](std::string_view) {});

    auto* h = new Hub;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/http1_fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp " + pattern);
    h->dir = pattern;
    std::atexit([] { std::filesystem::remove_all(hubOnce().dir); });

    h->app = must(hub::app::NewApp(hub::app::Config{h->dir.string(), "127.0.0.1:0", false}), "NewApp");
    h->hash = must(base::BcryptHash(kPassword, base::kBcryptMinCost), "BcryptHash");
    httpd::ServerOptions options;
    options.io_threads = 1;
    options.workers = 1;
    h->engine = std::make_unique<httpd::Engine>(h->app->handler(), options);
    return h;
  }();
  return *h;
}

// Puts the store back into the state every input starts from.
void resetStore(Hub& h) {
  auto& db = h.app->service->database();
  auto tx = must(db.Begin(sqliteutil::TxKind::kImmediate), "BEGIN");
  int64_t now = std::time(nullptr);
  auto exec = [&](std::string_view sql, std::initializer_list<sqliteutil::Arg> args = {}) {
    must(tx->Exec(sql, args), sql);
  };
  exec("DELETE FROM sessions");
  exec("DELETE FROM signed_out");
  exec("INSERT INTO sessions VALUES (?, ?, 1, ?, ?), (?, ?, 0, ?, ?)",
       {kSignedIn, kSignedInCSRF, now, now, kGuest, kGuestCSRF, now, now});
  exec("DELETE FROM peers");
  exec("DELETE FROM networks");
  exec("INSERT INTO networks VALUES (1, 'office', X'0a010200'), (2, 'lab', X'c0a80700')");
  exec(
      "INSERT INTO peers VALUES (1, 1, 100, ?, 'alpha', X'01020304', 51820, 0, X'', X''),"
      " (1, 2, 101, ?, 'beta', X'20010db8000000000000000000000001', 443, 1,"
      " X'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f',"
      " X'202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f')",
      {kAlphaKey, kBetaKey});
  exec("UPDATE config SET Password = ? WHERE ConfigID = 1", {sqliteutil::Arg::Blob(h.hash)});
  must(tx->Commit(), "COMMIT");
  // The audit trail of the last input: without this it grows by a few
  // lines for every input.
  std::error_code ec;
  std::filesystem::resize_file(h.dir / "audit.log", 0, ec);
  h.app->signins.Clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  Hub& h = hubOnce();
  resetStore(h);

  auto& io = h.engine->io();
  io.restart();
  MemoryStream stream(io.get_executor(), std::string_view(reinterpret_cast<const char*>(data), size));
  const httpd::ConnInfo info{"192.0.2.7:40000", false};
  bool done = false;
  // The worker pool holds the request while the loop waits for it; the
  // guard keeps the I/O context running until the loop is over.
  auto guard = asio::make_work_guard(io);
  asio::co_spawn(io, httpd::ServeHttp1(*h.engine, stream, info), [&](std::exception_ptr e) {
    if (e) fail("the connection loop threw");
    done = true;
    guard.reset();
  });
  io.run();
  FUZZ_CHECK(done);

  const std::string& out = stream.output();
  static const bool show = std::getenv("HTTP1_FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "%s\n", out.c_str());
  if (!out.empty()) FUZZ_CHECK(out.starts_with("HTTP/1.1 "));
  // (An input may carry the hash itself, which the fuzzer picks up from
  // this very comparison, and get it echoed back.)
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.find(h.hash) == std::string_view::npos) FUZZ_CHECK(out.find(h.hash) == std::string::npos);
  return 0;
}
