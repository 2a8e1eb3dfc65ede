/*
 * Runs an HTTP/1.1 server on Asio. Listen resolves and binds the address, Serve starts AcceptLoop
 * on a strand and lends its thread to the I/O threads, and each accepted socket becomes a
 * PlainConn that waits idle, is admitted by the Engine, goes through the request loop and waits
 * again. RequestParser fills a Request, Engine::Run calls the handler and AppendAnswer turns the
 * buffered response into bytes. Shutdown and Drain end it from outside by posting to the
 * listener's strand, which guards the acceptor, the timers and the drain's state.
 */
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/base/cpus.h"
#include "platform/base/log.h"
#include "platform/http/conn.h"

namespace httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kInlineBody = 16 * 1024;  // bodies up to this size are copied next to the header

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

// Whether the comma-separated list value holds token, in any letter case.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // The item is trimmed first, so "keep-alive, Close" holds "close".
    if (equalFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 turns 'A' to 'Z' into 'a' to 'z', and no byte outside the letters lands in
  // that range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool validFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); });
}

// -1 marks a character that is not a hex digit; callers have to test for it before they combine
// two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lowerASCII(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent-decodes in into out; false for a '%' without two hex digits.
bool unescapePath(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Two characters must follow: in "%2F" index 0 + 2 is still below 3, while "%2" fails.
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, a '/'. The result is not scanned again, so "%252F" becomes
    // "%2F" and stays so.
    out += char(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// The length of an absolute-form target's "scheme://" prefix, or 0.
size_t schemePrefix(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '+' || t[i] == '-' || t[i] == '.')) ++i;
  if (i == 0 || !std::isalpha(static_cast<unsigned char>(t[0]))) return 0;
  return t.substr(i).starts_with("://") ? i + 3 : 0;
}

// The "Date" header value for now, formatted once per second per thread.
std::string_view dateText() {
  struct Cache {
    std::time_t second = -1;
    char text[32] = {};
    size_t size = 0;
  };
  // One cache per thread needs no lock. The returned view points into it, so it has to be copied
  // before the same thread asks again in a later second.
  thread_local Cache cache;
  std::time_t now = std::time(nullptr);
  // second starts at -1, which makes the first call format the text.
  if (now != cache.second) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    auto r = fmt::format_to_n(cache.text, sizeof cache.text, "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                              kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                              tm.tm_min, tm.tm_sec);
    // The text takes 29 characters, so it fits the 32 bytes and r.size is its true length.
    cache.size = r.size;
    cache.second = now;
  }
  return {cache.text, cache.size};
}

// The text of an errno value as the server prints it: "address already in use".
std::string errnoText(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  if (!text.empty()) text[0] = lowerASCII(text[0]);
  return text;
}

std::string errorText(const boost::system::error_code& ec) {
  // System errors get the same wording as those of the plain system calls; other categories keep
  // their own message.
  if (ec.category() == boost::system::system_category()) return errnoText(ec.value());
  return ec.message();
}

