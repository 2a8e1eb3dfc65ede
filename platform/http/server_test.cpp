#include "platform/http/server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "platform/base/cpus.h"
#include "platform/base/log.h"
#include "platform/http/hooks_testing.h"
#include "platform/http/http1.h"

namespace httpd {
namespace {

using namespace std::chrono_literals;

// ---- A raw client socket ----

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  std::string Get(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return {};
  }
  bool Has(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return true;
    }
    return false;
  }
};

class Conn {
 public:
  // Connects to ip ("127.0.0.1" or "::1") and port.
  Conn(const std::string& ip, uint16_t port, bool connect = true) {
    sockaddr_storage ss{};
    socklen_t len;
    if (ip.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A guard against a hung test, not a measured time.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    peer_ = ss;
    peer_len_ = len;
    if (connect) Connect();
  }
  explicit Conn(uint16_t port, bool connect = true) : Conn("127.0.0.1", port, connect) {}

  // Before Connect: the socket's receive buffer, so that a large answer
  // does not fit the connection at once.
  void SetReceiveBuffer(int bytes) { setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
  // Sends no more (the server reads the end of the stream).
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Connects the socket made by the constructor.
  void Connect() { connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&peer_), peer_len_) == 0; }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;

  bool connected() const { return connected_; }

  // The client's own address as the server should show it.
  std::string LocalAddr() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads until buf_ holds marker; gives everything up to and including it.
  std::optional<std::string> ReadUntil(std::string_view marker) {
    for (;;) {
      if (size_t at = buf_.find(marker); at != std::string::npos) {
        std::string head = buf_.substr(0, at + marker.size());
        buf_.erase(0, at + marker.size());
        return head;
      }
      if (!Fill()) return std::nullopt;
    }
  }

