/*
 * Drives the HTTP/2 server end to end over loopback TCP and checks what comes back on the wire. A
 * real listener runs on a thread of its own and gives each accepted socket to the HTTP/2 loop,
 * while the test thread plays the client through an nghttp2 client session on a blocking socket.
 * Requests are first queued in that session and go out when the test pumps it or takes the bytes
 * and sends them by hand. nghttp2's callbacks then file what arrives under its stream id, where
 * the checks read it. Handlers run on server threads, so what they share with a test is atomic, a
 * promise or a locked helper, and is declared before the server so that it outlives it.
 */
#include "platform/http/h2.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "lib/webutil/access_log.h"
#include "platform/base/log.h"
#include "platform/http/hooks_testing.h"
#include "platform/http/server.h"

namespace httpd {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// ---- The server: a real Listener whose connections speak HTTP/2 from the
// first byte (prior knowledge), over plain TCP ----

asio::awaitable<void> serveH2(Engine& engine, asio::ip::tcp::socket socket, std::string remote) {
  // The stream and the ConnInfo are locals of this coroutine, so they live in its frame until the
  // connection has ended, as ServeHttp2 requires of its references. The socket and address come by
  // value for the same reason: the accept callback that starts this returns at once.
  boost::beast::tcp_stream stream(std::move(socket));
  const ConnInfo info{std::move(remote), false};
  co_await ServeHttp2(engine, stream, info);
}

// Runs a Listener on a background thread for the length of a test. Construction listens,
// destruction shuts down and joins, and Drain followed by Served checks a graceful stop in
// between.
class H2Server {
 public:
  // Listening happens on the calling thread and only Serve moves to the new one, so port() can be
  // read as soon as the constructor returns. If listening fails, the test is marked as failed and
  // no thread is started.
  H2Server(Handler handler, ServerOptions opts = {}) {
    auto l = Listener::Listen("127.0.0.1:0", std::move(handler), opts);
    if (!l) {
      ADD_FAILURE() << l.error().text();
      return;
    }
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      Engine& engine = listener_->engine();
      // Starts one detached coroutine for each accepted connection, on the socket's own executor,
      // which is read before the socket is moved away.
      served_ = listener_->Serve([&engine](AcceptedSocket&& a) {
        auto exec = a.socket.get_executor();
        asio::co_spawn(exec, serveH2(engine, std::move(a.socket), std::move(a.remote_addr)), asio::detached);
      });
    });
  }
  // Shutdown comes before the join, since the thread is inside Serve until the listener stops.
  // After Served() the thread is already joined, which the joinable() check allows for.
  ~H2Server() {
    if (listener_) listener_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return listener_->port(); }
  void Drain(std::chrono::milliseconds grace) { listener_->Drain(grace); }
  // Waits for Serve to return; whether it returned success.
  bool Served() {
    // Blocks until Serve returns, so call it after Drain, and once: joining a thread a second time
    // throws. The join also makes the thread's write to served_ visible here without a lock.
    thread_.join();
    return served_ && *served_;
  }

 private:
  std::unique_ptr<Listener> listener_;
  std::optional<base::Result<void>> served_;
  std::thread thread_;
};

// ---- The client: nghttp2's own client session on a blocking socket ----

struct Reply {
  // Stays 0 until a :status field arrives, so a test that expects 0 shows that the stream was
  // reset before any answer header.
  int status = 0;
  // Holds :status as well as the ordinary fields. A repeated name keeps its last value.
  std::map<std::string, std::string> fields;
  std::string body;
  int data_frames = 0;
  bool closed = false;
  uint32_t error = 0;  // of the stream's close: NGHTTP2_INTERNAL_ERROR for a reset
};