std::string durationText(std::chrono::milliseconds d) {
  // Whole seconds print as such: 1000 gives "1s" and 640 gives "640ms".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

// ---- Engine ----

namespace {

// Zero or less means choose by CPU count: 8 CPUs give 2 I/O threads and 16 workers, 1 CPU gives 1
// and 4.
ServerOptions resolveThreads(ServerOptions o) {
  int cpus = base::UsableCpus();
  if (o.io_threads <= 0) o.io_threads = std::clamp(cpus / 4, 1, 4);
  if (o.workers <= 0) o.workers = std::max(4, 2 * cpus);
  return o;
}

}  // namespace

// io_ and pool_ are sized from options_ and not from the argument, which may still hold zeros.
Engine::Engine(Handler handler, ServerOptions options)
    : handler_(std::move(handler)),
      options_(resolveThreads(options)),
      io_(options_.io_threads),
      pool_(options_.workers) {}

Engine::~Engine() {
  // Set first, so that workers finishing during the join do not resume parked connections.
  stopping_ = true;
  io_.stop();
  pool_.Join();
  std::lock_guard lock(admit_mu_);
  // Parked connections own sockets on io_ and hooks into the drain, so they are freed here while
  // the engine's members still exist.
  parked_.clear();
}

// Has to come before Run, which uses ex.response without testing it.
void Engine::Prepare(Exchange& ex) {
  ex.panicked = false;
  ex.response.emplace(ex.request.method == "HEAD");
}

void Engine::Run(Exchange& ex) noexcept {
  // Logging can throw too, and an exception leaving this noexcept method would end the process, so
  // it is swallowed.
  auto panic = [&](std::string_view what) {
    ex.panicked = true;
    try {
      base::StdLog().Printf("http: panic serving {}: {}", ex.request.remote_addr, what);
    } catch (...) {
    }
  };
  try {
    handler_(*ex.response, ex.request);
    ex.response->Finish();
    int status = ex.response->status();
    // The status line has room for three digits, so a status outside 100 to 999 is treated like a
    // handler that threw.
    if (status < 100 || status > 999) panic(fmt::format("invalid WriteHeader code {}", status));
  } catch (const std::exception& e) {
    panic(e.what());
  } catch (...) {
    panic("unknown exception");
  }
}

void Engine::Park(Resume resume) {
  {
    std::lock_guard lock(admit_mu_);
    parked_.push_back(std::move(resume));
    // waiting_ goes up before ResumeParked reads work_, while GivePlace lowers work_ before it
    // reads waiting_. With sequentially consistent atomics at least one side sees the other's
    // change, so no connection stays parked beside a free place.
    waiting_.fetch_add(1);
  }
  // The places may all have been given back before this one was parked,
  // with nothing to resume then: look again.
  ResumeParked();
}

void Engine::GivePlace() {
  work_.fetch_sub(1);
  // The count is read without the lock, which spares the usual case, with nobody waiting, from
  // taking admit_mu_.
  if (waiting_.load() > 0 && !stopping_.load()) ResumeParked();
}

// Takes connections from the front, the longest waiting first, for as long as places are free.
// Each place is taken under the lock on behalf of the connection, which therefore must not take
// another.
void Engine::ResumeParked() {
  std::vector<Resume> go;
  {
    std::lock_guard lock(admit_mu_);
    while (!parked_.empty() && work_.load() < kMaxWork) {
      work_.fetch_add(1);  // the resumed connection's place
      go.push_back(std::move(parked_.front()));
      parked_.pop_front();
      waiting_.fetch_sub(1);
    }
  }
  // Called after the lock is released, so that a resumed connection can get back to Park without
  // blocking on admit_mu_.
  for (auto& resume : go) resume();
}

void Engine::RunIo() {
  // The I/O threads share CPUs set aside for them, which background work
  // leaves alone (see platform/base/cpus.h).
  const std::vector<int> cpus = base::ReserveIoCpus(options_.io_threads);
  auto run = [this, &cpus] {
    (void)base::PinThread(cpus);
    // An exception from a completion handler leaves io_.run(); Asio allows run to be called again,
    // so the thread logs it and carries on. A normal return ends the thread's work.
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        base::StdLog().Printf("http: {}", e.what());
      }
    }
  };
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread is the first I/O thread. The copies of run refer to
  // cpus, which lives until the joins below.
  for (int i = 1; i < options_.io_threads; ++i) threads.emplace_back(run);
  // The calling thread is one of them for a while: it gets its own CPUs
  // back afterwards.
  const std::vector<int> callers = base::UsableCpuList();
  run();
  (void)base::PinThread(callers);
  for (auto& t : threads) t.join();
}

// ---- Requests ----

RequestParser::RequestParser(Request& req, const ServerOptions& options) : req_(req) {
  // Beast takes this limit as 32 bits, so a larger option is cut to the maximum instead of
  // wrapping.
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
  body_limit(options.max_body_bytes);
}