  // Reads one answer; a HEAD answer has no body whatever its Content-Length.
  std::optional<Answer> Read(bool head = false) {
    auto block = ReadUntil("\r\n\r\n");
    if (!block) return std::nullopt;
    Answer a;
    std::string_view text = *block;
    size_t eol = text.find("\r\n");
    std::string_view line = text.substr(0, eol);
    if (!line.starts_with("HTTP/1.1 ") || line.size() < 12) return std::nullopt;
    a.status = std::stoi(std::string(line.substr(9, 3)));
    text.remove_prefix(eol + 2);
    while ((eol = text.find("\r\n")) != 0 && eol != std::string_view::npos) {
      std::string_view f = text.substr(0, eol);
      size_t colon = f.find(':');
      a.fields.emplace_back(std::string(f.substr(0, colon)), std::string(f.substr(colon + 2)));
      text.remove_prefix(eol + 2);
    }
    size_t length = a.Has("Content-Length") ? std::stoul(a.Get("Content-Length")) : 0;
    if (head) length = 0;
    while (buf_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return a;
  }

  // Whether the server closed the connection with nothing more to read.
  bool ReadsEOF() {
    if (!buf_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ADD_FAILURE() << "the server kept the connection open";
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool Fill() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ADD_FAILURE() << "no answer from the server";
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  sockaddr_storage peer_{};
  socklen_t peer_len_ = 0;
  bool connected_ = false;
  std::string buf_;
};

// ---- The server under test ----

// Lines of the standard log while a test runs.
class LogCapture {
 public:
  LogCapture() : flags_(base::StdLog().flags()) {
    base::StdLog().SetFlags(0);
    base::StdLog().SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() {
    base::StdLog().SetOutput({});
    base::StdLog().SetFlags(flags_);
  }

  // Waits for a line that starts with prefix and gives it.
  std::string WaitFor(std::string_view prefix) {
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
  int flags_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Answers /echo with what the handler saw, one "name=value" line each.
void echo(ResponseWriter& w, Request& r) {
  std::string out;
  out += "method=" + r.method + "\n";
  out += "target=" + r.target + "\n";
  out += "path=" + r.path + "\n";
  out += "raw_path=" + r.raw_path + "\n";
  out += "query=" + r.raw_query + "\n";
  out += "proto=" + r.proto + "\n";
  out += "version=" + std::to_string(r.proto_major) + "." + std::to_string(r.proto_minor) + "\n";
  out += "host=" + r.host + "\n";
  out += "remote=" + r.remote_addr + "\n";
  out += "x-test=" + std::string(r.header.Get("X-Test")) + "\n";
  out += "body=" + r.body + "\n";
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write(out);
}

std::string bigBody() {
  std::string body(100 * 1024, 'x');
  for (size_t i = 0; i < body.size(); i += 1000) body[i] = char('a' + (i / 1000) % 26);
  return body;
}

class TestServer {
 public:
  explicit TestServer(ServerOptions opts = {}, Handler handler = nullptr) {
    if (!handler) handler = [this](ResponseWriter& w, Request& r) { Route(w, r); };
    auto l = Listener::Listen("127.0.0.1:0", std::move(handler), opts);
    if (!l) {
      ADD_FAILURE() << l.error().text();
      return;
    }
    listener_ = std::move(*l);
    thread_ = std::thread([this] { served_ = listener_->Serve(); });
  }
  ~TestServer() {
    if (listener_) listener_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  uint16_t port() const { return listener_->port(); }

  // /block waits here until Release.
  std::promise<void> entered;
  void Release() { release_.set_value(); }

 private:
  void Route(ResponseWriter& w, Request& r) {
    if (r.path == "/panic") base::Panic("boom");
    if (r.path == "/throw") throw std::runtime_error("plain exception");
    if (r.path == "/close") {
      w.Header().Set("Connection", "close");
      (void)w.Write("bye");
      return;
    }
    if (r.path == "/big") {
      (void)w.Write(bigBody());
      return;
    }
    if (r.path == "/big-shared") {
      static const auto shared = std::make_shared<const std::string>(bigBody());
      (void)w.WriteShared(shared);
      return;
    }
    if (r.path == "/small" || r.path == "/small-shared") {
      static const auto shared = std::make_shared<const std::string>("{\"Peers\":[]}\n");
      w.Header().Set("ETag", "\"t\"");
      w.Header().Set("Content-Type", "application/json");
      (void)(r.path == "/small" ? w.Write(*shared) : w.WriteShared(shared));
      return;
    }
    if (r.path == "/block") {
      entered.set_value();
      release_future_.wait();
      (void)w.Write("unblocked");
      return;
    }
    if (r.path == "/badstatus") {
      w.WriteHeader(42);
      return;
    }
    if (r.path == "/nocontent") {
      w.WriteHeader(204);
      return;
    }
    echo(w, r);
  }

  std::promise<void> release_;
  std::shared_future<void> release_future_ = release_.get_future().share();
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
  base::Result<void> served_;
};

// ---- Requests as the handler sees them ----

TEST(HttpServer, RequestsReachTheHandlerAsSent) {
  TestServer srv;
  struct Case {
    std::string name, request;
    std::vector<std::string> want;  // lines of the echo; {local} is the client's address
  };
  const Case kCases[] = {
      {"get with query",
       "GET /echo/a%20b?x=1&y=%41 HTTP/1.1\r\nHost: hub.test\r\nX-Test: 7\r\n\r\n",
       {"method=GET", "target=/echo/a%20b?x=1&y=%41", "path=/echo/a b", "raw_path=/echo/a%20b", "query=x=1&y=%41",
        "proto=HTTP/1.1", "version=1.1", "host=hub.test", "remote={local}", "x-test=7", "body="}},
      {"post with length",
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nName=abc&",
       {"method=POST", "path=/echo", "query=", "body=Name=abc&"}},
      {"post chunked",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4;ext=1\r\nabcd\r\n3\r\nefg\r\n0\r\nX-Trailer: t\r\n\r\n",
       {"body=abcdefg"}},
      {"http/1.0 without host", "GET /echo HTTP/1.0\r\n\r\n", {"proto=HTTP/1.0", "version=1.0", "host="}},
      {"absolute form",
       "GET http://other.test:81/echo/p?q=1 HTTP/1.1\r\nHost: hub.test\r\n\r\n",
       {"path=/echo/p", "query=q=1", "host=other.test:81"}},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", {"method=OPTIONS", "path=*"}},
      {"method case kept", "get /echo HTTP/1.1\r\nHost: h\r\n\r\n", {"method=get"}},
      {"characters a strict parser refuses",
       "GET /echo/{a}|\"b\"?q=^ HTTP/1.1\r\nHost: h\r\n\r\n",
       {"path=/echo/{a}|\"b\"", "query=q=^"}},
      {"escaped slash", "GET /echo/a%2Fb HTTP/1.1\r\nHost: h\r\n\r\n", {"path=/echo/a/b", "raw_path=/echo/a%2Fb"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Conn conn(srv.port());
    conn.Send(c.request);
    auto a = conn.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    for (std::string line : c.want) {
      if (size_t at = line.find("{local}"); at != std::string::npos) line.replace(at, 7, conn.LocalAddr());
      EXPECT_NE(("\n" + a->body).find("\n" + line + "\n"), std::string::npos) << line << "\nin:\n" << a->body;
    }
  }
}

TEST(HttpServer, AnswersCarryLengthTypeAndDate) {
  TestServer srv;
  Conn conn(srv.port());
  conn.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  auto big = conn.Read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->Get("Content-Length"), "102400");
  EXPECT_EQ(big->Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(big->body, bigBody());
  EXPECT_TRUE(std::regex_match(
      big->Get("Date"),
      std::regex(
          R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
      << big->Get("Date");
  EXPECT_FALSE(big->Has("Connection"));

  // A body-less status gets neither a length nor a body, and the
  // connection stays usable.
  conn.Send("GET /nocontent HTTP/1.1\r\nHost: h\r\n\r\n");
  auto none = conn.Read();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  EXPECT_FALSE(none->Has("Content-Length"));
  conn.Send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  auto after = conn.Read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// A body shared between answers goes out as the same bytes as one written,
// large (sent from where it is) or small (next to the header), to GET and
// HEAD, on a kept-alive HTTP/1.1 connection and on HTTP/1.0.
TEST(HttpServer, SharedBodiesAreSentAsWritten) {
  TestServer srv;
  auto withoutDate = [](Answer a) {
    std::erase_if(a.fields, [](const auto& f) { return f.first == "Date"; });
    return a;
  };
  for (std::string proto : {"HTTP/1.1", "HTTP/1.0"}) {
    Conn conn(srv.port());
    const std::string keep = proto == "HTTP/1.0" ? "Connection: keep-alive\r\n" : "";
    for (std::string method : {"GET", "HEAD", "GET"}) {
      for (std::string path : {"/big", "/small"}) {
        SCOPED_TRACE(proto + " " + method + " " + path);
        std::optional<Answer> answers[2];
        for (int i = 0; i < 2; ++i) {
          conn.Send(method + " " + path + (i ? "-shared " : " ") + proto + "\r\nHost: h\r\n" + keep + "\r\n");
          answers[i] = conn.Read(method == "HEAD");
          ASSERT_TRUE(answers[i]);
        }
        const Answer written = withoutDate(*answers[0]), shared = withoutDate(*answers[1]);
        EXPECT_EQ(shared.status, 200);
        EXPECT_EQ(shared.fields, written.fields);
        EXPECT_EQ(shared.body, written.body);
        EXPECT_EQ(shared.Get("Content-Length"), path == "/big" ? "102400" : "13");
      }
    }
  }
}

// ---- Connections ----

TEST(HttpServer, KeepAliveServesManyRequestsInOrder) {
  TestServer srv;
  Conn conn(srv.port());
  for (int i = 0; i < 3; ++i) {
    conn.Send("GET /echo?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto a = conn.Read();
    ASSERT_TRUE(a);
    EXPECT_NE(a->body.find("query=n=" + std::to_string(i) + "\n"), std::string::npos);
  }
  // Pipelined in one write, with a HEAD in the middle: its answer has the
  // length but no body, and the request after it still parses.
  conn.Send(
      "GET /echo?n=p1 HTTP/1.1\r\nHost: h\r\n\r\n"
      "HEAD /big HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /echo?n=p2 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
      "GET /echo?n=p3 HTTP/1.1\r\nHost: h\r\n\r\n");
  auto p1 = conn.Read();
  auto head = conn.Read(/*head=*/true);
  auto p2 = conn.Read();
  auto p3 = conn.Read();
  ASSERT_TRUE(p1 && head && p2 && p3);
  EXPECT_NE(p1->body.find("query=n=p1\n"), std::string::npos);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Get("Content-Length"), "102400");
  EXPECT_NE(p2->body.find("query=n=p2\n"), std::string::npos);
  EXPECT_NE(p2->body.find("body=abc\n"), std::string::npos);
  EXPECT_NE(p3->body.find("query=n=p3\n"), std::string::npos);
}

// A connection learns that its client sent more from the socket's edges,
// and that it has read all there is from a read that came back short:
// bytes that come while it does not read (its request runs on a worker),
// the end of the stream that comes with the last request, and an answer
// the socket takes only bit by bit are all served.
TEST(HttpServer, BytesThatComeWhileTheConnectionIsBusyAreRead) {
  ServerOptions opts;
  opts.io_threads = 1;
  TestServer srv(opts);
  {
    SCOPED_TRACE("a request sent while the one before it runs");
    Conn conn(srv.port());
    conn.Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
    srv.entered.get_future().wait();
    conn.Send("GET /echo?n=after HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(50ms);  // the bytes are there before the answer is written
    srv.Release();
    auto a = conn.Read();
    auto b = conn.Read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, "unblocked");
    EXPECT_NE(b->body.find("query=n=after\n"), std::string::npos);
  }
  {
    SCOPED_TRACE("the end of the stream right after the last request");
    Conn conn(srv.port());
    conn.Send("GET /echo?n=1 HTTP/1.1\r\nHost: h\r\n\r\nGET /echo?n=2 HTTP/1.1\r\nHost: h\r\n\r\n");
    conn.ShutdownWrite();
    auto a = conn.Read();
    auto b = conn.Read();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->body.find("query=n=1\n"), std::string::npos);
    EXPECT_NE(b->body.find("query=n=2\n"), std::string::npos);
    EXPECT_TRUE(conn.ReadsEOF());
  }
  {
    SCOPED_TRACE("answers larger than the connection takes at once, read late");
    Conn conn(srv.port(), /*connect=*/false);
    conn.SetReceiveBuffer(4096);
    conn.Connect();
    std::string requests;
    for (int i = 0; i < 8; ++i)
      requests += i % 2 ? "GET /big-shared HTTP/1.1\r\nHost: h\r\n\r\n" : "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";
    conn.Send(requests);
    std::this_thread::sleep_for(100ms);  // the server's writes have filled the connection
    for (int i = 0; i < 8; ++i) {
      auto a = conn.Read();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->body, bigBody());
    }
    conn.Send("GET /echo?n=3 HTTP/1.1\r\nHost: h\r\n\r\n");
    auto c = conn.Read();
    ASSERT_TRUE(c);
    EXPECT_NE(c->body.find("query=n=3\n"), std::string::npos);
  }
}

TEST(HttpServer, ConnectionCloseRules) {
  TestServer srv;
  struct Case {
    std::string name;
    std::vector<std::string> requests;  // sent one after the other on one connection
    std::string last_connection;        // the Connection field of the last answer
    bool closes;
  };
  const Case kCases[] = {
      {"client asks to close", {"GET /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"}, "close", true},
      {"handler asks to close", {"GET /close HTTP/1.1\r\nHost: h\r\n\r\n"}, "close", true},
      {"http/1.0 closes by default", {"GET /echo HTTP/1.0\r\n\r\n"}, "close", true},
      {"http/1.0 keep-alive",
       {"GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET /echo HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"},
       "keep-alive",
       false},
      {"http/1.1 stays open", {"GET /echo HTTP/1.1\r\nHost: h\r\n\r\n"}, "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Conn conn(srv.port());
    std::optional<Answer> a;
    for (const auto& r : c.requests) {
      conn.Send(r);
      a = conn.Read();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, 200);
    }
    EXPECT_EQ(a->Get("Connection"), c.last_connection);
    if (c.closes) {
      EXPECT_TRUE(conn.ReadsEOF());
    } else {
      conn.Send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
      auto again = conn.Read();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 200);
    }
  }
}

// ---- Bad input ----

TEST(HttpServer, BadRequestsAreAnsweredAndClosed) {
  TestServer srv;
  struct Case {
    std::string name, request;
    int status;
  };
  const Case kCases[] = {
      {"garbage", "HELLO THERE\r\n\r\n", 400},
      {"bare line feeds", "GET /echo HTTP/1.1\nHost: h\n\n", 400},
      {"no host in http/1.1", "GET /echo HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad escape in path", "GET /echo/%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"target without slash", "GET echo HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"bad field", "GET /echo HTTP/1.1\r\nHost: h\r\nBad Field: x\r\n\r\n", 400},
      {"bad content length", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\n", 400},
      {"conflicting lengths", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"length and chunked",
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"bad chunk", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"unsupported coding", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501},
      {"coding before chunked", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501},
      {"http/2 text", "GET /echo HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"http/1.2", "GET /echo HTTP/1.2\r\nHost: h\r\n\r\n", 505},
      {"malformed version", "GET /echo HTTP/1.x\r\nHost: h\r\n\r\n", 400},
      {"header over 64 KiB", "GET /echo HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       431},
      {"body over 16 MiB", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 16777217\r\n\r\nabc", 413},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Conn conn(srv.port());
    conn.Send(c.request);
    auto a = conn.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->Get("Connection"), "close");
    EXPECT_EQ(a->Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a->body, std::to_string(c.status) + " " + std::string(StatusText(c.status)));
    EXPECT_TRUE(conn.ReadsEOF());
  }
}

TEST(HttpServer, ChunkedBodyOverTheLimitIs413) {
  ServerOptions opts;
  opts.max_body_bytes = 10;
  TestServer srv(opts);
  Conn conn(srv.port());
  conn.Send(
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
      "chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n");
  auto a = conn.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
  EXPECT_TRUE(conn.ReadsEOF());
}

TEST(HttpServer, ContinueComesBeforeTheBody) {
  TestServer srv;
  Conn conn(srv.port());
  conn.Send("POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto interim = conn.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(interim);
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  conn.Send("hello");
  auto a = conn.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_NE(a->body.find("body=hello\n"), std::string::npos);

  // Without a body to send there is nothing to continue.
  conn.Send("GET /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n");
  auto plain = conn.Read();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
}

// ---- Handlers on the worker pool ----

TEST(HttpServer, PanicDropsOnlyItsRequest) {
  LogCapture log;
  TestServer srv;
  Conn other(srv.port());
  other.Send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(other.Read());

  struct Case {
    std::string path, what;
  };
  const Case kCases[] = {
      {"/panic", "boom"}, {"/throw", "plain exception"}, {"/badstatus", "invalid WriteHeader code 42"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    Conn conn(srv.port());
    conn.Send("GET " + c.path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(conn.ReadsEOF());
    EXPECT_EQ(log.WaitFor("http: panic serving " + conn.LocalAddr()),
              "http: panic serving " + conn.LocalAddr() + ": " + c.what + "\n");
  }

  other.Send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  auto a = other.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

TEST(HttpServer, BlockedHandlerDoesNotStopOtherConnections) {
  ServerOptions opts;
  opts.io_threads = 1;
  opts.workers = 2;
  TestServer srv(opts);
  Conn slow(srv.port());
  slow.Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
  srv.entered.get_future().wait();

  Conn fast(srv.port());
  fast.Send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  auto a = fast.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);

  srv.Release();
  auto b = slow.Read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "unblocked");
}

// The step an HTTP/2 session uses per stream: the handler runs on the pool,
// and the caller resumes on its own executor with the finished answer.
TEST(HttpDispatcher, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  LogCapture log;
  std::thread::id handler_thread;
  // Outlives the listener, whose workers may still be leaving ctx's queue.
  boost::asio::io_context ctx;
  auto l = Listener::Listen("127.0.0.1:0", [&](ResponseWriter& w, Request& r) {
    handler_thread = std::this_thread::get_id();
    if (r.path == "/panic") base::Panic("stream boom");
    (void)w.Write("hi " + r.path);
  });
  ASSERT_TRUE(l);
  struct Case {
    std::string method, path;
    bool panicked;
    std::string body;
  };
  const Case kCases[] = {
      {"GET", "/p", false, "hi /p"},
      {"HEAD", "/p", false, "hi /p"},  // counted, though never sent
      {"GET", "/panic", true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ctx.restart();
    auto work = boost::asio::make_work_guard(ctx);
    Exchange ex;
    ex.request.method = c.method;
    ex.request.path = c.path;
    ex.request.remote_addr = "[::1]:5";
    std::thread::id done_thread;
    (*l)->dispatcher().Dispatch(ex, boost::asio::bind_executor(ctx.get_executor(), [&] {
                                  done_thread = std::this_thread::get_id();
                                  work.reset();
                                }));
    ctx.run();
    EXPECT_EQ(done_thread, std::this_thread::get_id());
    EXPECT_NE(handler_thread, std::this_thread::get_id());
    EXPECT_EQ(ex.panicked, c.panicked);
    ASSERT_TRUE(ex.response);
    EXPECT_EQ(ex.response->head(), c.method == "HEAD");
    EXPECT_EQ(ex.response->body(), c.body);
    if (!c.panicked) {
      EXPECT_EQ(ex.response->sent_header().Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
  EXPECT_EQ(log.WaitFor("http: panic serving [::1]:5"), "http: panic serving [::1]:5: stream boom\n");
}

TEST(HttpServer, RequestsAfterAnIdleSpellArriveWhole) {
  // An idle connection reads its client's next bytes into a small buffer;
  // what does not fit there comes with the reads that follow.
  TestServer srv;
  Conn conn(srv.port());
  struct Case {
    std::string name;
    size_t header_bytes;
  };
  const Case kCases[] = {{"small", 0}, {"header of 8 KiB", 8 * 1024}, {"header of 40 KiB", 40 * 1024}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string test(c.header_bytes, 'v');
    std::string body(3000, 'b');
    conn.Send("POST /echo HTTP/1.1\r\nHost: h\r\nX-Test: " + test +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    auto a = conn.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_NE(a->body.find("x-test=" + test + "\n"), std::string::npos);
    EXPECT_NE(a->body.find("body=" + body + "\n"), std::string::npos);
  }
}

// The heap in use by the whole process, in bytes.
size_t heapInUse() { return mallinfo2().uordblks; }

// A connected socket that has sent one request, using no heap of its own;
// -1 on failure.
int sentSocket(uint16_t port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};  // a guard against a hung test, not a measured time
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connected socket that has sent one request and read its whole answer,
// using no heap of its own; -1 on failure.
int servedSocket(uint16_t port, std::string_view request) {
  int fd = sentSocket(port, request);
  if (fd < 0) return -1;
  char buf[8192];
  size_t have = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf + have, sizeof buf - have, 0);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    std::string_view got(buf, have);
    size_t end = got.find("\r\n\r\n");
    size_t at = got.find("Content-Length: ");
    if (end == std::string_view::npos || at == std::string_view::npos) continue;
    if (have >= end + 4 + std::stoul(std::string(got.substr(at + 16, got.find("\r\n", at) - at - 16)))) return fd;
  }
  ::close(fd);
  return -1;
}

// The heap that each of 200 more connections takes once open() has opened
// it, after 20 that warm the server's caches of buffers and handlers; their
// sockets are in fds.
size_t heapPerConnection(const std::function<int()>& open, std::vector<int>& fds) {
  constexpr int kConns = 200;
  fds.reserve(20 + kConns);
  auto add = [&](int n) {
    for (int i = 0; i < n; ++i) {
      int fd = open();
      if (fd < 0) return false;
      fds.push_back(fd);
    }
    return true;
  };
  if (!add(20)) return SIZE_MAX;
  size_t before = heapInUse();
  if (!add(kConns)) return SIZE_MAX;
  return (heapInUse() - before) / kConns;
}

// A connection whose client sends again and again keeps what its requests
// take for a moment, and gives it back while it waits for the next one: a
// request that comes after that wait is read and answered whole.
TEST(HttpServer, RequestsAfterABusyConnectionRestedAreAnswered) {
  TestServer srv;
  Conn conn(srv.port());
  auto ask = [&](int i) {
    conn.Send("GET /echo?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto a = conn.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 5; ++i) ask(i);
    std::this_thread::sleep_for(600ms);  // past the moment a busy connection keeps its exchange
  }
  ask(99);
}

TEST(HttpServer, IdleConnectionsHoldLittleMemory) {
  // A server may keep many thousands of idle keep-alive connections: once
  // its answer is sent, a connection gives back what its request and answer
  // took and holds a small fixed amount.
  TestServer srv;
  const std::string request = "GET /echo HTTP/1.1\r\nHost: h\r\nX-Test: " + std::string(300, 'x') + "\r\n\r\n";
  std::vector<int> fds;
  size_t per = heapPerConnection([&] { return servedSocket(srv.port(), request); }, fds);
  for (int fd : fds) ::close(fd);
  EXPECT_LT(per, 4 * 1024u) << "heap bytes per idle connection";
}

TEST(HttpServer, HeldRequestsHoldLittleMemory) {
  // A held request (a watch) may wait for minutes on each of many thousands
  // of connections: meanwhile its connection keeps the answer to come and
  // about what an idle connection holds, not the request or its loop.
  httpd::testing::Holds holds;
  ServerOptions opts;
  opts.max_conns_per_addr = 1024;
  TestServer srv(opts, [&](ResponseWriter& w, Request&) { holds.Hold(w); });
  const std::string request = "GET /hold HTTP/1.1\r\nHost: h\r\nX-Test: " + std::string(300, 'x') + "\r\n\r\n";
  std::vector<int> fds;
  size_t per = heapPerConnection(
      [&] {
        int fd = sentSocket(srv.port(), request);
        if (fd >= 0 && !holds.WaitHeld(fds.size() + 1)) {
          ::close(fd);
          return -1;
        }
        return fd;
      },
      fds);
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(holds.WaitCancelled(static_cast<int>(fds.size())));
  EXPECT_LT(per, 4 * 1024u) << "heap bytes per held request";
}

// A client that does not read its answer holds the bytes of its own that
// wait for it (not those of a shared body) against the answer budget:
// while they take all of it, a new request waits before its answer is
// made; once that client has gone, the waiting request is answered.
TEST(HttpServer, AnswersWaitingForTheirClientCountAgainstTheAnswerBudget) {
  ServerOptions opts;
  opts.answer_budget = 1 << 20;
  std::atomic<int> made{0};
  TestServer srv(opts, [&](ResponseWriter& w, Request& r) {
    ++made;
    if (r.path == "/big") {
      (void)w.WriteString(std::string(16 << 20, 'x'));  // more than the sockets' buffers take
    } else {
      (void)w.Write("small");
    }
  });
  // A client with a small receive buffer, so that the answer cannot all go
  // into the sockets' buffers.
  int stalled = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(srv.port());
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(stalled, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string big = "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(::send(stalled, big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));
  // Its answer is being written: the first bytes have come.
  int arrived = 0;
  for (int i = 0; i < 500 && arrived == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    ioctl(stalled, FIONREAD, &arrived);
  }
  ASSERT_GT(arrived, 0);
  ASSERT_EQ(made, 1);
  Conn other(srv.port());
  other.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(made, 1) << "an answer was made while the waiting ones took the whole budget";
  ::close(stalled);
  auto a = other.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "small");
  EXPECT_EQ(made, 2);
}

TEST(HttpServer, ConnectionsBeyondTheBacklogWaitTheirTurn) {
  // More requests on separate connections than the worker pool takes in at
  // once: the later connections wait until the backlog goes down, and every
  // one is answered; clients that are slow to send take no place meanwhile.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  Handler gate = [&](ResponseWriter& w, Request& r) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    echo(w, r);
  };
  // All from one address, more than it may hold by default.
  ServerOptions opts;
  opts.max_conns_per_addr = 4 * Engine::kMaxWork;
  TestServer srv(opts, gate);
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < Engine::kMaxWork + 10; ++i) {
    slow.push_back(std::make_unique<Conn>(srv.port()));
    slow.back()->Send("GET /echo HTTP/1.1\r\nHost: h\r\nX-Test: not yet");
  }
  const int total = Engine::kMaxWork + 40;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < total; ++i) {
    conns.push_back(std::make_unique<Conn>(srv.port()));
    ASSERT_TRUE(conns.back()->connected());
    conns.back()->Send("GET /echo?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  for (int i = 0; i < total; ++i) {
    SCOPED_TRACE(i);
    auto a = conns[i]->Read();
    ASSERT_TRUE(a);
    EXPECT_NE(a->body.find("query=n=" + std::to_string(i) + "\n"), std::string::npos);
  }
  // A connection that had to wait is kept alive like any other, and the
  // slow clients are served once they finish.
  conns.back()->Send("GET /echo?n=again HTTP/1.1\r\nHost: h\r\n\r\n");
  auto again = conns.back()->Read();
  ASSERT_TRUE(again);
  EXPECT_NE(again->body.find("query=n=again\n"), std::string::npos);
  slow.front()->Send("\r\n\r\n");
  auto late = slow.front()->Read();
  ASSERT_TRUE(late);
  EXPECT_NE(late->body.find("x-test=not yet\n"), std::string::npos);
}

// ---- Answers on the I/O thread, and held requests ----

TEST(HttpServer, IoHandlerAnswersWithoutTheWorkers) {
  // The only worker is blocked: what the I/O handler answers still comes.
  httpd::testing::BlockedWorker worker;
  TestServer srv(worker.options(), worker.handler());
  Conn slow(srv.port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  worker.WaitEntered();
  Conn fast(srv.port());
  for (int i = 0; i < 3; ++i) {
    fast.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
    auto a = fast.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "fast HTTP/1.1");
  }
  worker.Release();
  auto s = slow.Read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "slow");
}

TEST(HttpServer, HeldRequestsAreAnsweredLaterOrCancelled) {
  httpd::testing::Holds holds;
  Handler handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") return holds.Hold(w);
    echo(w, r);
  };
  ServerOptions opts;
  opts.workers = 1;
  opts.max_header_bytes = 4096;
  auto server = std::make_unique<TestServer>(opts, handler);
  {
    SCOPED_TRACE("answered from another thread, the connection goes on, a pipelined request waits its turn");
    Conn conn(server->port());
    conn.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\nGET /echo?after HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(holds.WaitHeld(1));
    // The worker is free meanwhile: another client is served.
    Conn other(server->port());
    other.Send("GET /echo?other HTTP/1.1\r\nHost: h\r\n\r\n");
    auto o = other.Read();
    ASSERT_TRUE(o);
    EXPECT_NE(o->body.find("query=other\n"), std::string::npos);
    std::thread([&] { EXPECT_TRUE(holds.Answer(0, "later")); }).join();
    EXPECT_FALSE(holds.Answer(0, "twice"));
    auto a = conn.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "later");
    EXPECT_EQ(a->Get("Content-Length"), "5");
    auto b = conn.Read();
    ASSERT_TRUE(b);
    EXPECT_NE(b->body.find("query=after\n"), std::string::npos);
  }
  int n = 1;  // requests held so far
  {
    SCOPED_TRACE("requests sent while one is held wait their turn, more than a header block of them included");
    Conn conn(server->port());
    conn.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(holds.WaitHeld(++n));
    constexpr int kAfter = 1000;  // about 40 KB, far past the header block kept while the answer is awaited
    std::string after;
    for (int i = 0; i < kAfter; ++i) after += "GET /echo?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
    conn.Send(after);
    // Time for the server to read them, which it stops doing at a header
    // block's worth; the answers are the same if it has not.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(holds.Answer(n - 1, "later"));
    auto a = conn.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "later");
    for (int i = 0; i < kAfter; ++i) {
      auto b = conn.Read();
      ASSERT_TRUE(b) << i;
      ASSERT_NE(b->body.find("query=n=" + std::to_string(i) + "\n"), std::string::npos) << i;
    }
  }
  {
    SCOPED_TRACE("HTTP/1.0 requests: the answer's keep-alive as each request asked");
    struct Step {
      std::string_view request, connection;
      bool closes;
    };
    const Step kSteps[] = {
        {"GET /hold HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
        {"GET /hold HTTP/1.0\r\n\r\n", "close", true},
    };
    Conn conn(server->port());
    for (const Step& step : kSteps) {
      SCOPED_TRACE(step.request);
      conn.Send(step.request);
      ASSERT_TRUE(holds.WaitHeld(++n));
      EXPECT_TRUE(holds.Answer(n - 1, "held"));
      auto a = conn.Read();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->body, "held");
      EXPECT_EQ(a->Get("Connection"), step.connection);
      if (step.closes) {
        EXPECT_TRUE(conn.ReadsEOF());
      }
    }
  }
  {
    SCOPED_TRACE("the client closes");
    Conn conn(server->port());
    conn.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(holds.WaitHeld(++n));
    EXPECT_EQ(holds.cancelled(), 0);
  }
  ASSERT_TRUE(holds.WaitCancelled(1));
  EXPECT_FALSE(holds.Answer(n - 1, "too late"));
  {
    SCOPED_TRACE("the server stops");
    Conn conn(server->port());
    conn.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(holds.WaitHeld(++n));
    server.reset();
    EXPECT_EQ(holds.cancelled(), 2);
    EXPECT_FALSE(holds.Answer(n - 1, "gone"));
  }
}

// ---- Timeouts ----

TEST(HttpServer, SlowAndIdleClientsAreClosed) {
  struct Case {
    std::string name;
    std::chrono::milliseconds header, idle;
    std::string send;
    bool answered;  // a complete request goes first, then the client idles
  };
  const Case kCases[] = {
      {"header block too slow", 50ms, 10min, "GET /echo HTTP/1.1\r\nHost:", false},
      {"nothing sent", 50ms, 10min, "", false},
      {"idle after an answer", 10min, 50ms, "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerOptions opts;
    opts.header_timeout = c.header;
    opts.idle_timeout = c.idle;
    TestServer srv(opts);
    Conn conn(srv.port());
    conn.Send(c.send);
    if (c.answered) {
      auto a = conn.Read();
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, 200);
    }
    EXPECT_TRUE(conn.ReadsEOF());
  }
}

// ---- Listening ----

TEST(HttpListen, AddressForms) {
  Handler h = echo;
  struct Case {
    std::string addr;
    std::string connect_ip;
    std::string remote_prefix;  // how the handler sees the client
  };
  std::vector<Case> cases = {
      {"127.0.0.1:0", "127.0.0.1", "remote=127.0.0.1:"},
      {":0", "127.0.0.1", "remote=127.0.0.1:"},  // an IPv4 peer of a dual-stack socket is plain IPv4
      {"localhost:0", "127.0.0.1", "remote=127.0.0.1:"},
  };
  {
    // Only where the host has IPv6 loopback.
    int s = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      cases.push_back({"[::1]:0", "::1", "remote=[::1]:"});
      cases.push_back({":0", "::1", "remote=[::1]:"});
    }
    if (s >= 0) ::close(s);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr + " via " + c.connect_ip);
    auto l = Listener::Listen(c.addr, h);
    ASSERT_TRUE(l) << l.error().text();
    Listener& listener = **l;
    EXPECT_NE(listener.port(), 0);
    std::thread t([&] { (void)listener.Serve(); });
    {
      Conn conn(c.connect_ip, listener.port());
      ASSERT_TRUE(conn.connected());
      conn.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
      auto a = conn.Read();
      ASSERT_TRUE(a);
      EXPECT_NE(a->body.find(c.remote_prefix), std::string::npos) << a->body;
    }
    listener.Shutdown();
    t.join();
  }
}

TEST(HttpListen, Failures) {
  auto first = Listener::Listen("127.0.0.1:0", echo);
  ASSERT_TRUE(first);
  std::string taken = "127.0.0.1:" + std::to_string((*first)->port());
  struct Case {
    std::string addr, want;
  };
  const Case kCases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"127.0.0.1:no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.addr);
    auto l = Listener::Listen(c.addr, echo);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().text(), c.want);
  }
  // ListenAndServe gives the same error instead of serving.
  auto r = ListenAndServe(httpd::Server{taken, echo});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "listen tcp " + taken + ": bind: address already in use");
}

TEST(HttpListen, ServiceNameAsPort) {
  // Port 80 may be free, taken or forbidden here; either way it is port 80.
  auto l = Listener::Listen("127.0.0.1:http", echo);
  if (l) {
    EXPECT_EQ((*l)->port(), 80);
  } else {
    EXPECT_TRUE(l.error().text().starts_with("listen tcp 127.0.0.1:80: bind: ")) << l.error().text();
  }
}

TEST(HttpListen, ShutdownEndsServe) {
  auto l = Listener::Listen("127.0.0.1:0", echo);
  ASSERT_TRUE(l);
  std::promise<base::Result<void>> served;
  std::thread t([&] { served.set_value((*l)->Serve()); });
  (*l)->Shutdown();
  auto r = served.get_future().get();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "http: Server closed");
}

// Serving runs the I/O on CPUs set aside for it (when there are two or
// more) and gives the serving thread its own CPUs back when it returns.
TEST(HttpListen, ServeRunsOnTheIoCpusAndRestoresTheCaller) {
  if (base::UsableCpus() < 2) GTEST_SKIP() << "one usable CPU: nothing is set aside";
  ServerOptions one_thread;
  one_thread.io_threads = 1;
  auto l = Listener::Listen("127.0.0.1:0", echo, one_thread);
  ASSERT_TRUE(l);
  int during = 0, before = 0, after = 0;
  std::thread t([&] {
    before = base::UsableCpus();
    // Posted to the I/O context: runs on the I/O thread, the serving one.
    boost::asio::post((*l)->engine().io(), [&] {
      during = base::UsableCpus();
      (*l)->Shutdown();
    });
    (void)(*l)->Serve();
    after = base::UsableCpus();
  });
  t.join();
  EXPECT_EQ(during, 1);
  EXPECT_EQ(after, before);
}

TEST(HttpListen, ThreadCountsFollowTheCpusTheProcessMayRunOn) {
  // Listen from a thread that may run on one CPU only, as a process started
  // under "taskset -c N" would on a machine with many.
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  auto listenOnOneCpu = [&](ServerOptions opts) {
    ServerOptions got;
    std::thread t([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(first, &one);
      ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
      auto l = Listener::Listen("127.0.0.1:0", echo, opts);
      ASSERT_TRUE(l) << l.error().text();
      got = (*l)->engine().options();
    });
    t.join();
    return got;
  };
  ServerOptions chosen = listenOnOneCpu({});
  EXPECT_EQ(chosen.io_threads, 1);
  EXPECT_EQ(chosen.workers, 4);
  ServerOptions asked;
  asked.io_threads = 3;
  asked.workers = 7;
  ServerOptions given = listenOnOneCpu(asked);
  EXPECT_EQ(given.io_threads, 3);
  EXPECT_EQ(given.workers, 7);
}

TEST(HttpListen, AcceptBacksOffWhenOutOfDescriptors) {
  LogCapture log;
  TestServer srv;
  Conn conn(srv.port(), /*connect=*/false);  // its socket exists before descriptors run out

  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  setrlimit(RLIMIT_NOFILE, &tight);
  conn.Connect();
  conn.Send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string line = log.WaitFor("http: Accept error: ");
  setrlimit(RLIMIT_NOFILE, &old);

  EXPECT_EQ(line, "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(srv.port()) +
                      ": accept4: too many open files; retrying in 5ms\n");
  // The connection waited in the backlog and is served once descriptors are back.
  auto a = conn.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

// ---- Drain ----

// A connection served as a TLS listener serves it, by ServeHttp1, whose
// request loop waits for an idle client itself.
boost::asio::awaitable<void> serveHttp1(Engine& engine, AcceptedSocket a) {
  boost::beast::tcp_stream stream(std::move(a.socket));
  const ConnInfo info{a.remote_addr, false};
  co_await ServeHttp1(engine, stream, info);
}

// A listener served on a thread of its own, plainly or through ServeHttp1.
class DrainServer {
 public:
  DrainServer(bool http1Loop, Handler handler) {
    auto l = Listener::Listen("127.0.0.1:0", std::move(handler));
    if (!l) {
      ADD_FAILURE() << l.error().text();
      return;
    }
    listener_ = std::move(*l);
    thread_ = std::thread([this, http1Loop] {
      if (!http1Loop) {
        served_ = listener_->Serve();
        return;
      }
      Engine& engine = listener_->engine();
      served_ = listener_->Serve([&engine](AcceptedSocket&& a) {
        auto exec = a.socket.get_executor();
        boost::asio::co_spawn(exec, serveHttp1(engine, std::move(a)), boost::asio::detached);
      });
    });
  }
  ~DrainServer() {
    if (thread_.joinable()) {
      listener_->Shutdown();
      thread_.join();
    }
  }
  Listener& listener() { return *listener_; }
  uint16_t port() const { return listener_->port(); }
  // Waits for Serve to return and gives what it returned.
  base::Result<void> Served() {
    thread_.join();
    return served_.value_or(base::Fail("not served"));
  }

 private:
  std::unique_ptr<Listener> listener_;
  std::optional<base::Result<void>> served_;
  std::thread thread_;
};

// A drain answers the request at work and the one whose header is still
// coming (the last with "Connection: close"), closes the idle connection
// at once, takes no new one, and ends Serve with success once all are done.
TEST(DrainTest, AnswersWhatCameAndClosesTheRest) {
  for (bool http1Loop : {false, true}) {
    SCOPED_TRACE(http1Loop ? "ServeHttp1" : "Serve");
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    DrainServer server(http1Loop, [&](ResponseWriter& w, Request& r) {
      if (r.path == "/block") {
        entered.set_value();
        released.wait();
      }
      (void)w.Write("done " + r.path);
    });

    Conn idle(server.port());
    auto busy = std::make_unique<Conn>(server.port());
    idle.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
    auto first = idle.Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "done /first");
    // One write: the server reads the second header's start with the first.
    busy->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\nGET /half HTTP/1.1\r\nHost: x\r\n");
    entered.get_future().wait();

    server.listener().Drain(10s);
    EXPECT_TRUE(idle.ReadsEOF());
    Conn late(server.port());
    EXPECT_FALSE(late.connected());
    release.set_value();
    auto blocked = busy->Read();
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->body, "done /block");
    EXPECT_FALSE(blocked->Has("Connection")) << "more of the client's bytes were in";
    busy->Send("\r\n");
    auto half = busy->Read();
    ASSERT_TRUE(half);
    EXPECT_EQ(half->body, "done /half");
    EXPECT_EQ(half->Get("Connection"), "close");
    EXPECT_TRUE(busy->ReadsEOF());
    busy.reset();  // the server waits for the client's close after its last answer

    auto served = server.Served();
    EXPECT_TRUE(served) << served.error().text();
    EXPECT_EQ(server.listener().unfinished(), 0);
  }
}

// A client that never finishes its request holds the drain until the grace
// ends.
TEST(DrainTest, GraceEndsServeWithARequestUnfinished) {
  for (bool http1Loop : {false, true}) {
    SCOPED_TRACE(http1Loop ? "ServeHttp1" : "Serve");
    DrainServer server(http1Loop, echo);
    // One write: once the first request is answered, the server holds the
    // second one's start.
    Conn never(server.port());
    never.Send("GET /probe HTTP/1.1\r\nHost: x\r\n\r\nGET /never HTTP/1.1\r\nHost: x\r\n");
    ASSERT_TRUE(never.Read());

    server.listener().Drain(200ms);
    auto served = server.Served();
    EXPECT_TRUE(served) << served.error().text();
    EXPECT_EQ(server.listener().unfinished(), 1);
  }
}

// A held request (a watch) is asked to answer at once when the drain
// begins, and its answer is the connection's last.
TEST(DrainTest, HeldRequestsAreAskedToAnswerAtOnce) {
  for (bool http1Loop : {false, true}) {
    SCOPED_TRACE(http1Loop ? "ServeHttp1" : "Serve");
    httpd::testing::Holds holds;
    holds.AnswerOnStop("stopped");
    DrainServer server(http1Loop, [&](ResponseWriter& w, Request&) { holds.Hold(w); });
    Conn watch(server.port());
    watch.Send("GET /watch HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(holds.WaitHeld(1));

    server.listener().Drain(10s);
    auto a = watch.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "stopped");
    EXPECT_EQ(a->Get("Connection"), "close");
    EXPECT_TRUE(watch.ReadsEOF());
    EXPECT_FALSE(holds.Answer(0, "late"));
    EXPECT_EQ(holds.cancelled(), 0);
  }
}

}  // namespace
}  // namespace httpd
