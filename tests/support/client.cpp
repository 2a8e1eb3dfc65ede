#include "tests/support/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>

#include "platform/base/encoding.h"
#include "platform/base/strings.h"

namespace hubtest {

namespace {

// curl may deliver a body in several pieces, so each is appended. Returning anything but the full
// byte count would make curl abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* out) {
  static_cast<Response*>(out)->body.append(data, size * n);
  return size * n;
}

// Header lines; a status line starts a new block (after a 100 Continue).
size_t onHeader(char* data, size_t size, size_t n, void* out) {
  auto* resp = static_cast<Response*>(out);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    resp->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    resp->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Response::headerAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

std::string Response::logPrefix() const { return fmt::format("127.0.0.1:{} \"", local_port); }

namespace {

// The caller owns the handle. The once_flag keeps threads that make their first clients together
// from racing in the global set-up.
CURL* newEasy() {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return curl_easy_init();
}

// Sends r on c to 127.0.0.1:port: a reset handle keeps its open connection,
// so whether one request's connection serves the next is the caller's
// choice (reuse).
Response perform(CURL* c, uint16_t port, const Request& r, bool reuse, const std::string& from = "") {
  curl_easy_reset(c);
  Response resp;
  std::string url = fmt::format("http://127.0.0.1:{}{}", port, r.target);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Without this curl would resolve dot segments itself and send "/a/../b" as "/b".
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  // The "host!" prefix makes curl take the text as an address, not as the name of a network
  // interface. curl copies string options, so the temporary may go.
  if (!from.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + from).c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (!reuse) curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  // The handle keeps pointers to this local after the return; the reset at the start of the next
  // call clears them before they can be used.
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  // A name with no value removes the header: curl then sends a large body at once instead of first
  // asking for a 100 Continue.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  bool typed = false;
  for (const auto& h : r.headers) {
    list = curl_slist_append(list, h.c_str());
    typed = typed || base::EqualFoldASCII(h.substr(0, h.find(':')), "Content-Type");
  }
  // For POSTFIELDS curl would add a form Content-Type by itself; this line takes it out when the
  // caller gave none.
  if (r.body && !typed) list = curl_slist_append(list, "Content-Type:");
  // curl does not copy the list, so it must live until curl_easy_perform has returned.
  std::unique_ptr<curl_slist, ListDeleter> headers(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (r.method == "HEAD") {
    // Tells curl that no body follows the head; naming HEAD through CUSTOMREQUEST would leave it
    // waiting for the Content-Length bytes. A body in r is not sent.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (r.body) {
    // curl reads the bytes straight from r, and the explicit size lets a body contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    // POSTFIELDS already implies POST; for PUT, say, only the method word is replaced and the body
    // is sent the same way.
    if (r.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  // On failure status and local_port stay 0, but headers and body may hold what arrived before the
  // error.
  if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK) {
    resp.error = curl_easy_strerror(rc);
    return resp;
  }
  long status = 0, local = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(c, CURLINFO_LOCAL_PORT, &local);
  resp.status = static_cast<int>(status);
  resp.local_port = static_cast<uint16_t>(local);
  return resp;
}

int connectTo(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

}  // namespace

Response Client::Do(const Request& r) const {
  std::unique_ptr<CURL, EasyDeleter> c(newEasy());
  return perform(c.get(), port_, r, false, from_);
}

Conn::Conn(uint16_t port) : port_(port), curl_(newEasy()) {}

Conn::~Conn() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

// The same handle serves each call, and its connection cache is what keeps the connection alive
// between them.
Response Conn::Do(const Request& r) { return perform(static_cast<CURL*>(curl_), port_, r, true); }

Request MakeRequest(std::string method, std::string target, std::vector<std::string> headers,
                    std::optional<std::string> body) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

Response Client::Get(std::string target, std::vector<std::string> headers) const {
  return Do(MakeRequest("GET", std::move(target), std::move(headers)));
}

Response Client::Head(std::string target, std::vector<std::string> headers) const {
  return Do(MakeRequest("HEAD", std::move(target), std::move(headers)));
}

Response Client::Post(std::string target, std::string body, std::string_view contentType,
                      std::vector<std::string> headers) const {
  if (!contentType.empty()) headers.push_back(fmt::format("Content-Type: {}", contentType));
  return Do(MakeRequest("POST", std::move(target), std::move(headers), std::move(body)));
}

// Encodes byte by byte, and a space becomes %20, not "+": {"Name", "a b"} gives "Name=a%20b". The
// unsigned char matters for both isalnum and the hex digits, as bytes from 0x80 up would otherwise
// be negative where char is signed.
std::string FormEncode(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    for (const std::string* s : {&name, &value}) {
      for (unsigned char ch : *s) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
          out += static_cast<char>(ch);
        } else {
          out += fmt::format("%{:02X}", ch);
        }
      }
      if (s == &name) out += '=';
    }
  }
  return out;
}

// The extra Get after a changed session ID comes back through here, but as it is no POST it cannot
// trigger another. A first cookie or a dropped one does not cause it either.
Response Browser::Do(Request r) {
  const bool post = r.method == "POST";
  if (!cookie_.empty()) r.headers.push_back("Cookie: SessionID=" + cookie_);
  Response resp = client_.Do(r);
  const std::string before = cookie_;
  for (const auto& c : resp.headerAll("Set-Cookie")) {
    if (!c.starts_with("SessionID=")) continue;
    // 10 is the length of "SessionID=". For "SessionID=abc; Path=/" the semicolon is at 13, so 3
    // characters are taken; with no semicolon the count is huge and substr stops at the end.
    cookie_ = c.substr(10, c.find(';') - 10);
  }
  static const std::regex token(R"re(name="CSRF" value="([^"]*)")re");
  // A page without the field leaves the earlier token in place.
  if (std::smatch m; std::regex_search(resp.body, m, token)) csrf_ = m[1];
  // A form whose answer gives the session a new ID (a sign-in, a password
  // change) makes the token of the old one useless: the next form a
  // browser shows carries the new one. Read it from the sign-out page, the
  // form that every signed-in session can load.
  if (post && !before.empty() && !cookie_.empty() && cookie_ != before) Get("/admin/sign-out/");
  return resp;
}

Response Browser::Get(std::string target) { return Do(MakeRequest("GET", std::move(target))); }

Response Browser::Head(std::string target) { return Do(MakeRequest("HEAD", std::move(target))); }

Response Browser::Post(std::string target, const Fields& fields) {
  Fields all{{"CSRF", csrf_}};
  all.insert(all.end(), fields.begin(), fields.end());
  return Do(
      MakeRequest("POST", std::move(target), {"Content-Type: application/x-www-form-urlencoded"}, FormEncode(all)));
}

// The GET comes first because the POST needs its token, and because Do refreshes the token only
// when a cookie was held before the POST.
Response Browser::SignIn(std::string_view password) {
  Get("/sign-in/");
  return Post("/sign-in/", {{"Password", std::string(password)}});
}

std::string BasicAuth(std::string_view user, std::string_view key) {
  return "Basic " + base::Base64Encode(fmt::format("{}:{}", user, key));
}

std::string AuthHeader(std::string_view apiKey) { return "Authorization: " + BasicAuth("peer", apiKey); }

std::optional<AccessEntry> ParseAccessLine(std::string_view line) {
  static const std::regex form(
      R"re(127\.0\.0\.1:(\d+) "(\S+) (.*) HTTP/1\.1" (\d+) (\d+) (0s|\d+(\.\d+)?(ns|µs|ms|s)))re");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(line.begin(), line.end(), m, form)) return std::nullopt;
  return AccessEntry{
      .port = static_cast<uint16_t>(std::stoi(m[1].str())),
      .method = m[2].str(),
      .path = m[3].str(),
      .status = std::stoi(m[4].str()),
      .size = std::stoll(m[5].str()),
  };
}

std::vector<std::string> LinesDuring(const Hub& hub, const std::function<void()>& fn) {
  // The index of the access-log line of a fresh request: every line of the
  // requests answered before it comes earlier.
  auto mark = [&](size_t from) {
    Response marker = Client(hub.port()).Get("/log-marker");
    std::string prefix = marker.logPrefix();
    return hub.waitForLine([&](std::string_view l) { return l.starts_with(prefix); }, from);
  };
  auto begin = mark(0);
  if (!begin) return {"(no marker line)"};
  fn();
  // Searching from behind the first marker keeps its line from matching again should both
  // connections get the same port.
  auto end = mark(*begin + 1);
  if (!end) return {"(no marker line)"};
  auto lines = hub.lines();
  return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(*begin + 1),
                                  lines.begin() + static_cast<std::ptrdiff_t>(*end));
}

std::map<std::string, double> MetricSamples(const std::string& text) {
  std::map<std::string, double> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    // The last space is the separator, since label values may contain spaces: 'hits{path="a b"} 3'
    // gives the key 'hits{path="a b"}' and 3. A repeated key keeps its last value.
    size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::strtod(line.c_str() + sp + 1, nullptr);
  }
  return out;
}

// Requests sent over one Conn share a port while its connection lasts, so one Response can match
// the entries of several.
std::vector<AccessEntry> AccessLogOf(const std::vector<std::string>& lines, const Response& r) {
  std::vector<AccessEntry> out;
  for (const auto& l : lines) {
    if (!l.starts_with(r.logPrefix())) continue;
    if (auto e = ParseAccessLine(l)) out.push_back(*e);
  }
  return out;
}

// ---- RawSocket ----

RawSocket::RawSocket(uint16_t port) : fd_(connectTo(port)) {}

RawSocket::~RawSocket() { Close(); }

// Resetting fd_ makes a second call harmless, which matters because the destructor calls this
// again and the number may by then belong to another descriptor.
void RawSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawSocket::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the process. send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The deadline is absolute, so retries after EINTR and repeated calls do not extend the wait.
// kClosed covers errors as well as an orderly close. poll ignores a negative fd_, so after Close()
// this runs to the deadline and gives kTimeout.
RawSocket::Read RawSocket::readSome(std::chrono::steady_clock::time_point deadline, std::string& out) {
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Read::kTimeout;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return Read::kTimeout;
    if (r < 0) return Read::kClosed;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Read::kClosed;
    out.append(buf, static_cast<size_t>(n));
    return Read::kData;
  }
}

