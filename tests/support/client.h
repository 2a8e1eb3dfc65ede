// HTTP/1.1 clients for the end-to-end and fault tests: one connection per
// request, a kept-alive connection, a browser that keeps a console session,
// and raw sockets for clients that misbehave.
//
//   hubtest::Client c(hub.port());
//   auto r = c.Get("/sign-in");               // r.status == 301
//   hubtest::Browser b(hub.port());
//   b.SignIn(hub.password());                 // 303 to "/"
//   b.Post("/admin/network/create/", {{"Name", "net"}, {"Network", "10.1.2.0"}});
//   hubtest::Conn conn(hub.port());
//   auto s = conn.Do(hubtest::MakeRequest("GET", "/peer/fetch-state/", {hubtest::AuthHeader(key)}));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/hub.h"

namespace hubtest {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string target = "/";  // sent as it is: no cleaning, no encoding
  // Extra header lines, "Name: value". "Name:" drops a header the client
  // would add itself (Content-Type for a body, Accept).
  std::vector<std::string> headers;
  std::optional<std::string> body;  // with a body and no Content-Type line: no Content-Type at all
};

struct Response {
  int status = 0;  // 0 when the request failed; error says why
  std::string error;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  uint16_t local_port = 0;  // the client side of the connection, as the access log shows it

  // The first value of the header name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
  // Every value of the header name, in order.
  std::vector<std::string> headerAll(std::string_view name) const;
  // The start of the access-log line of this request: `127.0.0.1:<port> "`.
  std::string logPrefix() const;
};

Request MakeRequest(std::string method, std::string target, std::vector<std::string> headers = {},
                    std::optional<std::string> body = std::nullopt);

// One new connection per request, closed after it; redirects are not
// followed.
class Client {
 public:
  // from: the loopback address to connect from ("127.0.0.2"); the system's
  // choice when empty.
  explicit Client(uint16_t port, std::string from = "") : port_(port), from_(std::move(from)) {}
  Response Do(const Request& r) const;
  Response Get(std::string target, std::vector<std::string> headers = {}) const;
  Response Head(std::string target, std::vector<std::string> headers = {}) const;
  // A POST of body with the given Content-Type (none when empty).
  Response Post(std::string target, std::string body, std::string_view contentType,
                std::vector<std::string> headers = {}) const;

 private:
  uint16_t port_;
  std::string from_;
};

// An HTTP/1.1 client that keeps its connection open between requests (and
// opens a new one when the hub closed it). One thread at a time.
class Conn {
 public:
  explicit Conn(uint16_t port);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // As Client::Do; error is set and status 0 when no answer came.
  Response Do(const Request& r);

 private:
  uint16_t port_;
  void* curl_;
};

// A TCP connection to 127.0.0.1:port made with plain sockets, for clients
// that misbehave: partial headers, huge bodies, idle connections.
class RawSocket {
 public:
  // Connects; fd() is -1 when that failed.
  explicit RawSocket(uint16_t port);
  ~RawSocket();
  RawSocket(RawSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RawSocket& operator=(RawSocket&&) = delete;

  int fd() const { return fd_; }
  // Sends all of data; false when the connection failed.
  bool Send(std::string_view data);
  // Reads until the peer closes the connection, an error, or timeout; gives
  // what arrived.
  std::string ReadAll(std::chrono::milliseconds timeout);
  // Reads until a whole answer head has arrived (and a Content-Length body),
  // the peer closes, or timeout.
  std::string ReadAnswer(std::chrono::milliseconds timeout);
  // Whether the peer has closed the connection (or reset it) within timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);
  void Close();

 private:
  enum class Read { kData, kTimeout, kClosed };
  // Waits until deadline for bytes and appends what one read gives to out.
  Read readSome(std::chrono::steady_clock::time_point deadline, std::string& out);

  int fd_ = -1;
};

// The status code of a raw answer text, 0 when there is none.
int StatusOf(std::string_view answer);

// fields as an application/x-www-form-urlencoded body.
std::string FormEncode(const Fields& fields);

// A browser with one session cookie and the CSRF token of the last page
// that carried one.
class Browser {
 public:
  explicit Browser(uint16_t port, std::string from = "") : client_(port, std::move(from)) {}

  // Sends r with the session cookie; a SessionID cookie set by the answer
  // replaces it (an empty value drops it), and a CSRF field on the page is
  // remembered. When the answer to a POST gives the session a new ID (a
  // sign-in, a password change), the new session's token is read from the
  // sign-out page, as a browser reads it from the next form it shows; the
  // answer given is the POST's.
  Response Do(Request r);
  Response Get(std::string target);
  Response Head(std::string target);
  // Posts fields URL-encoded, with the CSRF token in front of them.
  Response Post(std::string target, const Fields& fields);
  // GET /sign-in/ for a session and its token, then posts the password.
  Response SignIn(std::string_view password);

  const std::string& cookie() const { return cookie_; }
  const std::string& csrf() const { return csrf_; }
  void setCookie(std::string value) { cookie_ = std::move(value); }
  const Client& client() const { return client_; }

 private:
  Client client_;
  std::string cookie_;
  std::string csrf_;
};

// Basic credentials: "Basic " and the Base64 of user:key.
std::string BasicAuth(std::string_view user, std::string_view key);
// The Authorization header line for a peer's API key.
std::string AuthHeader(std::string_view apiKey);

// One line of the access log:
//   127.0.0.1:41000 "GET /sign-in/ HTTP/1.1" 200 597 315.692µs
struct AccessEntry {
  uint16_t port = 0;
  std::string method;
  std::string path;
  int status = 0;
  int64_t size = 0;
};
// The fields of an access-log line; nothing when the line does not have
// that form (the duration is checked by its pattern only).
std::optional<AccessEntry> ParseAccessLine(std::string_view line);

// Whether a line is an access-log line with a status below 500: the lines
// that long runs leave out.
bool PlainAccessLine(std::string_view line);

// The lines the hub writes for the requests that fn makes: the range
// between the access-log lines of two marker requests, one made before fn
// and one after it.
std::vector<std::string> LinesDuring(const Hub& hub, const std::function<void()>& fn);

// The value of each sample line ("name{labels} value") of a /metrics text.
std::map<std::string, double> MetricSamples(const std::string& text);

// The access-log entries among lines of the request that r answered.
std::vector<AccessEntry> AccessLogOf(const std::vector<std::string>& lines, const Response& r);

}  // namespace hubtest