// The error code only stops the parser; the status to answer with is kept in reject_ for
// ReadFailureStatus.
void RequestParser::Reject(int status, error_code& ec) {
  reject_ = status;
  ec = http::error::bad_value;
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                    error_code& ec) {
  Request& r = req_;
  r.method.assign(method.data(), method.size());
  r.target.assign(target.data(), target.size());
  // Beast passes the version as one number: 11 gives 1 and 1, 10 gives 1 and 0.
  r.proto_major = version / 10;
  r.proto_minor = version % 10;
  // Positions 5 and 7 of the pattern are the two digits filled in next.
  r.proto.assign("HTTP/x.y");
  r.proto[5] = char('0' + r.proto_major);
  r.proto[7] = char('0' + r.proto_minor);

  // path and query are views into r.target, which must not change until they have been copied
  // below.
  std::string_view t = r.target;
  std::string_view path, query;
  if (t == "*") {
    path = t;
  } else if (t.starts_with('/')) {
    path = t;
  } else if (size_t n = schemePrefix(t)) {
    std::string_view rest = t.substr(n);
    size_t end = std::min(rest.find('/'), rest.find('?'));
    r.host.assign(rest.substr(0, end));
    // The target names the host, so on_field_impl will not overwrite it with the Host field.
    absolute_ = true;
    path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (r.method == "CONNECT") {
    r.host.assign(t);
    absolute_ = true;
  } else {
    return Reject(400, ec);
  }
  if (size_t q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  r.raw_path.assign(path);
  r.raw_query.assign(query);
  // The split at '?' is done before decoding, so an encoded "%3F" stays part of the path. raw_path
  // keeps the encoded form, where "%2F" can still be told from a real slash.
  if (!unescapePath(path, r.path)) return Reject(400, ec);
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = http::error::bad_method; }

void RequestParser::on_field_impl(http::field f, string_view name, string_view value, error_code& ec) {
  if (header_done_) return;  // trailer fields of a chunked body are dropped
  switch (f) {
    case http::field::host:
      // Each Host field is counted, for the check in on_header_impl, but only the first can set
      // the host.
      if (++hosts_ == 1 && !absolute_) req_.host.assign(value.data(), value.size());
      break;
    case http::field::transfer_encoding:
      ++transfer_encodings_;
      if (!equalFold(value, "chunked")) chunked_only_ = false;
      break;
    case http::field::expect:
      if (equalFold(value, "100-continue")) expect_continue_ = true;
      break;
    default:
      break;
  }
  req_.header.Add(std::string(name), std::string(value));
}

void RequestParser::on_header_impl(error_code& ec) {
  // From here on on_field_impl treats fields as trailers.
  header_done_ = true;
  // The order sets the status: two Host fields, or none on HTTP/1.1 outside CONNECT, give 400, and
  // so do two Transfer-Encoding fields. A single coding other than plain chunked, such as "gzip,
  // chunked", gives 501.
  if (hosts_ > 1) return Reject(400, ec);
  if (hosts_ == 0 && req_.ProtoAtLeast(1, 1) && req_.method != "CONNECT") return Reject(400, ec);
  if (transfer_encodings_ > 1) return Reject(400, ec);
  if (transfer_encodings_ == 1 && !chunked_only_) return Reject(501, ec);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // The length is only the client's claim, so at most 1 MiB is set aside before bytes arrive. A
  // chunked body announces none.
  if (length) req_.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

// Readies one Request for the next message on a connection. clear() keeps the strings' memory for
// reuse; remote_addr and tls are set again from the connection.
void ResetRequest(Request& r, const ConnInfo& info) {
  r.method.clear();
  r.target.clear();
  r.path.clear();
  r.raw_path.clear();
  r.raw_query.clear();
  r.proto.clear();
  r.proto_major = 1;
  r.proto_minor = 1;
  r.header.Clear();
  r.host.clear();
  r.remote_addr.assign(info.remote_addr);
  r.tls = info.tls;
  // clear() would keep a large body's memory for as long as the connection lives, so above 1 MiB
  // the buffer is swapped away.
  if (r.body.capacity() > (1 << 20)) {
    std::string().swap(r.body);
  } else {
    r.body.clear();
  }
  r.form_parsed = false;
  r.form = Values();
  r.post_form = Values();
}

// Picks the status to answer a failed read with; 0 means that no answer is sent. The parser's own
// verdict comes first, because its error code is the same for each rejection.
int ReadFailureStatus(const beast::error_code& ec, const RequestParser& parser, std::string_view pending) {
  if (parser.reject() != 0) return parser.reject();
  if (ec == http::error::bad_version) {
    // Beast knows only 1.0 and 1.1; another well-formed version is one we
    // do not support, rather than a malformed request.
    std::string_view line = pending.substr(0, pending.find("\r\n"));
    // " HTTP/x.y" takes the last 9 characters. "GET / HTTP/2.0" has 14, with the blank at index 5,
    // so the version is "HTTP/2.0" and the result 505.
    if (line.size() > 9 && line[line.size() - 9] == ' ') {
      std::string_view v = line.substr(line.size() - 8);
      auto digit = [](char c) { return c >= '0' && c <= '9'; };
      if (v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7])) return 505;
    }
  }
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
    // The client stopped sending, between requests or in the middle of one, so there is nobody to
    // answer. Other parse errors are 400.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
    return 400;
  }
  // Errors from outside the HTTP parser, such as a socket error, get no answer.
  return 0;
}