// Used from one thread at a time: there is no reader in the background, so replies change only
// while RunUntil or one of its callers is running. The session keeps a pointer to this object for
// its callbacks, so the object has to stay where it was built.
class H2Client {
 public:
  // window: the SETTINGS_INITIAL_WINDOW_SIZE the client announces.
  // auto_window: WINDOW_UPDATE as data is read (else never).
  explicit H2Client(uint16_t port, uint32_t window = 65535, bool auto_window = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};  // a guard against a hung test, not a measured time
    // When the 10 seconds run out, recv gives -1 with EAGAIN and ReadOnce returns false with eof_
    // still false. That is how eof() tells a stalled server from one that closed.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;

    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &onClose);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // With the option at 1 nghttp2 sends no WINDOW_UPDATE by itself, and nothing here reports data
    // as consumed, so a window once used up stays at zero.
    nghttp2_option_set_no_auto_window_update(opt, auto_window ? 0 : 1);
    nghttp2_session_client_new2(&ng_, cb, this, opt);
    // The session has its own copy of the options and callbacks, so both can go right after it is
    // created.
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    // Only queued here. The first bytes taken from the session are the client magic followed by
    // this SETTINGS frame, which governs the windows of streams and not that of the connection.
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, iv, 1);
    // The connection's own window, beyond the 64 KiB it starts with.
    if (window > 65535) nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(window));
  }
  ~H2Client() {
    // The session goes first, while uploads_, which its data providers point into, is still there.
    // No GOAWAY is sent: the server just sees the socket close.
    nghttp2_session_del(ng_);
    ::close(fd_);
  }

  uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  // The client's own end of the connection as "ip:port". Over loopback this is also what the
  // server sees as the remote address, so tests look for it in echoed requests and log lines.
  std::string LocalAddr() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(a.sin_port));
  }

  // Queues a request; gives its stream id.
  int32_t Submit(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
                 std::vector<std::pair<std::string, std::string>> extra = {}) {
    // Pseudo-header fields lead the list, since HTTP/2 requires them before ordinary fields; extra
    // fields are appended after them.
    std::vector<std::pair<std::string, std::string>> f = {
        {":method", method}, {":scheme", "http"}, {":authority", "h2.test"}, {":path", path}};
    for (auto& e : extra) f.push_back(std::move(e));
    // The entries point into the strings of f, so f has to be complete before this loop: growing
    // it later could move the strings. nghttp2 copies names and values on submit, so f may go when
    // the method returns.
    std::vector<nghttp2_nv> nv;
    for (auto& [n, v] : f) {
      nv.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    // nghttp2 reads the body later, when it builds DATA frames, so the upload is kept until the
    // client is destroyed. It sits behind a pointer so that growth of uploads_ does not move it
    // under the provider.
    auto up = std::make_unique<Upload>();
    nghttp2_data_provider provider{};
    if (body) {
      up->data = std::move(*body);
      provider.source.ptr = up.get();
      provider.read_callback = &readUpload;
    }
    // Without a provider the HEADERS frame itself ends the stream. An empty but present body would
    // instead end it with an empty DATA frame.
    int32_t id = nghttp2_submit_request(ng_, nullptr, nv.data(), nv.size(), body ? &provider : nullptr, nullptr);
    uploads_.push_back(std::move(up));
    replies_[id];
    return id;
  }

  // Sends what is queued and reads until done() holds or the connection
  // ends; false when it ended (or stalled) first.
  bool RunUntil(const std::function<bool()>& done) {
    // Each turn sends first, then asks done(), then blocks in one read. So a request is on its way
    // before done() is first asked, and whatever done() itself queues goes out on the next turn.
    // done() runs many times and may have side effects.
    for (;;) {
      if (!Flush()) return done();
      if (done()) return true;
      if (!ReadOnce()) return done();
    }
  }
  bool Complete(int32_t id) {
    // A stream counts as closed when both sides have ended it or when it was reset, so true alone
    // does not mean success: check the reply's error and status too.
    return RunUntil([&] { return replies_[id].closed; });
  }
  // Reads until the server closes the connection.
  void RunToEnd() {
    // Also returns after a stall of 10 seconds, so callers check eof() to know that the server
    // really closed.
    RunUntil([] { return false; });
  }

  Reply& reply(int32_t id) { return replies_[id]; }
  bool eof() const { return eof_; }
  std::optional<uint32_t> goaway() const { return goaway_; }
  nghttp2_session* session() { return ng_; }
  int fd() const { return fd_; }
  bool connected() const { return connected_; }

  // Everything nghttp2 has queued, appended to out instead of sent.
  void Take(std::string& out) {
    // p points into the session's own buffer and holds good only until the next call, so the bytes
    // are copied. The loop ends when nothing can be sent now, which includes DATA that waits for
    // window.
    const uint8_t* p;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(ng_, &p)) > 0) out.append(reinterpret_cast<const char*>(p), n);
  }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      // A send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return where SIGPIPE would end the test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  struct Upload {
    std::string data;
    size_t sent = 0;
  };

  bool Flush() {
    // A broken session has nothing useful to send. Reporting success lets RunUntil go on reading
    // until the server closes.
    if (broken_) return true;
    std::string out;
    Take(out);
    return Send(out);
  }
  bool ReadOnce() {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // A reset by the server counts as an end just like an orderly close; a timeout does not.
      eof_ = n == 0 || errno == ECONNRESET;
      return false;
    }
    // A session that fails on the input reads on without it, to the end.
    if (!broken_ && nghttp2_session_mem_recv(ng_, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)) < 0) {
      broken_ = true;
    }
    return true;
  }

  static H2Client& self(void* u) { return *static_cast<H2Client*>(u); }
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen, const uint8_t* value,
                      size_t vlen, uint8_t, void* u) {
    // Indexing creates the entry if needed, so frames on a stream that Submit did not open, such
    // as one made through session(), are recorded as well.
    Reply& r = self(u).replies_[f->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), nlen), v(reinterpret_cast<const char*>(value), vlen);
    if (n == ":status") r.status = std::stoi(v);
    r.fields[n] = v;
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
    // One DATA frame may arrive in several chunks, so frames are not counted here but in onFrame,
    // which runs once for each whole frame.
    self(u).replies_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* u) {
    if (f->hd.type == NGHTTP2_GOAWAY) self(u).goaway_ = f->goaway.error_code;
    // An empty DATA frame counts too, so data_frames at 0 means that the stream ended with its
    // HEADERS frame or a reset.
    if (f->hd.type == NGHTTP2_DATA) ++self(u).replies_[f->hd.stream_id].data_frames;
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* u) {
    Reply& r = self(u).replies_[id];
    r.closed = true;
    r.error = code;
    return 0;
  }
  static ssize_t readUpload(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* src, void*) {
    auto& up = *static_cast<Upload*>(src->ptr);
    // nghttp2 passes as length what the frame and the flow-control windows allow. The end flag is
    // set in the same call that hands over the last bytes, so the last DATA frame with data also
    // ends the stream.
    size_t n = std::min(length, up.data.size() - up.sent);
    std::memcpy(buf, up.data.data() + up.sent, n);
    up.sent += n;
    if (up.sent == up.data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  // Set once nghttp2 rejects what the server sent, and never cleared: from then on input is read
  // and thrown away.
  bool broken_ = false;
  nghttp2_session* ng_ = nullptr;
  std::map<int32_t, Reply> replies_;
  std::vector<std::unique_ptr<Upload>> uploads_;
  std::optional<uint32_t> goaway_;
};

// Lines of a logger while a test runs.
class LogCapture {
 public:
  // Takes over the logger's output and sets its flags to 0, so that WaitFor can match from the
  // start of a line. Create it before the server, so that the server's threads have stopped before
  // the sink goes away.
  explicit LogCapture(base::Logger& log = base::StdLog()) : log_(log), flags_(log.flags()) {
    log_.SetFlags(0);
    log_.SetOutput([this](std::string_view line) {
      // Lines come in from server threads while the test thread may be searching them.
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() {
    // The sink captures this, so it is taken out before the members are destroyed. The flags go
    // back to their old value; the output goes to an empty function, not to whatever was set
    // before.
    log_.SetOutput({});
    log_.SetFlags(flags_);
  }

  // Waits for a line that starts with prefix and gives it.
  std::string WaitFor(std::string_view prefix) {
    // Needed because a log line may be written after the client already has its answer. Lines that
    // came earlier are found at once; after 10 seconds the test is marked as failed and an empty
    // string is returned.
    std::unique_lock lock(mu_);
    std::string found;
    bool ok = cv_.wait_for(lock, 10s, [&] {
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) {
          found = l;
          return true;
        }
      }
      return false;
    });
    if (!ok) ADD_FAILURE() << "no log line starting with " << prefix;
    return found;
  }

 private:
  base::Logger& log_;
  int flags_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Letters that repeat every 26 bytes, shifted by one more at each multiple of 1000, so that lost
// or swapped chunks show. Indexes 0, 1 and 2 give 'a', 'h' and 'o'; index 1000 gives 7001 % 26 =
// 7, an 'h', where without the shift it would be a 'g'.
std::string pattern(size_t n) {
  std::string s(n, 'x');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

// A hash that depends on the order of the bytes, wrapping modulo 2^64. Test and handler both
// compute it with this function, so an upload can be checked without sending it back.
uint64_t fnv(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Answers with what the handler saw, one "name=value" line each.
void echo(ResponseWriter& w, Request& r) {
  // The order and spelling of these lines are matched byte for byte by echoed() in the first test,
  // so change both together.
  std::string out;
  out += "method=" + r.method + "\n";
  out += "target=" + r.target + "\n";
  out += "path=" + r.path + "\n";
  out += "raw_path=" + r.raw_path + "\n";
  out += "query=" + r.raw_query + "\n";
  out += "proto=" + r.proto + "\n";
  out += fmt::format("version={}.{}\n", r.proto_major, r.proto_minor);
  out += "host=" + r.host + "\n";
  out += "remote=" + r.remote_addr + "\n";
  out += fmt::format("tls={}\n", r.tls);
  out += "x-test=" + std::string(r.header.Get("X-Test")) + "\n";
  out += "body=" + r.body + "\n";
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write(out);
}

// Picks a behaviour by path, and echoes the request for a path it does not know.
void route(ResponseWriter& w, Request& r) {
  if (r.path == "/panic") base::Panic("stream boom");
  if (r.path == "/big") {
    (void)w.Write(pattern(64 * 1024));
    return;
  }
  if (r.path == "/big-shared") {
    // Built on first use and then shared by later answers. The bytes equal those of /big, so tests
    // can compare a shared body with a copied one.
    static const auto shared = std::make_shared<const std::string>(pattern(64 * 1024));
    (void)w.WriteShared(shared);
    return;
  }
  if (r.path == "/upload") {
    (void)w.Write(fmt::format("{} {:x}", r.body.size(), fnv(r.body)));
    return;
  }
  // 32 MiB, meant to be more than the socket buffers take while the client is not reading.
  if (r.path == "/huge") {
    (void)w.Write(std::string(32 << 20, 'h'));
    return;
  }
  if (r.path == "/nocontent") {
    w.WriteHeader(204);
    return;
  }
  if (r.path == "/connection") {
    // Two fields that HTTP/2 does not allow in an answer, next to one that must come through, with
    // its name in lower case.
    w.Header().Set("Connection", "close");
    w.Header().Set("Transfer-Encoding", "chunked");
    w.Header().Set("X-Mixed-Case", "kept");
    (void)w.Write("still open");
    return;
  }
  if (r.path == "/empty-head") {
    return;  // nothing written: a HEAD answer without a length
  }
  echo(w, r);
}

// ---- Requests and answers ----

TEST(Http2, RequestsReachTheHandlerAndAnswersComeBack) {
  H2Server srv(route);
  H2Client c(srv.port());
  ASSERT_TRUE(c.connected());
  const std::string remote = c.LocalAddr();

  struct Case {
    std::string name, method, path;
    std::optional<std::string> body;
    int status;
    std::string want_body;  // "" with data_frames 0 when nothing is sent
    std::string length;     // expected content-length, "-" for none
  };
  auto echoed = [&](std::string method, std::string target, std::string path, std::string raw_path, std::string query,
                    std::string body) {
    return "method=" + method + "\ntarget=" + target + "\npath=" + path + "\nraw_path=" + raw_path +
           "\nquery=" + query + "\nproto=HTTP/2.0\nversion=2.0\nhost=h2.test\nremote=" + remote +
           "\ntls=false\nx-test=yes\nbody=" + body + "\n";
  };
  // The target "/a%2Fb/c?x=1&y=%20" comes apart three ways: path is decoded to "/a/b/c", raw_path
  // keeps "%2F", and the query keeps "%20".
  const std::string get = echoed("GET", "/a%2Fb/c?x=1&y=%20", "/a/b/c", "/a%2Fb/c", "x=1&y=%20", "");
  const std::string post = echoed("POST", "/form", "/form", "/form", "", "k=v");
  // The length for HEAD is worked out from an echo that says HEAD, one byte longer than the one
  // for GET. The length 15 is that of "400 Bad Request", and 65536 is the 64 KiB of the shared
  // body.
  const Case kCases[] = {
      {"GET with query and escapes", "GET", "/a%2Fb/c?x=1&y=%20", std::nullopt, 200, get, std::to_string(get.size())},
      {"HEAD has the length but no DATA", "HEAD", "/a%2Fb/c?x=1&y=%20", std::nullopt, 200, "",
       std::to_string(echoed("HEAD", "/a%2Fb/c?x=1&y=%20", "/a/b/c", "/a%2Fb/c", "x=1&y=%20", "").size())},
      {"POST with a body", "POST", "/form", "k=v", 200, post, std::to_string(post.size())},
      {"204 has no length", "GET", "/nocontent", std::nullopt, 204, "", "-"},
      {"HEAD of an empty answer", "HEAD", "/empty-head", std::nullopt, 200, "", "-"},
      {"HEAD of a shared body", "HEAD", "/big-shared", std::nullopt, 200, "", "65536"},
      {"bad escape is 400", "GET", "/a%zz", std::nullopt, 400, "400 Bad Request", "15"},
      {"connection fields are dropped", "GET", "/connection", std::nullopt, 200, "still open", "10"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    int32_t id = c.Submit(k.method, k.path, k.body, {{"x-test", "yes"}});
    ASSERT_TRUE(c.Complete(id));
    Reply& r = c.reply(id);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.want_body);
    if (k.want_body.empty()) {
      // Not even an empty DATA frame is accepted: the HEADERS frame has to end the stream.
      EXPECT_EQ(r.data_frames, 0);
    }
    EXPECT_EQ(r.fields.contains("content-length") ? r.fields["content-length"] : "-", k.length);
    EXPECT_TRUE(r.fields.contains("date"));
    for (const char* name : {"connection", "transfer-encoding", "keep-alive"}) EXPECT_FALSE(r.fields.contains(name));
    if (k.path == "/connection") {
      EXPECT_EQ(r.fields["x-mixed-case"], "kept");
    }
  }
  // All on one connection, which the answers did not end.
  EXPECT_FALSE(c.eof());
}

TEST(Http2, AccessLogLineSaysHttp20) {
  LogCapture access(webutil::accessLog);
  H2Server srv(webutil::WithLogging(route));
  H2Client c(srv.port());
  int32_t id = c.Submit("GET", "/a%20b/?q=secret");
  ASSERT_TRUE(c.Complete(id));
  const std::string size = std::to_string(c.reply(id).body.size());
  std::string line = access.WaitFor(c.LocalAddr() + " ");
  // The logged path is decoded ("/a b/") and the query is left out. What follows the size is not
  // compared.
  EXPECT_TRUE(line.starts_with(c.LocalAddr() + " \"GET /a b/ HTTP/2.0\" 200 " + size + " ")) << line;
}

TEST(Http2, CurlGetsTheSameAnswers) {
  H2Server srv(route);
  const std::string url = fmt::format("http://127.0.0.1:{}", srv.port());
  struct Case {
    std::string args, want;
  };
  const Case kCases[] = {
      {"-w '%{http_version} %{http_code}' -o /dev/null " + url + "/big", "2 200"},
      {"-I -w '%{http_version} %{http_code}' -o /dev/null " + url + "/big", "2 200"},
      {"-d 'k=v' " + url + "/x", "body=k=v"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.args);
    // curl speaks HTTP/2 from the first byte, as this server expects. Its error text is merged
    // into the output, so a failure shows in the test's message.
    std::string cmd = "curl -sS --max-time 20 --http2-prior-knowledge " + k.args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose gives the exit status, which is 0 only if curl itself succeeded.
    EXPECT_EQ(::pclose(p), 0) << out;
    EXPECT_NE(out.find(k.want), std::string::npos) << out;
  }
}

// ---- Streams run at the same time ----

TEST(Http2, StreamsOfOneConnectionRunConcurrently) {
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  H2Server srv([&](ResponseWriter& w, Request& r) {
    if (r.path == "/wait") {
      // Only a second stream running at the same time can end this wait.
      (void)w.Write(release.wait_for(20s) == std::future_status::ready ? "released" : "never released");
    } else {
      released.set_value();
      (void)w.Write("releasing");
    }
  });
  H2Client c(srv.port());
  int32_t waiter = c.Submit("GET", "/wait");
  int32_t releaser = c.Submit("GET", "/release");
  // If the streams ran one after the other, /wait would hold up /release for its 20 seconds, and
  // the client's read would give up after 10, so this assertion would fail.
  ASSERT_TRUE(c.RunUntil([&] { return c.reply(waiter).closed && c.reply(releaser).closed; }));
  EXPECT_EQ(c.reply(waiter).body, "released");
  EXPECT_EQ(c.reply(releaser).body, "releasing");
}

// ---- Flow control and large bodies ----

TEST(Http2, LargeBodiesPassFlowControl) {
  H2Server srv(route);
  const std::string big = pattern(64 * 1024);
  {
    SCOPED_TRACE("64 KiB answers through 1 KiB stream windows, three at once, one of them a shared body");
    H2Client c(srv.port(), 1024);
    std::vector<int32_t> ids = {c.Submit("GET", "/big"), c.Submit("GET", "/big-shared"), c.Submit("GET", "/big")};
    ASSERT_TRUE(c.RunUntil(
        [&] { return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return c.reply(id).closed; }); }));
    for (int32_t id : ids) {
      EXPECT_EQ(c.reply(id).status, 200);
      EXPECT_EQ(c.reply(id).body.size(), big.size());
      EXPECT_TRUE(c.reply(id).body == big);
      // A stream's window never exceeds 1024 bytes, so 65536 bytes need at least 64 DATA frames.
      EXPECT_GT(c.reply(id).data_frames, 60);  // the windows cut it into many frames
    }
    auto fields = [&](int32_t id) {
      auto f = c.reply(id).fields;
      // The date may differ if the answers fall into different seconds. The other fields must be
      // the same for a shared body as for a copied one.
      f.erase("date");
      return f;
    };
    EXPECT_EQ(fields(ids[1]), fields(ids[0]));
  }
  {
    SCOPED_TRACE("1 MiB upload");
    H2Client c(srv.port());
    std::string up = pattern(1 << 20);
    int32_t id = c.Submit("POST", "/upload", up, {{"content-length", std::to_string(up.size())}});
    ASSERT_TRUE(c.Complete(id));
    EXPECT_EQ(c.reply(id).status, 200);
    EXPECT_EQ(c.reply(id).body, fmt::format("{} {:x}", up.size(), fnv(up)));
  }
}

// With the answer budget spent by the first answer of its own, the other
// streams wait before their handlers run, and each is served in turn as
// the bytes before it go out: every answer arrives whole.
TEST(Http2, StreamsWaitForTheAnswerBudgetAndAllArrive) {
  ServerOptions opts;
  // A budget of one byte is spent by any of these 64 KiB answers, and the client's 1 KiB windows
  // make each of them go out slowly.
  opts.answer_budget = 1;
  H2Server srv(route, opts);
  H2Client c(srv.port(), 1024);
  std::vector<int32_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(c.Submit("GET", i % 2 ? "/big-shared" : "/big"));
  ASSERT_TRUE(
      c.RunUntil([&] { return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return c.reply(id).closed; }); }));
  const std::string big = pattern(64 * 1024);
  for (int32_t id : ids) {
    EXPECT_EQ(c.reply(id).status, 200) << "stream " << id;
    EXPECT_TRUE(c.reply(id).body == big) << "stream " << id;
  }
}

TEST(Http2, OversizedRequestsAreRefusedAndTheConnectionGoesOn) {
  ServerOptions opts;
  opts.max_body_bytes = 1000;
  opts.max_header_bytes = 4096;
  std::atomic<int> runs = 0;
  H2Server srv(
      [&](ResponseWriter& w, Request& r) {
        ++runs;
        route(w, r);
      },
      opts);
  H2Client c(srv.port());
  struct Case {
    std::string name;
    size_t body;
    bool declared;
    size_t header;
    int status;
  };
  // The last row sends exactly max_body_bytes, so the limit itself is still accepted. The header
  // row sends no body at all, so the 431 comes from its 5000-byte field against the limit of 4096.
  const Case kCases[] = {
      {"declared length over the limit", 5000, true, 0, 413},
      {"body over the limit without a length", 5000, false, 0, 413},
      {"header block over the limit", 0, false, 5000, 431},
      {"at the limit", 1000, true, 0, 200},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    std::vector<std::pair<std::string, std::string>> extra;
    if (k.declared) extra.emplace_back("content-length", std::to_string(k.body));
    if (k.header) extra.emplace_back("x-big", std::string(k.header, 'h'));
    int32_t id = c.Submit("POST", "/upload", k.body ? std::optional(pattern(k.body)) : std::nullopt, extra);
    ASSERT_TRUE(c.Complete(id));
    EXPECT_EQ(c.reply(id).status, k.status);
    if (k.status != 200) {
      EXPECT_EQ(c.reply(id).body, fmt::format("{} {}", k.status, StatusText(k.status)));
      EXPECT_EQ(c.reply(id).error, 0u);  // the answer is complete; a reset that stops the upload is no error
    }
  }
  // Only the request at the limit reached the handler; the three refusals were answered without
  // it.
  EXPECT_EQ(runs, 1);
  // A length declared on a request that ends with its header block is no
  // request at all: the stream is reset, and no handler runs.
  for (const std::string length : {"5", "5000"}) {
    SCOPED_TRACE("content-length " + length + " without a body");
    int32_t id = c.Submit("GET", "/fine", std::nullopt, {{"content-length", length}});
    ASSERT_TRUE(c.RunUntil([&] { return c.reply(id).closed; }));
    EXPECT_EQ(c.reply(id).status, 0);
    EXPECT_EQ(c.reply(id).error, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
  }
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(c.eof());
}

// ---- Failures ----

TEST(Http2, PanicResetsOnlyItsStream) {
  LogCapture log;
  H2Server srv(route);
  H2Client c(srv.port());
  int32_t bad = c.Submit("GET", "/panic");
  int32_t good = c.Submit("GET", "/fine");
  ASSERT_TRUE(c.RunUntil([&] { return c.reply(bad).closed && c.reply(good).closed; }));
  EXPECT_EQ(c.reply(bad).error, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  // The handler panicked before any answer header was sent, so the client sees only the reset.
  EXPECT_EQ(c.reply(bad).status, 0);
  EXPECT_EQ(c.reply(good).status, 200);
  EXPECT_EQ(log.WaitFor("http: panic serving " + c.LocalAddr()),
            "http: panic serving " + c.LocalAddr() + ": stream boom\n");

  int32_t after = c.Submit("GET", "/after");
  ASSERT_TRUE(c.Complete(after));
  EXPECT_EQ(c.reply(after).status, 200);
}

TEST(Http2, IoHandlerAnswersWithoutTheWorkers) {
  httpd::testing::BlockedWorker worker;
  H2Server srv(worker.handler(), worker.options());
  H2Client c(srv.port());
  int32_t slow = c.Submit("GET", "/slow");
  std::string out;
  // Sent by hand, because RunUntil would block in a read and no answer to /slow is due until the
  // worker is released.
  c.Take(out);
  ASSERT_TRUE(c.Send(out));
  // Waiting until the handler has been entered makes sure the worker is taken before /fast is
  // sent; otherwise /fast could be answered without proving anything.
  worker.WaitEntered();
  int32_t fast = c.Submit("GET", "/fast");
  ASSERT_TRUE(c.Complete(fast));
  EXPECT_EQ(c.reply(fast).status, 200);
  EXPECT_EQ(c.reply(fast).body, "fast HTTP/2.0");
  EXPECT_FALSE(c.reply(slow).closed);
  worker.Release();
  ASSERT_TRUE(c.Complete(slow));
  EXPECT_EQ(c.reply(slow).body, "slow");
}

TEST(Http2, HeldRequestsAreAnsweredLaterOrCancelled) {
  httpd::testing::Holds holds;
  Handler handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") return holds.Hold(w);
    (void)w.Write("now");
  };
  ServerOptions opts;
  // With a single worker, the answer to /other below shows that a held request does not occupy it.
  opts.workers = 1;
  auto srv = std::make_unique<H2Server>(handler, opts);
  H2Client c(srv->port());
  {
    SCOPED_TRACE("answered from another thread while other streams go on");
    int32_t held = c.Submit("GET", "/hold");
    // RunUntil sends what is queued before it first asks, so the request is on its way when
    // WaitHeld is called.
    ASSERT_TRUE(c.RunUntil([&] { return holds.WaitHeld(1); }));
    int32_t other = c.Submit("GET", "/other");
    ASSERT_TRUE(c.Complete(other));
    EXPECT_EQ(c.reply(other).body, "now");
    std::thread answer([&] { EXPECT_TRUE(holds.Answer(0, "later")); });
    ASSERT_TRUE(c.Complete(held));
    answer.join();
    EXPECT_EQ(c.reply(held).status, 200);
    EXPECT_EQ(c.reply(held).body, "later");
    EXPECT_EQ(c.reply(held).fields["content-length"], "5");
  }
  {
    SCOPED_TRACE("the client resets the stream");
    int32_t held = c.Submit("GET", "/hold");
    ASSERT_TRUE(c.RunUntil([&] { return holds.WaitHeld(2); }));
    nghttp2_submit_rst_stream(c.session(), NGHTTP2_FLAG_NONE, held, NGHTTP2_CANCEL);
    std::string out;
    c.Take(out);
    ASSERT_TRUE(c.Send(out));
    ASSERT_TRUE(holds.WaitCancelled(1));
    // An answer to a cancelled hold is turned down, and Answer says so by returning false.
    EXPECT_FALSE(holds.Answer(1, "too late"));
  }
  {
    SCOPED_TRACE("the server stops");
    c.Submit("GET", "/hold");
    ASSERT_TRUE(c.RunUntil([&] { return holds.WaitHeld(3); }));
    srv.reset();
    // Destroying the server has joined its thread by now. The two cancellations are the stream
    // reset above and this one; the first hold was answered.
    EXPECT_EQ(holds.cancelled(), 2);
    EXPECT_FALSE(holds.Answer(2, "gone"));
  }
}

TEST(Http2, HeldRequestIsCancelledWhenTheConnectionCloses) {
  httpd::testing::Holds holds;
  H2Server srv([&](ResponseWriter& w, Request&) { holds.Hold(w); });
  {
    // The inner scope destroys the client, which closes its socket without resetting the stream
    // first.
    H2Client c(srv.port());
    c.Submit("GET", "/hold");
    ASSERT_TRUE(c.RunUntil([&] { return holds.WaitHeld(1); }));
  }
  ASSERT_TRUE(holds.WaitCancelled(1));
}

// The frames of a byte stream from the server: type and, for GOAWAY, the
// error code.
std::vector<std::pair<int, uint32_t>> framesOf(std::string_view in) {
  std::vector<std::pair<int, uint32_t>> out;
  while (in.size() >= 9) {
    // A frame starts with 9 bytes: a 3-byte length, the type, the flags and a 4-byte stream id.
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended.
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(in[i])); };
    size_t len = (b(0) << 16) | (b(1) << 8) | b(2);
    int type = static_cast<int>(b(3));
    // A frame cut off at the end of the input is left out.
    if (in.size() < 9 + len) break;
    uint32_t code = 0;
    // The payload of a GOAWAY starts at byte 9 with the last stream id (9 to 12), followed by the
    // error code in bytes 13 to 16, highest byte first.
    if (type == NGHTTP2_GOAWAY && len >= 8) code = (b(13) << 24) | (b(14) << 16) | (b(15) << 8) | b(16);
    out.emplace_back(type, code);
    in.remove_prefix(9 + len);
  }
  return out;
}