std::string RawSocket::ReadAll(std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (readSome(deadline, out) == Read::kData) {
  }
  return out;
}

// Checks the text again after each read. With the head ending at 80 and a Content-Length of 5, it
// returns once 80 + 4 + 5 = 89 bytes are in. Without that header it returns as soon as the head is
// complete. On a close or timeout the partial text is returned.
std::string RawSocket::ReadAnswer(std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto end = out.find("\r\n\r\n"); end != std::string::npos) {
      // The body, when the head gives its length.
      size_t want = 0;
      std::string head = out.substr(0, end);
      for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (auto cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
        // 17 is the length of the search text, whose leading line break keeps names such as
        // X-Content-Length from matching. strtoull skips the space before the number.
        want = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
      }
      if (out.size() >= end + 4 + want) return out;
    }
    if (readSome(deadline, out) != Read::kData) return out;
  }
}

// Bytes still waiting must be read first, as the close shows only after them. Data does not
// restart the timeout.
bool RawSocket::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (std::string discarded;; discarded.clear()) {
    switch (readSome(deadline, discarded)) {
      case Read::kData:
        continue;
      case Read::kTimeout:
        return false;
      case Read::kClosed:
        return true;
    }
  }
}

// In "HTTP/1.1 200 OK" the code takes positions 9 to 11, hence the minimum of 12 characters.
int StatusOf(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12) return 0;
  return std::atoi(std::string(answer.substr(9, 3)).c_str());
}

bool PlainAccessLine(std::string_view line) {
  // 127.0.0.1:41000 "GET /sign-in/ HTTP/1.1" 200 597 315.692µs
  if (!line.starts_with("127.0.0.1:")) return false;
  // The last quote is wanted because the path may contain one. In the line above it is at 39, so
  // the status starts at 41 and the line needs at least 44 characters.
  auto q = line.rfind("\" ");
  if (q == std::string_view::npos || q + 5 > line.size()) return false;
  std::string_view status = line.substr(q + 2, 3);
  for (char c : status) {
    if (c < '0' || c > '9') return false;
  }
  return status[0] < '5';
}

}  // namespace hubtest