void AppendErrorAnswer(std::string& out, int status) {
  std::string_view text = StatusText(status);
  // The body is built first because its size goes into the header.
  std::string body = fmt::format("{} {}", status, text);
  fmt::format_to(std::back_inserter(out),
                 "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                 "Connection: close\r\n\r\n{}",
                 status, text, body.size(), body);
}

// Either side can end the connection: the client through its version and Connection field, which
// keep_alive() weighs, or the handler with a "close" token in its own Connection field.
bool ClosesAfter(const RequestParser& parser, const Exchange& ex) {
  if (!parser.keep_alive()) return true;
  for (std::string_view v : ex.response->sent_header().Values("Connection")) {
    if (hasToken(v, "close")) return true;
  }
  return false;
}

// Appends the status line, the header and a small body to out. A larger body is returned as a view
// into ex.response, which has to stay alive and unchanged until the caller has written it after
// out. An empty result means that out is the whole answer.
std::string_view AppendAnswer(std::string& out, const Exchange& ex, bool close) {
  const BufferedResponse& r = *ex.response;
  const int status = r.status();
  const bool send_body = BodyAllowedForStatus(status) && !r.head();
  const std::string& body = r.body();

  out += "HTTP/1.1 ";
  fmt::format_to(std::back_inserter(out), "{:03} ", status);
  out += StatusText(status);
  out += "\r\n";

  bool has_date = false, wrote_length = false;
  auto appendLength = [&] {
    out += "Content-Length: ";
    fmt::format_to(std::back_inserter(out), "{}", body.size());
    out += "\r\n";
    wrote_length = true;
  };
  for (const auto& [name, value] : r.sent_header().fields()) {
    // Connection is written below from close, and the body goes out unchunked, so the handler's
    // versions of both fields would contradict what is sent.
    if (!validFieldName(name) || equalFold(name, "Connection") || equalFold(name, "Transfer-Encoding")) continue;
    // When no body is sent, as for HEAD, the handler's length passes through unchanged: it
    // describes a body that does not follow.
    if (send_body && equalFold(name, "Content-Length")) {
      // The body is sent whole, so its own size is the only length that
      // keeps the connection in step.
      if (!wrote_length) appendLength();
      continue;
    }
    if (equalFold(name, "Date")) has_date = true;
    out += name;
    out += ": ";
    // A line break inside a value would end the field early and start another, so CR, LF and NUL
    // become blanks. The explicit length 3 keeps the NUL in the search set.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) {
      out += value;
    } else {
      for (char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    }
    out += "\r\n";
  }
  if (send_body && !wrote_length) appendLength();
  if (!has_date) {
    out += "Date: ";
    out += dateText();
    out += "\r\n";
  }
  if (close) {
    // HTTP/1.1 keeps connections open by default; HTTP/1.0 has to be told.
    out += "Connection: close\r\n";
  } else if (!ex.request.ProtoAtLeast(1, 1)) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!send_body) return {};
  // Header and small body then go out in one buffer; a body of exactly 16 KiB still counts as
  // small.
  if (body.size() <= kInlineBody) {
    out += body;
    return {};
  }
  return body;
}

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// Instantiates the request loop for plain TCP streams in this translation unit.
template boost::asio::awaitable<bool> ServeHttp1Requests<beast::tcp_stream>(Engine&, beast::tcp_stream&,
                                                                           const ConnInfo&, std::string_view, bool, bool);
template boost::asio::awaitable<void> ServeHttp1<beast::tcp_stream>(Engine&, beast::tcp_stream&, const ConnInfo&);

// ---- Listening ----