TEST(Http2, BadClientMagicGetsGoawayAndClose) {
  H2Server srv(route);
  H2Client c(srv.port());  // only its socket
  // The client's nghttp2 session is never pumped, so these are the first bytes the server gets, in
  // place of the HTTP/2 magic.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::string in;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(c.fd(), buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0);  // closed, not timed out
  auto frames = framesOf(in);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().first, NGHTTP2_SETTINGS);
  EXPECT_EQ(frames.back(), std::make_pair(int{NGHTTP2_GOAWAY}, uint32_t{NGHTTP2_PROTOCOL_ERROR}));
}

TEST(Http2, RapidResetIsCutOff) {
  std::atomic<int> runs = 0;
  H2Server srv([&](ResponseWriter& w, Request&) {
    ++runs;
    (void)w.Write("ok");
  });
  H2Client c(srv.port());
  // Streams opened and cancelled at once, all in one go.
  constexpr int kStreams = 2000;
  std::string out;
  for (int i = 0; i < kStreams; ++i) {
    int32_t id = c.Submit("GET", "/");
    // Taking the bytes between the two calls puts HEADERS on the wire before the reset. Without it
    // nghttp2 would drop the request while it is still queued, and the server would see neither.
    c.Take(out);
    nghttp2_submit_rst_stream(c.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    c.Take(out);
  }
  // The result is ignored, since the server may drop the connection before all of this is sent.
  // What counts is what can be read afterwards.
  c.Send(out);
  c.RunToEnd();
  EXPECT_TRUE(c.eof());
  EXPECT_EQ(c.goaway(), std::optional<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  // At most 499 of the 2000 requests may have reached the handler before the cut.
  EXPECT_LT(runs, kStreams / 4);
}

TEST(Http2, IdleConnectionGetsGoawayAndClose) {
  ServerOptions opts;
  opts.idle_timeout = 50ms;
  H2Server srv(route, opts);
  H2Client c(srv.port());
  int32_t id = c.Submit("GET", "/x");
  ASSERT_TRUE(c.Complete(id));
  EXPECT_EQ(c.reply(id).status, 200);
  // The client sends no further requests and just reads, so the connection has no streams and runs
  // into the 50 ms idle timeout.
  c.RunToEnd();
  EXPECT_TRUE(c.eof());
  EXPECT_EQ(c.goaway(), std::optional<uint32_t>(NGHTTP2_NO_ERROR));
}

TEST(Http2, StreamWhoseBodyMakesNoProgressIsResetDespitePings) {
  ServerOptions opts;
  opts.io_timeout = 300ms;
  H2Server srv(route, opts);
  H2Client c(srv.port());
  // A request whose body never comes, on a connection kept busy with PINGs.
  std::vector<std::pair<std::string, std::string>> f = {
      {":method", "POST"}, {":scheme", "http"}, {":authority", "h2.test"}, {":path", "/upload"}};
  std::vector<nghttp2_nv> nv;
  for (auto& [n, v] : f) {
    nv.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  }
  // Id -1 opens a new stream. The flags lack END_STREAM, so the server goes on waiting for a body
  // that is never sent.
  int32_t id = nghttp2_submit_headers(c.session(), NGHTTP2_FLAG_NONE, -1, nullptr, nv.data(), nv.size(), nullptr);
  ASSERT_GT(id, 0);
  const auto give_up = std::chrono::steady_clock::now() + 10s;  // a guard against a hung test
  int pings = 0;
  // Each turn waits 50 ms and queues a PING, which the next turn sends; the server's reply to it
  // ends the blocking read. About six fit into the 300 ms timeout, so the check for more than 3
  // below leaves room for a slow machine.
  ASSERT_TRUE(c.RunUntil([&] {
    if (c.reply(id).closed || std::chrono::steady_clock::now() > give_up) return true;
    std::this_thread::sleep_for(50ms);
    nghttp2_submit_ping(c.session(), NGHTTP2_FLAG_NONE, nullptr);
    ++pings;
    return false;
  }));
  // The loop above also stops when give_up has passed, so the close is checked on its own.
  EXPECT_TRUE(c.reply(id).closed);
  EXPECT_EQ(c.reply(id).error, static_cast<uint32_t>(NGHTTP2_CANCEL));
  EXPECT_GT(pings, 3);
  // The connection goes on.
  int32_t after = c.Submit("GET", "/after");
  ASSERT_TRUE(c.Complete(after));
  EXPECT_EQ(c.reply(after).status, 200);
}

TEST(Http2, BodiesOfOneConnectionTakeTheirShareOfTheBudget) {
  // An eighth of 1 MiB for this connection: two bodies of 64 KiB, held by
  // their handlers, fill it; the next ones are refused with 503.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Handler hold = [&](ResponseWriter& w, Request& r) {
    released.wait();
    (void)w.Write(std::to_string(r.body.size()));
  };
  ServerOptions opts;
  // 1 MiB / 8 = 131072 bytes, exactly two bodies of 65536.
  opts.body_budget = 1 << 20;
  H2Server srv(hold, opts);
  H2Client c(srv.port(), 1 << 20);
  std::vector<int32_t> ids;
  for (int i = 0; i < 2; ++i) ids.push_back(c.Submit("POST", "/upload", std::string(64 * 1024, 'a')));
  for (int i = 0; i < 2; ++i) {
    int32_t id = c.Submit("POST", "/upload", std::string(64 * 1024, 'b'));
    // The refusals have to complete while both accepted requests are still blocked in their
    // handlers, since release is set only after this loop.
    ASSERT_TRUE(c.Complete(id));
    EXPECT_EQ(c.reply(id).status, 503);
    EXPECT_EQ(c.reply(id).fields["retry-after"], "1");
  }
  release.set_value();
  for (int32_t id : ids) {
    ASSERT_TRUE(c.Complete(id));
    EXPECT_EQ(c.reply(id).status, 200);
    EXPECT_EQ(c.reply(id).body, "65536");
  }
}

// Whether the server's side of the loopback connection from client_port
// to port is still established (state 01 in /proc/net/tcp).
bool serverSideOpen(uint16_t port, uint16_t client_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state;
    f >> sl >> local >> remote >> state;
    // An address reads like "0100007F:1F90", with the port in hexadecimal after the colon: 1F90 is
    // 8080.
    auto portOf = [](const std::string& addr) { return std::stoul(addr.substr(addr.find(':') + 1), nullptr, 16); };
    // Both ends of a loopback connection are in this table. The server's row has the server port
    // as its local one; the client's row has the two the other way round.
    if (portOf(local) == port && portOf(remote) == client_port) return state == "01";
  }
  return false;
}