namespace {

const base::Error& errServerClosed() {
  static const base::Error err = base::Error::New("http: Server closed");
  return err;
}

// Where to listen: the address and how errors name it.
struct Bindable {
  bool wildcard = false;
  asio::ip::address address;
  std::uint16_t port = 0;
  std::string text;  // ":8080", "127.0.0.1:8080", "[::1]:8080"
};

// Splits addr into host and port and resolves both, waiting for the resolver if the host is a
// name. An empty host means every address, and an empty port stays 0, which lets the system choose
// one.
base::Result<Bindable> resolveListenAddr(std::string_view addr) {
  auto addrError = [&](std::string_view why) {
    return base::Fail(fmt::format("listen tcp: address {}: {}", addr, why));
  };
  std::string_view host, port;
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return addrError("missing ']' in address");
    // Tested before the next line reads the character after the bracket.
    if (close + 1 == addr.size()) return addrError("missing port in address");
    if (addr[close + 1] != ':') return addrError("missing port in address");
    // "[::1]:8080" has its bracket at 4, so the host is "::1" and the port starts at 6.
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return addrError("missing port in address");
    host = addr.substr(0, colon);
    // An IPv6 address without brackets, as in "::1:80", cannot be told from its port and is
    // refused.
    if (host.find(':') != std::string_view::npos) return addrError("too many colons in address");
    port = addr.substr(colon + 1);
  }

  Bindable b;
  if (!port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More than five digits go straight to 65536, which the next line refuses, so std::stoul
    // cannot overflow.
    unsigned long v = port.size() > 5 ? 65536 : std::stoul(std::string(port));
    if (v > 65535) return base::Fail(fmt::format("listen tcp: address {}: invalid port", port));
    b.port = static_cast<std::uint16_t>(v);
  } else if (!port.empty()) {
    std::string name(port);
    servent se{}, *found = nullptr;
    char scratch[1024];
    if (getservbyname_r(name.c_str(), "tcp", &se, scratch, sizeof scratch, &found) != 0 || found == nullptr) {
      return base::Fail(fmt::format("listen tcp: lookup tcp/{}: unknown port", port));
    }
    // The service database holds ports in network byte order.
    b.port = ntohs(static_cast<std::uint16_t>(found->s_port));
  }

  if (host.empty()) {
    b.wildcard = true;
    b.text = fmt::format(":{}", b.port);
    return b;
  }
  boost::system::error_code ec;
  b.address = asio::ip::make_address(std::string(host), ec);
  // Only a host that is not a literal address goes to the resolver.
  if (ec) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    std::string name(host);
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
      std::string why = (rc == EAI_NONAME || rc == EAI_NODATA || rc == 0) ? "no such host" : gai_strerror(rc);
      if (!why.empty()) why[0] = lowerASCII(why[0]);
      return base::Fail(fmt::format("listen tcp: lookup {}: {}", host, why));
    }
    // The first IPv4 address wins; without one, the resolver's first answer is used.
    const addrinfo* pick = res;
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    tcp::endpoint ep;
    std::memcpy(ep.data(), pick->ai_addr, pick->ai_addrlen);
    freeaddrinfo(res);
    b.address = ep.address();
  }
  b.text = EndpointText(tcp::endpoint(b.address, b.port));
  return b;
}

// A listening socket for b, made with plain system calls so that a failure
// names the call that failed.
base::Result<int> bindSocket(const Bindable& b) {
  // err is passed in because a close() before this call may already have changed errno.
  auto fail = [&](std::string_view op, int err) {
    return base::Fail(fmt::format("listen tcp {}: {}: {}", b.text, op, errnoText(err)));
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = 0;
  if (b.wildcard) {
    // One IPv6 socket with V6ONLY switched off below serves IPv4 clients as well.
    family = AF_INET6;
  } else {
    family = b.address.is_v4() ? AF_INET : AF_INET6;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without IPv6 support in the system, the wildcard falls back to IPv4, and family records this
  // for the address built later.
  if (fd < 0 && b.wildcard && errno == EAFNOSUPPORT) {
    family = AF_INET;
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return fail("socket", errno);
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6 && b.wildcard) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);

  tcp::endpoint ep;
  if (b.wildcard) {
    ep = tcp::endpoint(family == AF_INET6 ? tcp::v6() : tcp::v4(), b.port);
  } else {
    ep = tcp::endpoint(b.address, b.port);
  }
  len = static_cast<socklen_t>(ep.size());
  std::memcpy(&ss, ep.data(), len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  // The caller now owns the descriptor and has to close it or hand it on.
  return fd;
}

// True for errors that can pass, such as running out of descriptors or a client that left early;
// AcceptLoop waits and retries on these and ends on others.
bool transientAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case ECONNRESET:
    case EPROTO: case EPERM: case EINTR: case EAGAIN: case ETIMEDOUT: case ENETDOWN:
    case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// What an idle plain connection reads its client's next bytes into: the
// whole of most requests to the peer API.
constexpr std::size_t kFirstReadBytes = 512;

// A plain HTTP/1.1 connection: its stream, what its requests see of it, and
// the buffer its idle wait reads into. Whatever runs the connection owns
// it: the request loop's completion handler while requests are served, the
// idle read while it waits. A drain closes it while it is idle; the request
// loop closes it after its answers otherwise.
struct PlainConn {
  // The hook captures this, so the object must not move: it lives behind a unique_ptr and only the
  // pointer changes hands.
  PlainConn(Engine& engine, tcp::socket socket, std::string remote)
      : stream(std::move(socket)),
        info{std::move(remote), false},
        hook(engine.drain(), stream.get_executor(), [this] {
          if (idle) stream.close();
        }) {}

  beast::tcp_stream stream;
  ConnInfo info;
  std::array<char, kFirstReadBytes> first;
  bool idle = false;  // waiting for its client's next request
  // Declared last and so destroyed first, before the stream that its callback closes.
  Drain::Hook hook;
};

// Gives handlers exactly the memory they need. Asio takes the memory of a
// handler with the standard allocator from a per-thread cache instead, whose
// blocks are as large as the largest operation that used them: for the
// reads of idle connections that would be much of what they hold.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  // Asio rebinds the ExactAllocator<void> it is given to its own operation type, which needs this
  // conversion.
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  // There is no state, so memory from one instance can be freed by another.
  friend bool operator==(const ExactAllocator&, const ExactAllocator&) { return true; }
};

void awaitRequest(Engine& engine, std::unique_ptr<PlainConn> conn, std::chrono::milliseconds timeout);

void logConnectionFailure(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    base::StdLog().Printf("http: connection failed: {}", x.what());
  } catch (...) {
  }
}

// Runs the request loop on a connection with the n bytes its client sent,
// until the connection is done or idle; an idle one waits again.
void servePlain(Engine& engine, std::unique_ptr<PlainConn> conn, std::size_t n) {
  // c stays valid when conn is moved into the completion handler, because the PlainConn itself
  // does not move. That handler owns it while the coroutine uses its stream and the bytes in
  // first.
  PlainConn& c = *conn;
  auto exec = c.stream.get_executor();
  asio::co_spawn(exec,
                 ServeHttp1Requests(engine, c.stream, c.info, std::string_view(c.first.data(), n), true, true),
                 [&engine, conn = std::move(conn)](std::exception_ptr e, bool idle) mutable {
                   // Returning without passing conn on destroys the connection, which closes it.
                   if (e) return logConnectionFailure(e);
                   if (idle) awaitRequest(engine, std::move(conn), engine.options().idle_timeout);
                 });
}

// Runs the request loop as soon as the engine takes the connection in.
void admitPlain(Engine& engine, std::unique_ptr<PlainConn> conn, std::size_t n) {
  if (!engine.Busy()) {
    // A parked connection skips this, since ResumeParked has already taken its place.
    engine.TakePlace();
    return servePlain(engine, std::move(conn), n);
  }
  engine.Park([&engine, conn = std::move(conn), n]() mutable {
    // Back to the connection's strand from wherever the backlog went down.
    auto exec = conn->stream.get_executor();
    asio::post(exec, [&engine, conn = std::move(conn), n]() mutable { servePlain(engine, std::move(conn), n); });
  });
}

// Waits, holding nothing but the connection itself, for its client to send
// (the first request of a new connection, or the next one), for at most
// timeout.
void awaitRequest(Engine& engine, std::unique_ptr<PlainConn> conn, std::chrono::milliseconds timeout) {
  PlainConn& c = *conn;
  // The drain may have begun while this connection was busy, when its hook left the stream open,
  // so it is closed here instead of waiting.
  if (engine.drain().Draining()) {
    c.stream.close();
    return;
  }
  // Set before the read starts, so that a drain beginning from now on closes the stream.
  c.idle = true;
  // When the time runs out the read completes with an error, and the handler closes the
  // connection.
  c.stream.expires_after(timeout);
  c.stream.async_read_some(asio::buffer(c.first),
                           asio::bind_allocator(ExactAllocator<void>(), [&engine, conn = std::move(conn)](
                                                                            const beast::error_code& ec,
                                                                            std::size_t n) mutable {
                             conn->idle = false;
                             // A drain closes an idle connection even when its
                             // client's bytes have just come.
                             if (ec || !conn->stream.socket().is_open()) {
                               conn->stream.close();
                               return;
                             }
                             admitPlain(engine, std::move(conn), n);
                           }));
}

}  // namespace