TEST(Http2, ClientsThatStopTakingTheAnswerAreDropped) {
  ServerOptions opts;
  opts.io_timeout = 50ms;
  H2Server srv(route, opts);
  {
    SCOPED_TRACE("no WINDOW_UPDATE: the answer waits for window, then the connection goes");
    H2Client c(srv.port(), 1024, false);
    int32_t id = c.Submit("GET", "/big");
    c.RunToEnd();
    EXPECT_TRUE(c.eof());
    EXPECT_EQ(c.goaway(), std::optional<uint32_t>(NGHTTP2_NO_ERROR));
    // The body stops at the one window the client granted, 1024 of 65536 bytes.
    EXPECT_EQ(c.reply(id).body.size(), 1024u);
  }
  {
    SCOPED_TRACE("a write that the client does not read: the connection is closed under it");
    // With the largest possible window flow control does not hold the answer back, so the server's
    // write gets stuck on full socket buffers instead.
    H2Client c(srv.port(), (1u << 31) - 1);
    c.Submit("GET", "/huge");
    std::string out;
    c.Take(out);
    ASSERT_TRUE(c.Send(out));
    // Without reading anything; the server's writes fill the socket buffers.
    auto end = std::chrono::steady_clock::now() + 20s;  // a guard against a hung test
    // Reading from the socket would make room and let the write go on, so the close is watched for
    // in the kernel's table.
    while (serverSideOpen(srv.port(), c.LocalPort()) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(serverSideOpen(srv.port(), c.LocalPort()));
  }
}

// ---- Stop ----

// A drain sends GOAWAY at once, naming the stream under way, which is still
// answered; then the connection ends and so does Serve.
TEST(Http2, DrainSendsGoawayAndFinishesTheOpenStreams) {
  std::promise<void> entered, released;
  std::shared_future<void> release = released.get_future().share();
  H2Server srv([&](ResponseWriter& w, Request& r) {
    if (r.path == "/wait") {
      entered.set_value();
      release.wait();
    }
    (void)w.Write("done " + r.path);
  });
  H2Client c(srv.port());
  int32_t waiting = c.Submit("GET", "/wait");
  std::string out;
  c.Take(out);
  ASSERT_TRUE(c.Send(out));
  // The drain must find this stream already in its handler, or it could come before the request
  // was taken.
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  srv.Drain(10s);
  ASSERT_TRUE(c.RunUntil([&] { return c.goaway().has_value(); }));
  EXPECT_EQ(c.goaway(), std::optional<uint32_t>(NGHTTP2_NO_ERROR));
  // The GOAWAY has to arrive while the handler is still blocked, so it did not wait for the stream
  // to finish.
  EXPECT_FALSE(c.reply(waiting).closed);
  released.set_value();
  c.RunToEnd();
  EXPECT_EQ(c.reply(waiting).status, 200);
  EXPECT_EQ(c.reply(waiting).body, "done /wait");
  EXPECT_TRUE(c.eof());
  // Served joins the server's thread, so this also shows that Serve returns by itself after a
  // drain, before the destructor calls Shutdown.
  EXPECT_TRUE(srv.Served());
}

// A held stream is asked to answer at once by the drain, before the
// connection ends.
TEST(Http2, DrainAsksHeldStreamsToAnswerAtOnce) {
  httpd::testing::Holds holds;
  holds.AnswerOnStop("stopped");
  H2Server srv([&](ResponseWriter& w, Request&) { holds.Hold(w); });
  H2Client c(srv.port());
  int32_t watch = c.Submit("GET", "/watch");
  std::string out;
  c.Take(out);
  ASSERT_TRUE(c.Send(out));
  // The drain may only start once the request is held, since the test is about a hold that already
  // exists.
  ASSERT_TRUE(holds.WaitHeld(1));

  srv.Drain(10s);
  c.RunToEnd();
  EXPECT_EQ(c.reply(watch).status, 200);
  EXPECT_EQ(c.reply(watch).body, "stopped");
  EXPECT_EQ(c.goaway(), std::optional<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(srv.Served());
  // The held stream ended with an answer, not with a cancellation.
  EXPECT_EQ(holds.cancelled(), 0);
}

}  // namespace
}  // namespace httpd