struct Listener::Impl {
  Impl(Handler handler, ServerOptions options)
      : engine(std::move(handler), options),
        strand(asio::make_strand(engine.io())),
        acceptor(strand),
        backoff(strand),
        grace(strand) {}

  // Accepts until the listener is closed or an error comes that waiting cannot cure; its result
  // becomes that of Serve.
  asio::awaitable<base::Result<void>> AcceptLoop(AcceptHook hook);
  // On the strand: the drain's start, and its end when the last connection
  // has closed or the grace has passed.
  void StartDrain(std::chrono::milliseconds limit);
  void EndDrain();

  // Declared first and so destroyed last: the strand, the acceptor and the timers below run on its
  // I/O context.
  Engine engine;
  asio::strand<asio::io_context::executor_type> strand;  // orders the acceptor, the timer and Shutdown
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  asio::steady_timer grace;  // the end of a drain's wait
  std::string addr;
  std::uint16_t port = 0;
  // Set from other threads, and tested by AcceptLoop each time it wakes.
  std::atomic<bool> closed{false};
  std::atomic<bool> serving{false};
  // On the strand, and read by Serve once the I/O threads have stopped.
  bool draining = false;
  bool drained = false;
  int unfinished = 0;
};

void Listener::Impl::StartDrain(std::chrono::milliseconds limit) {
  // A second Drain changes nothing, so the first grace stands.
  if (draining) return;
  draining = true;
  boost::system::error_code ec;
  // Ends a pending accept; AcceptLoop wakes, sees closed and returns.
  acceptor.close(ec);
  backoff.cancel();
  grace.expires_after(limit);
  grace.async_wait([this](const boost::system::error_code& cancelled) {
    // A cancelled wait means that EndDrain has already run.
    if (!cancelled) EndDrain();
  });
  // The callback may come from another thread, so it goes through the strand, where drained can be
  // tested without a lock.
  engine.drain().Begin([this] { asio::post(strand, [this] { EndDrain(); }); });
}

// Reached from the grace timer or from the last connection. The first to come counts what is
// unfinished and stops the I/O, which lets Serve return; drained turns the other into a no-op.
void Listener::Impl::EndDrain() {
  if (drained) return;
  drained = true;
  unfinished = engine.drain().End();
  grace.cancel();
  engine.StopIo();
}

asio::awaitable<base::Result<void>> Listener::Impl::AcceptLoop(AcceptHook hook) {
  using namespace std::chrono_literals;
  // Errors come back as a value beside the socket instead of being thrown into the loop.
  const auto use = asio::as_tuple(asio::use_awaitable);
  std::chrono::milliseconds delay{0};
  for (;;) {
    if (closed) co_return base::Fail(errServerClosed());
    // Each connection gets a strand of its own: its handlers do not overlap, yet different
    // connections can run on different I/O threads.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(engine.io()), use);
    // Tested again because closing the acceptor also completes the accept, with an error that
    // should not be reported as a failure.
    if (closed) co_return base::Fail(errServerClosed());
    if (ec) {
      std::string what = fmt::format("accept tcp {}: accept4: {}", addr, errorText(ec));
      if (!transientAcceptError(ec)) co_return base::Fail(what);
      // The waits run 5, 10, 20 and so on up to 640 ms, then stay at 1 s; a successful accept
      // starts them over.
      delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
      base::StdLog().Printf("http: Accept error: {}; retrying in {}", what, durationText(delay));
      backoff.expires_after(delay);
      co_await backoff.async_wait(use);
      continue;
    }
    delay = 0ms;
    boost::system::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    tcp::endpoint peer = socket.remote_endpoint(opt_ec);
    if (opt_ec) continue;  // the peer is already gone
    std::string remote = EndpointText(peer);
    if (hook) {
      // The hook takes over the socket, so none of the plain connection handling below applies to
      // it.
      hook(AcceptedSocket{std::move(socket), std::move(remote)});
      continue;
    }
    // The request loop tries an answer's write at once and waits only for
    // what does not fit.
    socket.non_blocking(true, opt_ec);
    // A new connection has header_timeout to send its first bytes; later waits use idle_timeout.
    awaitRequest(engine, std::make_unique<PlainConn>(engine, std::move(socket), std::move(remote)),
                 engine.options().header_timeout);
  }
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { impl_->engine.StopIo(); }

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view addr, Handler handler,
                                                         ServerOptions options) {
  // Address errors are found before an engine is built.
  auto where = resolveListenAddr(addr);
  if (!where) return base::Fail(where.error());
  auto fd = bindSocket(*where);
  if (!fd) return base::Fail(fd.error());

  auto impl = std::make_unique<Impl>(std::move(handler), options);
  // Asks the system for the bound address, because port 0 in the request has by now become a real
  // port.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
  tcp::endpoint local;
  std::memcpy(local.data(), &ss, std::min<size_t>(len, local.capacity()));
  // The bytes were copied in past the endpoint's back, so its size has to be set to match the
  // address family.
  local.resize(len);
  boost::system::error_code ec;
  impl->acceptor.assign(local.protocol(), *fd, ec);
  // After a failed assign the acceptor does not own the descriptor, so it is closed here.
  if (ec) {
    ::close(*fd);
    return base::Fail(fmt::format("listen tcp {}: {}", where->text, errorText(ec)));
  }
  impl->port = local.port();
  impl->addr = EndpointText(local);
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

std::uint16_t Listener::port() const { return impl_->port; }

const std::string& Listener::addr() const { return impl_->addr; }

Engine& Listener::engine() { return impl_->engine; }

Dispatcher& Listener::dispatcher() { return impl_->engine; }

base::Result<void> Listener::Serve() { return Serve(nullptr); }

base::Result<void> Listener::Serve(AcceptHook hook) {
  Impl& m = *impl_;
  // serving is not reset, so a Listener serves once, even after the first Serve has returned.
  if (m.serving.exchange(true)) return base::Fail("http: Listener is already serving");
  base::Result<void> result;
  asio::co_spawn(m.strand, m.AcceptLoop(std::move(hook)),
                 [&](std::exception_ptr e, base::Result<void> r) {
                   result = e ? base::Result<void>(base::Fail("http: accept loop failed")) : std::move(r);
                   // A drain stops the I/O itself, once the connections are done.
                   if (!m.draining) m.engine.StopIo();
                 });
  m.engine.RunIo();
  // A completed drain is a success, although the accept loop itself ended with "Server closed".
  if (m.drained) return {};
  return result;
}

void Listener::Shutdown() {
  // Set before the acceptor is closed, so the loop cannot wake and take the closing for an error.
  // The acceptor itself may only be touched on the strand.
  impl_->closed = true;
  asio::post(impl_->strand, [m = impl_.get()] {
    boost::system::error_code ec;
    m->acceptor.close(ec);
    m->backoff.cancel();
  });
}

void Listener::Drain(std::chrono::milliseconds grace) {
  impl_->closed = true;
  asio::post(impl_->strand, [m = impl_.get(), grace] { m->StartDrain(grace); });
}

int Listener::unfinished() const { return impl_->unfinished; }

// ---- Stop requests ----

void StopRequest::Request() {
  std::lock_guard lock(mu_);
  // Repeated requests start one drain.
  if (requested_) return;
  requested_ = true;
  // Runs with mu_ held, so Detach cannot take the listener away in the middle; drain_ must
  // therefore not call back into this object. If nothing is attached yet, Attach makes the call
  // later.
  if (drain_) drain_();
}

bool StopRequest::requested() const {
  std::lock_guard lock(mu_);
  return requested_;
}

int StopRequest::unfinished() const {
  std::lock_guard lock(mu_);
  return unfinished_;
}

void StopRequest::Attach(std::function<void()> drain) {
  std::lock_guard lock(mu_);
  drain_ = std::move(drain);
  // The stop came before there was a server to drain, so the drain starts at once.
  if (requested_) drain_();
}

void StopRequest::Detach(int unfinished) {
  std::lock_guard lock(mu_);
  // From here on a Request is only noted and no longer reaches a listener that may be gone.
  drain_ = nullptr;
  unfinished_ = unfinished;
}

base::Result<void> ListenAndServe(const Server& srv, StopRequest* stop) {
  auto listener = Listener::Listen(srv.addr, srv.handler);
  if (!listener) return base::Fail(listener.error());
  // With a stop object, serving goes through it so that a Request can drain this listener. The
  // listener is destroyed on return in both cases.
  if (stop) return stop->Serve(**listener);
  return (*listener)->Serve();
}

}  // namespace httpd
