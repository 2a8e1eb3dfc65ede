// The hub's HTTPS listener from outside, with a certificate from a private
// Pebble ACME server: testssl.sh against port 443 (TLS 1.2 and 1.3 only,
// strong suites, no compression, secure renegotiation), and HTTP/2 clients
// that break the rules: more streams at once than the hub allows, a header
// list over its limit, streams opened and reset in a flood, bodies over the
// budget, and a body that stalls while PINGs keep its connection busy.
#include "tests/support/fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "lib/sqliteutil/test_dir.h"

namespace hubtest {
namespace {

constexpr std::string_view kHost = "hub.test";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One HTTP/2 frame as it came from the hub.
struct Frame {
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  std::string payload;
  uint32_t u32(size_t at) const {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(payload[at + i])); };
    return payload.size() >= at + 4 ? (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3) : 0;
  }
};

constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7, kContinuation = 9;
constexpr uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4;

// An HTTP/2 client that writes frames by hand over TLS, so it can do what
// a well-behaved client library refuses to.
class RawH2 {
 public:
  RawH2(const std::string& caFile) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof kAlpn);
    nghttp2_hd_deflate_new(&deflater_, 4096);
    nghttp2_hd_inflate_new(&inflater_);
  }
  ~RawH2() {
    if (ssl_) SSL_free(ssl_);
    sock_.reset();
    SSL_CTX_free(ctx_);
    nghttp2_hd_deflate_del(deflater_);
    nghttp2_hd_inflate_del(inflater_);
  }

  // Connects to 127.0.0.1:443 naming hub.test, and exchanges the preface
  // and settings; gives the hub's settings.
  base::Result<std::map<int, uint32_t>> Connect() {
    sock_.emplace(443);
    if (sock_->fd() < 0) return base::Fail("connect to port 443 failed");
    timeval tv{10, 0};
    ::setsockopt(sock_->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock_->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ssl_ = SSL_new(ctx_);
    SSL_set_tlsext_host_name(ssl_, std::string(kHost).c_str());
    SSL_set1_host(ssl_, std::string(kHost).c_str());
    SSL_set_fd(ssl_, sock_->fd());
    if (SSL_connect(ssl_) != 1)
      return base::Fail(fmt::format("TLS handshake: {}", ERR_error_string(ERR_get_error(), nullptr)));
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    if (std::string_view(reinterpret_cast<const char*>(proto), len) != "h2") return base::Fail("h2 was not chosen");
    Write("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    Send(kSettings, 0, 0, "");
    std::map<int, uint32_t> settings;
    for (;;) {
      auto f = Read();
      if (!f) return base::Fail("no settings from the hub");
      if (f->type == kSettings && !(f->flags & kAck)) {
        for (size_t i = 0; i + 6 <= f->payload.size(); i += 6) {
          int id = (static_cast<unsigned char>(f->payload[i]) << 8) | static_cast<unsigned char>(f->payload[i + 1]);
          settings[id] = f->u32(i + 2);
        }
        Send(kSettings, kAck, 0, "");
        return settings;
      }
    }
  }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  static std::string FrameBytes(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    std::string f;
    size_t n = payload.size();
    f += static_cast<char>(n >> 16);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int s = 24; s >= 0; s -= 8) f += static_cast<char>((stream >> s) & (s == 24 ? 0x7f : 0xff));
    f.append(payload);
    return f;
  }
  bool Send(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    return Write(FrameBytes(type, flags, stream, payload));
  }
  // The frames of a request on stream: HEADERS, and CONTINUATION frames
  // when the block is larger than 16 KiB.
  std::string RequestFrames(uint32_t stream, const std::vector<std::pair<std::string, std::string>>& headers,
                            bool endStream) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [k, v] : headers) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    std::string block(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(block.data()), block.size(), nva.data(),
                                   nva.size());
    block.resize(n > 0 ? static_cast<size_t>(n) : 0);
    constexpr size_t kMaxFrame = 16384;
    std::string out;
    for (size_t at = 0; at == 0 || at < block.size(); at += kMaxFrame) {
      std::string_view part = std::string_view(block).substr(at, kMaxFrame);
      bool last = at + kMaxFrame >= block.size();
      uint8_t flags = (last ? kEndHeaders : 0) | (at == 0 && endStream ? kEndStream : 0);
      out += FrameBytes(at == 0 ? kHeaders : kContinuation, flags, stream, part);
    }
    return out;
  }

  // The next frame, or nothing when the connection ended or went quiet for
  // 10 s. HEADERS blocks are decoded: the :status lands in status.
  std::optional<Frame> Read() {
    while (buf_.size() < 9 || buf_.size() < 9 + length()) {
      char tmp[65536];
      int n = SSL_read(ssl_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
    Frame f;
    size_t n = length();
    f.type = static_cast<uint8_t>(buf_[3]);
    f.flags = static_cast<uint8_t>(buf_[4]);
    f.stream = Frame{0, 0, 0, buf_.substr(5, 4)}.u32(0) & 0x7fffffff;
    f.payload = buf_.substr(9, n);
    buf_.erase(0, 9 + n);
    if (f.type == kHeaders || f.type == kContinuation) decode(f);
    return f;
  }
  // The :status of each stream that got an answer.
  const std::map<uint32_t, int>& statuses() const { return status_; }
  // The ETag of each stream's answer that had one.
  const std::map<uint32_t, std::string>& etags() const { return etag_; }

  // Lifts the windows of the hub's sending to 2^31-1 bytes, on every
  // stream and on the connection, so that only the socket holds answers.
  bool OpenWindows() {
    constexpr uint32_t kMax = 0x7fffffff;
    std::string setting = {0, 4, char(kMax >> 24), char(kMax >> 16), char(kMax >> 8), char(kMax & 0xff)};
    const uint32_t more = kMax - 65535;
    std::string update = {char(more >> 24), char(more >> 16), char(more >> 8), char(more & 0xff)};
    return Write(FrameBytes(kSettings, 0, 0, setting) + FrameBytes(8, 0, 0, update));
  }
  // The client's side of the connection.
  uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(sock_->fd(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // Stops the socket's receiving short: what the hub sends stays in its
  // own buffers, as with a client that has stopped reading for good.
  void ShrinkReceiveBuffer() {
    int size = 4096;
    ::setsockopt(sock_->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

 private:
  size_t length() const {
    auto b = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(buf_[i])); };
    return (b(0) << 16) | (b(1) << 8) | b(2);
  }
  void decode(const Frame& f) {
    std::string_view in = f.payload;
    if (f.type == kHeaders) {
      size_t pad = 0;
      if (f.flags & 0x8) pad = static_cast<unsigned char>(in[0]), in.remove_prefix(1);
      if (f.flags & 0x20) in.remove_prefix(5);
      in.remove_suffix(std::min(pad, in.size()));
    }
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      auto used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                                         (f.flags & kEndHeaders) != 0);
      if (used < 0) return;
      in.remove_prefix(static_cast<size_t>(used));
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        std::string value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        if (name == ":status") status_[f.stream] = std::atoi(value.c_str());
        if (name == "etag") etag_[f.stream] = value;
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return;
      }
      if (used == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) return;
    }
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::optional<RawSocket> sock_;
  nghttp2_hd_deflater* deflater_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string buf_;
  std::map<uint32_t, int> status_;
  std::map<uint32_t, std::string> etag_;
};

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A write to a connection the hub has closed must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    if (std::string why = hubtest::HttpsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    auto pebble = hubtest::StartHubPebble(dir_);
    ASSERT_TRUE(pebble) << pebble.error().text();
    pebble_ = std::move(*pebble);
    std::filesystem::create_directory(dir_.path("root"));
    auto hub = HubProcess::Start({.root = dir_.path("root"), .https_host = std::string(kHost)});
    ASSERT_TRUE(hub) << hub.error().text();
    hub_ = std::move(*hub);
    // The first request gets the certificate.
    ASSERT_EQ(curlStatus("/sign-in/"), 200);
  }

  // The status of a GET over HTTP/2 with curl, 0 when it failed.
  int curlStatus(std::string_view target) {
    std::string cmd = fmt::format(
        "curl -sS --http2 --max-time 60 --resolve {0}:443:127.0.0.1 --cacert '{1}' -o /dev/null -w '%{{http_code}}' "
        "'https://{0}{2}' > '{3}' 2>'{4}'",
        kHost, pebble_.issuer_root, target, dir_.path("status"), dir_.path("curl.err"));
    if (int st = std::system(cmd.c_str()); st != 0) {
      ADD_FAILURE() << "curl (" << st << "): " << readFile(dir_.path("curl.err"));
      for (const auto& l : hub_->lines()) ADD_FAILURE() << "hub: " << l;
      ADD_FAILURE() << "hub running: " << hub_->Running() << " status " << hub_->status().value_or(-1);
      return 0;
    }
    return std::atoi(readFile(dir_.path("status")).c_str());
  }

  sqliteutil::TestDir dir_;
  hubtest::HubPebble pebble_;
  std::unique_ptr<HubProcess> hub_;
};

TEST_F(TlsTest, TestsslShowsOnlyModernProtocolsAndStrongSuites) {
  if (std::system("command -v testssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "testssl (testssl.sh) is not installed";
  const std::string json = dir_.path("testssl.json");
  std::string cmd = fmt::format(
      "testssl --quiet --color 0 --warnings off --ip 127.0.0.1 --connect-timeout 10 --openssl-timeout 10 "
      "--jsonfile '{}' -p -s -f -R -C {}:443 > '{}' 2>&1",
      json, kHost, dir_.path("testssl.out"));
  std::system(cmd.c_str());
  std::map<std::string, std::string> findings;
  try {
    const boost::json::value all = boost::json::parse(readFile(json));
    for (const auto& v : all.as_array()) {
      const auto& o = v.as_object();
      findings[std::string(o.at("id").as_string())] = std::string(o.at("finding").as_string());
    }
  } catch (const std::exception& e) {
    FAIL() << "no testssl findings (" << e.what() << "): " << readFile(dir_.path("testssl.out"));
  }
  struct Want {
    std::string id, prefix;
  };
  const std::vector<Want> wants = {
      {"SSLv2", "not offered"},
      {"SSLv3", "not offered"},
      {"TLS1", "not offered"},
      {"TLS1_1", "not offered"},
      {"TLS1_2", "offered"},
      {"TLS1_3", "offered"},
      {"cipherlist_NULL", "not offered"},
      {"cipherlist_aNULL", "not offered"},
      {"cipherlist_EXPORT", "not offered"},
      {"cipherlist_LOW", "not offered"},
      // AVERAGE: the obsoleted CBC suites.
      {"cipherlist_3DES_IDEA", "not offered"},
      {"cipherlist_AVERAGE", "not offered"},
      {"cipherlist_STRONG", "offered"},
      {"CRIME_TLS", "not vulnerable"},
      {"secure_client_renego", "not vulnerable"},
  };
  std::string summary;
  for (const auto& w : wants) {
    SCOPED_TRACE(w.id);
    auto it = findings.find(w.id);
    if (it == findings.end()) {
      std::string ids;
      for (const auto& [id, f] : findings) ids += fmt::format("{}={}; ", id, f);
      FAIL() << "no finding " << w.id << " among: " << ids;
    }
    EXPECT_TRUE(it->second.starts_with(w.prefix)) << it->second;
    summary += fmt::format("  {}: {}\n", w.id, it->second);
  }
  for (const auto& [id, f] : findings) {
    if (id.starts_with("cipherlist_") || id == "FS" || id == "FS_ciphers" || id == "HTTP2/ALPN") {
      if (summary.find("  " + id + ":") == std::string::npos) summary += fmt::format("  {}: {}\n", id, f);
    }
  }
  // testssl asks about secure renegotiation (RFC 5746) without naming the
  // host, and the hub refuses handshakes that name none; ask with the name.
  std::string renego = dir_.path("renego.out");
  std::system(
      fmt::format("openssl s_client -connect 127.0.0.1:443 -servername {} -tls1_2 </dev/null >'{}' 2>&1", kHost, renego)
          .c_str());
  EXPECT_NE(readFile(renego).find("Secure Renegotiation IS supported"), std::string::npos) << readFile(renego);
  summary += "  secure renegotiation over TLS 1.2 (openssl s_client, naming the host): supported\n";
  std::printf("testssl:\n%s", summary.c_str());
}

TEST_F(TlsTest, Http2LimitsHoldUnderAStreamFlood) {
  const int baseFiles = hub_->openFiles();
  const std::vector<std::pair<std::string, std::string>> get = {
      {":method", "GET"}, {":scheme", "https"}, {":authority", std::string(kHost)}, {":path", "/static/custom.css"}};

  // The settings, then more streams at once than they allow: every stream
  // past the limit is refused, or the whole connection is.
  {
    RawH2 h2(pebble_.issuer_root);
    auto settings = h2.Connect();
    ASSERT_TRUE(settings) << settings.error().text();
    ASSERT_TRUE(settings->contains(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
    const uint32_t limit = settings->at(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    EXPECT_LE(limit, 1000u);
    EXPECT_TRUE(settings->contains(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE));
    const int open = static_cast<int>(limit) + 150;
    auto post = get;
    post[0].second = "POST";
    post[3].second = "/peer/init/";
    std::string burst;
    for (int i = 0; i < open; ++i) burst += h2.RequestFrames(static_cast<uint32_t>(2 * i + 1), post, false);
    ASSERT_TRUE(h2.Write(burst));
    int refused = 0;
    bool goaway = false;
    while (auto f = h2.Read()) {
      if (f->type == kRstStream) ++refused;
      if (f->type == kGoaway) goaway = true;
      if (goaway || refused >= open - static_cast<int>(limit)) break;
    }
    EXPECT_TRUE(goaway || refused >= open - static_cast<int>(limit))
        << refused << " of " << open << " streams refused with a limit of " << limit;
    std::printf("concurrent streams: limit %u; of %d opened at once, %d reset%s\n", limit, open, refused,
                goaway ? ", then GOAWAY" : "");
  }

  // A header list far over the advertised limit is not served.
  {
    RawH2 h2(pebble_.issuer_root);
    auto settings = h2.Connect();
    ASSERT_TRUE(settings) << settings.error().text();
    uint32_t limit = settings->count(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE)
                         ? settings->at(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE)
                         : 64 * 1024;
    auto big = get;
    for (int i = 0; i < 8; ++i) big.emplace_back(fmt::format("x-big-{}", i), std::string(limit / 4, 'a' + i));
    ASSERT_TRUE(h2.Write(h2.RequestFrames(1, big, true)));
    bool refused = false;
    while (auto f = h2.Read()) {
      if (f->type == kRstStream || f->type == kGoaway) refused = true;
      if (h2.statuses().contains(1)) break;
      if (refused) break;
    }
    bool served = h2.statuses().contains(1) && h2.statuses().at(1) == 200;
    EXPECT_FALSE(served) << "a header list of " << limit * 2 << " bytes was served";
    EXPECT_TRUE(refused || (h2.statuses().contains(1) && h2.statuses().at(1) == 431));
  }

  // Streams opened and reset at once, many thousands on one connection:
  // the hub resets or drops the connection if it likes, and keeps serving
  // everyone else.
  {
    const int flood = static_cast<int>(EnvInt("HUB_FAULTS_RESETS", 20000));
    RawH2 h2(pebble_.issuer_root);
    ASSERT_TRUE(h2.Connect());
    std::string burst;
    int sent = 0;
    bool open = true;
    for (int i = 0; i < flood && open; ++i) {
      auto id = static_cast<uint32_t>(2 * i + 1);
      burst += h2.RequestFrames(id, get, true);
      std::string code = {0, 0, 0, 8};  // CANCEL
      burst += RawH2::FrameBytes(kRstStream, 0, id, code);
      if (burst.size() > 64 * 1024) {
        open = h2.Write(burst);
        burst.clear();
      }
      ++sent;
    }
    if (open) open = h2.Write(burst);
    int answers = 0;
    bool goaway = false;
    while (auto f = h2.Read()) {
      if (f->type == kHeaders) ++answers;
      if (f->type == kGoaway) goaway = true;
      if (goaway) break;
    }
    std::printf("reset flood: %d streams opened and reset, %d answered, %s\n", sent, answers,
                goaway ? "GOAWAY from the hub" : "connection kept");
  }
  EXPECT_TRUE(hub_->Running());
  EXPECT_EQ(curlStatus("/static/custom.css"), 200);
  int files = hub_->openFiles();
  for (int i = 0; i < 100 && files > baseFiles; ++i) {
    std::this_thread::sleep_for(100ms);
    files = hub_->openFiles();
  }
  EXPECT_LE(files, baseFiles) << "descriptors: " << baseFiles << " before, " << files << " after";
}

// A stop over HTTPS: every HTTP/2 connection gets GOAWAY naming the last
// stream the hub took, a stream still open (its body not yet sent) is
// answered once the client finishes it, idle connections and one still in
// its handshake end, and the hub exits with status 0.
TEST_F(TlsTest, SigtermSendsGoawayAndFinishesTheOpenStreams) {
  auto goaway = [](RawH2& h2) -> std::optional<Frame> {
    while (auto f = h2.Read()) {
      if (f->type == kGoaway) return f;
    }
    return std::nullopt;
  };
  RawH2 busy(pebble_.issuer_root), idle(pebble_.issuer_root);
  ASSERT_TRUE(busy.Connect());
  ASSERT_TRUE(idle.Connect());
  const std::vector<std::pair<std::string, std::string>> post = {{":method", "POST"},
                                                                 {":scheme", "https"},
                                                                 {":authority", std::string(kHost)},
                                                                 {":path", "/peer/init/"},
                                                                 {"content-type", "application/json"}};
  ASSERT_TRUE(busy.Write(busy.RequestFrames(1, post, false)));
  RawSocket handshaking(443);  // sends no ClientHello
  ASSERT_GE(handshaking.fd(), 0);
  std::this_thread::sleep_for(100ms);  // the stream is open in the hub

  ASSERT_EQ(::kill(hub_->pid(), SIGTERM), 0);
  ASSERT_TRUE(hub_->waitForLine([](std::string_view l) { return l.starts_with("Stopping on SIGTERM"); }));
  for (RawH2* h2 : {&busy, &idle}) {
    auto f = goaway(*h2);
    ASSERT_TRUE(f) << "no GOAWAY";
    EXPECT_EQ(f->u32(0) & 0x7fffffff, h2 == &busy ? 1u : 0u);  // the last stream taken
    EXPECT_EQ(f->u32(4), 0u);                                  // NO_ERROR
  }
  EXPECT_FALSE(idle.Read()) << "the idle connection stays open";
  EXPECT_TRUE(handshaking.WaitClosed(5s));

  ASSERT_TRUE(busy.Send(kData, kEndStream, 1, InitBody("enc", "sign")));
  while (auto f = busy.Read()) {
  }
  ASSERT_TRUE(busy.statuses().contains(1)) << "the open stream was not answered";
  EXPECT_EQ(busy.statuses().at(1), 401);  // no API key

  ASSERT_TRUE(hub_->waitForLine([](std::string_view l) { return l.starts_with("Stopped after "); }));
  for (int i = 0; i < 100 && hub_->Running(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(hub_->Running());
  EXPECT_EQ(hub_->status(), 0);
  auto lines = hub_->lines();
  EXPECT_NE(lines.back().find(": 0 connections cut off; database checkpointed"), std::string::npos) << lines.back();
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("http: ")) << l;
}

// The hub with its body budget lowered, for the attacks on it.
class TlsBudgetTest : public TlsTest {
 protected:
  static constexpr int64_t kBudget = 8 << 20;
  void SetUp() override {
    ::setenv("HUB_BODY_BUDGET", std::to_string(kBudget).c_str(), 1);
    TlsTest::SetUp();
    ::unsetenv("HUB_BODY_BUDGET");
  }
};

// One HTTPS connection opens 100 HTTP/2 streams and sends 256 KiB of body
// on each without ending it (the attack at 15 MB each, scaled down): the
// routes read none of it, every stream is answered, and the hub's resident
// memory stays within its (lowered) body budget of where it was.
TEST_F(TlsBudgetTest, Http2BodiesStayWithinTheBudget) {
  ASSERT_EQ(curlStatus("/static/custom.css"), 200);
  const int64_t idle = hub_->rssKiB();
  RawH2 h2(pebble_.issuer_root);
  auto settings = h2.Connect();
  ASSERT_TRUE(settings) << settings.error().text();
  constexpr int kStreams = 100;
  const std::vector<std::pair<std::string, std::string>> get = {
      {":method", "GET"}, {":scheme", "https"}, {":authority", std::string(kHost)}, {":path", "/static/custom.css"}};
  std::string burst;
  for (int i = 0; i < kStreams; ++i) burst += h2.RequestFrames(static_cast<uint32_t>(2 * i + 1), get, false);
  ASSERT_TRUE(h2.Write(burst));
  // The body bytes go out as the hub's connection window allows: what it
  // grants with WINDOW_UPDATE on stream 0 (65535 to begin with).
  constexpr uint8_t kWindowUpdate = 8;
  int64_t window = 65535, sent = 0;
  auto readFrame = [&] {
    auto f = h2.Read();
    if (f && f->type == kWindowUpdate && f->stream == 0) window += f->u32(0) & 0x7fffffff;
    return f.has_value() && f->type != kGoaway;
  };
  const std::string chunk(16 * 1024, 'x');
  int64_t peak = idle;
  for (int round = 0; round < 16; ++round) {
    std::string data;
    for (int i = 0; i < kStreams; ++i) data += RawH2::FrameBytes(kData, 0, static_cast<uint32_t>(2 * i + 1), chunk);
    const int64_t want = kStreams * static_cast<int64_t>(chunk.size());
    while (sent + want > window) ASSERT_TRUE(readFrame()) << "no window for the bodies: " << window;
    ASSERT_TRUE(h2.Write(data));
    sent += want;
    peak = std::max(peak, hub_->rssKiB());
  }
  // Every stream is answered, in whatever order.
  while (h2.statuses().size() < static_cast<size_t>(kStreams) && readFrame()) {
  }
  peak = std::max(peak, hub_->rssKiB());
  EXPECT_EQ(h2.statuses().size(), static_cast<size_t>(kStreams));
  for (const auto& [id, status] : h2.statuses()) EXPECT_EQ(status, 200) << "stream " << id;
  if (!kSanitized) {
    EXPECT_LT(peak - idle, kBudget / 1024) << "KiB resident: " << idle << " before, " << peak << " at most";
  }
  std::printf("HTTP/2 bodies: resident %lld KiB before, %lld KiB at most\n", static_cast<long long>(idle),
              static_cast<long long>(peak));
  EXPECT_EQ(curlStatus("/sign-in/"), 200);
}

// The hub with its body timeout lowered to seconds, for bodies that stall.
class TlsBodyTimeoutTest : public TlsTest {
 protected:
  static constexpr int kTimeoutSeconds = 2;
  void SetUp() override {
    ::setenv("HUB_BODY_TIMEOUT", std::to_string(kTimeoutSeconds).c_str(), 1);
    TlsTest::SetUp();
    ::unsetenv("HUB_BODY_TIMEOUT");
  }
};

// One HTTPS connection opens a registration, sends part of its declared
// body and then only PINGs, every 300 ms for about 6 s: the PINGs are
// answered, the stalled stream is reset with CANCEL after the body
// timeout all the same, and the connection's other streams are served,
// one while the stream stalls and one after its reset.
TEST_F(TlsBodyTimeoutTest, StalledHttp2BodyIsResetDespitePings) {
  RawH2 h2(pebble_.issuer_root);
  auto settings = h2.Connect();
  ASSERT_TRUE(settings) << settings.error().text();
  const std::string body = InitBody("enc", "sign");
  const std::vector<std::pair<std::string, std::string>> post = {{":method", "POST"},
                                                                 {":scheme", "https"},
                                                                 {":authority", std::string(kHost)},
                                                                 {":path", "/peer/init/"},
                                                                 {"content-type", "application/json"},
                                                                 {"content-length", std::to_string(body.size())}};
  const std::vector<std::pair<std::string, std::string>> get = {
      {":method", "GET"}, {":scheme", "https"}, {":authority", std::string(kHost)}, {":path", "/static/custom.css"}};
  constexpr uint32_t kStalled = 1, kDuring = 3, kAfter = 5;
  ASSERT_TRUE(h2.Write(h2.RequestFrames(kStalled, post, false) +
                       RawH2::FrameBytes(kData, 0, kStalled, std::string_view(body).substr(0, body.size() / 2))));

  // A PING, then the frames up to its ACK: the hub answers PINGs in order.
  std::optional<uint32_t> reset;  // the error code of the stalled stream's reset
  int pings = 0, answered = 0;
  auto ping = [&](int n) {
    const std::string data = fmt::format("ping{:04}", n);
    if (!h2.Send(kPing, 0, 0, data)) return false;
    ++pings;
    while (auto f = h2.Read()) {
      if (f->type == kRstStream && f->stream == kStalled) reset = f->u32(0);
      if (f->type == kGoaway) return false;
      if (f->type == kPing && (f->flags & kAck) && f->payload == data) {
        ++answered;
        return true;
      }
    }
    return false;
  };
  const auto stop = std::chrono::steady_clock::now() + 6s;
  for (int n = 0; !reset && std::chrono::steady_clock::now() < stop; ++n) {
    std::this_thread::sleep_for(300ms);
    if (n == 1) {
      ASSERT_TRUE(h2.Write(h2.RequestFrames(kDuring, get, true)));
    }
    ASSERT_TRUE(ping(n)) << "PING " << n << " was not answered";
  }
  ASSERT_TRUE(reset) << "the stalled stream was not reset within 6 s of " << pings << " PINGs";
  EXPECT_EQ(*reset, static_cast<uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(answered, pings);
  // PINGs came during the whole timeout: the reset is for the body's stall.
  EXPECT_GE(pings, 3);
  EXPECT_FALSE(h2.statuses().contains(kStalled)) << "the stalled stream was answered";

  // The connection goes on: a whole registration (no API key) is answered.
  ASSERT_TRUE(h2.Write(h2.RequestFrames(kAfter, post, false) + RawH2::FrameBytes(kData, kEndStream, kAfter, body)));
  while (!(h2.statuses().contains(kDuring) && h2.statuses().contains(kAfter))) {
    auto f = h2.Read();
    ASSERT_TRUE(f && f->type != kGoaway) << "the connection ended before its other streams were answered";
  }
  EXPECT_EQ(h2.statuses().at(kDuring), 200);
  EXPECT_EQ(h2.statuses().at(kAfter), 401);
  std::printf("stalled HTTP/2 body: reset with code %u after %d PINGs, all answered\n", *reset, pings);
  EXPECT_TRUE(hub_->Running());
}

// Clients that ask for answers and never read them, each connection with
// 100 streams and its windows open: what the hub holds for them is what
// its sockets do not take. Every answer that many streams send shares its
// bytes (a static file, a state), and a connection queues 256 KiB of its
// own at most, so the hub's resident memory grows by little more than
// what the streams themselves take, while a client that reads is served.
// The attack's full sizes (20,000 streams of a static file, 5,000 of a
// 54 KB state, 5,000 watches) run from stress/run, within 100 MB; here a
// fifth of them, within a fifth of that.
class TlsNonReadingTest : public TlsTest {
 protected:
  static int64_t conns(const char* name, int64_t def) { return EnvInt(name, kSanitized ? def / 10 : def); }
  // The bound, in KiB, for streams of a kind whose 20,000... are allowed
  // 100 MB at full size: scaled to the streams opened.
  static int64_t boundKiB(int64_t streams, int64_t full) { return 100 * 1024 * streams / full; }

  // Opens n connections of 100 streams of request and reads none of their
  // answers; gives them (they stay open while held).
  std::vector<std::unique_ptr<RawH2>> openNonReaders(int64_t n,
                                                     const std::vector<std::pair<std::string, std::string>>& request) {
    std::vector<std::unique_ptr<RawH2>> clients;
    for (int64_t c = 0; c < n; ++c) {
      auto h2 = std::make_unique<RawH2>(pebble_.issuer_root);
      auto settings = h2->Connect();
      if (!settings) {
        ADD_FAILURE() << "connection " << c << ": " << settings.error().text();
        break;
      }
      h2->ShrinkReceiveBuffer();
      std::string burst;
      for (uint32_t i = 0; i < 100; ++i) burst += h2->RequestFrames(2 * i + 1, request, true);
      if (!h2->OpenWindows() || !h2->Write(burst)) {
        ADD_FAILURE() << "connection " << c << " could not send its requests";
        break;
      }
      clients.push_back(std::move(h2));
    }
    return clients;
  }

  // The hub's resident memory once it has stopped growing (no growth for
  // a second, 20 s at most).
  int64_t settledKiB() {
    int64_t last = hub_->rssKiB(), peak = last;
    for (int still = 0, i = 0; still < 5 && i < 100; ++i) {
      std::this_thread::sleep_for(200ms);
      int64_t now = hub_->rssKiB();
      still = now > peak ? 0 : still + 1;
      peak = std::max(peak, now);
    }
    return peak;
  }

  void expectBound(std::string_view what, int64_t before, int64_t after, int64_t bound) {
    std::printf("%.*s: resident %lld KiB before, %lld KiB after (+%lld KiB, bound %lld KiB)\n",
                static_cast<int>(what.size()), what.data(), static_cast<long long>(before),
                static_cast<long long>(after), static_cast<long long>(after - before), static_cast<long long>(bound));
    if (!kSanitized) {
      EXPECT_LT(after - before, bound) << what;
    }
  }

  std::vector<std::pair<std::string, std::string>> get(std::string path,
                                                       std::vector<std::pair<std::string, std::string>> more = {}) {
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", "GET"}, {":scheme", "https"}, {":authority", std::string(kHost)}, {":path", std::move(path)}};
    h.insert(h.end(), more.begin(), more.end());
    return h;
  }

  // A network of 255 registered peers: its state is about 54 KB.
  Fixture bigNetwork() {
    auto api = hub_->openAPI();
    Fixture fx = MakeNetwork(*api, "big", 255);
    for (auto& p : fx.peers) {
      hub::wire::PeerInitArgs keys{std::string(32, static_cast<char>(p.PeerIP)), std::string(32, 'k')};
      auto done = api->InitPeer(p, keys);
      if (!done) ADD_FAILURE() << done.error().text();
    }
    return fx;
  }

  // The status of a fetch-state over HTTP/2 with curl, 0 when it failed.
  int curlFetch(const hub::store::Peer& peer) {
    std::string cmd = fmt::format(
        "curl -sS --http2 --max-time 60 --resolve {0}:443:127.0.0.1 --cacert '{1}' -o /dev/null -w '%{{http_code}}' "
        "-u 'x:{2}' 'https://{0}/peer/fetch-state/' > '{3}' 2>'{4}'",
        kHost, pebble_.issuer_root, peer.APIKey, dir_.path("status"), dir_.path("curl.err"));
    if (std::system(cmd.c_str()) != 0) return 0;
    return std::atoi(readFile(dir_.path("status")).c_str());
  }
};

// A client that reads slowly, a frame at a time with pauses, gets every
// byte of 100 answers of a 54 KB state on one connection.
TEST_F(TlsNonReadingTest, SlowReaderGetsEveryByte) {
  const Fixture fx = bigNetwork();
  RawH2 h2(pebble_.issuer_root);
  ASSERT_TRUE(h2.Connect());
  std::string burst;
  for (uint32_t i = 0; i < 100; ++i) {
    burst += h2.RequestFrames(2 * i + 1,
                              get("/peer/fetch-state/", {{"authorization", BasicAuth("x", fx.peers[0].APIKey)}}), true);
  }
  ASSERT_TRUE(h2.OpenWindows() && h2.Write(burst));
  std::map<uint32_t, size_t> bytes;
  std::set<uint32_t> ended;
  while (ended.size() < 100) {
    auto f = h2.Read();
    ASSERT_TRUE(f && f->type != kGoaway) << ended.size() << " of 100 answers arrived whole";
    if (f->type == kData) bytes[f->stream] += f->payload.size();
    if ((f->type == kData || f->type == kHeaders) && (f->flags & kEndStream)) ended.insert(f->stream);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(bytes.size(), 100u);
  EXPECT_GT(bytes.begin()->second, 50000u);
  for (const auto& [id, n] : bytes) EXPECT_EQ(n, bytes.begin()->second) << "stream " << id;
  for (const auto& [id, status] : h2.statuses()) EXPECT_EQ(status, 200) << "stream " << id;
}

TEST_F(TlsNonReadingTest, StaticFileAnswersShareTheirBytes) {
  const int64_t n = conns("HUB_FAULTS_H2_STATIC_CONNS", 40);
  ASSERT_EQ(curlStatus("/static/console.js"), 200);
  const int64_t before = settledKiB();
  auto clients = openNonReaders(n, get("/static/console.js"));
  const int64_t after = settledKiB();
  EXPECT_EQ(curlStatus("/static/console.js"), 200) << "a reading client while " << n << " connections do not read";
  expectBound("static file, non-reading HTTP/2 streams", before, after, boundKiB(n * 100, 20000));
}

TEST_F(TlsNonReadingTest, StateAnswersShareTheirBytes) {
  const Fixture fx = bigNetwork();
  ASSERT_EQ(curlFetch(fx.peers[0]), 200);
  const int64_t n = conns("HUB_FAULTS_H2_STATE_CONNS", 10);
  const int64_t before = settledKiB();
  auto clients = openNonReaders(n, get("/peer/fetch-state/", {{"authorization", BasicAuth("x", fx.peers[0].APIKey)}}));
  const int64_t after = settledKiB();
  EXPECT_EQ(curlFetch(fx.peers[1]), 200) << "a reading client while " << n << " connections do not read";
  expectBound("54 KB state, non-reading HTTP/2 streams", before, after, boundKiB(n * 100, 5000));
}

TEST_F(TlsNonReadingTest, WokenWatchesShareTheirBytes) {
  const Fixture fx = bigNetwork();
  const int64_t n = conns("HUB_FAULTS_H2_WATCH_CONNS", 10);
  // The state's tag, from one fetch.
  RawH2 first(pebble_.issuer_root);
  ASSERT_TRUE(first.Connect());
  ASSERT_TRUE(first.Write(first.RequestFrames(
      1, get("/peer/fetch-state/", {{"authorization", BasicAuth("x", fx.peers[0].APIKey)}}), true)));
  while (!first.etags().contains(1)) ASSERT_TRUE(first.Read()) << "no answer to the first fetch";
  const std::string tag = first.etags().at(1);
  const int64_t before = settledKiB();
  auto clients = openNonReaders(n,
                                get("/peer/fetch-state/?wait=300",
                                    {{"authorization", BasicAuth("x", fx.peers[0].APIKey)}, {"if-none-match", tag}}));
  const int64_t held = settledKiB();
  // A registration wakes every watch with the new state.
  auto api = hub_->openAPI();
  hub::store::Peer again = fx.peers[1];
  ASSERT_TRUE(api->InitPeer(again, hub::wire::PeerInitArgs{std::string(32, 'n'), std::string(32, 'm')}));
  const int64_t after = settledKiB();
  EXPECT_EQ(curlFetch(fx.peers[2]), 200) << "a reading client while " << n << " connections do not read";
  std::printf("held watches: resident %lld KiB before, %lld KiB held\n", static_cast<long long>(before),
              static_cast<long long>(held));
  expectBound("woken non-reading HTTP/2 watches", before, after, boundKiB(n * 100, 5000));
}

// Whether the hub still holds its socket of the connection that the client
// has on local port port: the socket's inode from /proc/net/tcp (the hub's
// end, on port 443), among the hub's descriptors.
bool hubHolds(const HubProcess& hub, uint16_t port) {
  const std::string local = ":01BB", remote = fmt::format(":{:04X}", port);
  // The hub listens on IPv6 too: an IPv4 client shows in tcp6, mapped.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream tcp(table);
    std::string line;
    std::getline(tcp, line);  // the column names
    while (std::getline(tcp, line)) {
      std::istringstream in(line);
      std::string sl, local_addr, rem_addr, st, queues, tr, retrnsmt, uid, timeout, inode;
      in >> sl >> local_addr >> rem_addr >> st >> queues >> tr >> retrnsmt >> uid >> timeout >> inode;
      if (!local_addr.ends_with(local) || !rem_addr.ends_with(remote)) continue;
      const std::string name = "socket:[" + inode + "]";
      for (const auto& f : hub.fileNames()) {
        if (f == name) return true;
      }
    }
  }
  return false;
}

// The same with the body timeout lowered to seconds.
class TlsNonReadingTimeoutTest : public TlsNonReadingTest {
 protected:
  static constexpr int kTimeoutSeconds = 2;
  void SetUp() override {
    ::setenv("HUB_BODY_TIMEOUT", std::to_string(kTimeoutSeconds).c_str(), 1);
    TlsNonReadingTest::SetUp();
    ::unsetenv("HUB_BODY_TIMEOUT");
  }
};

// A client that asks for 100 answers of a 54 KB state, more than the
// sockets take, and reads none of them is closed once a write to it has
// waited for the body timeout; the hub serves others meanwhile.
TEST_F(TlsNonReadingTimeoutTest, ClientThatStopsReadingIsClosed) {
  const Fixture fx = bigNetwork();
  auto clients = openNonReaders(1, get("/peer/fetch-state/", {{"authorization", BasicAuth("x", fx.peers[0].APIKey)}}));
  ASSERT_EQ(clients.size(), 1u);
  const uint16_t port = clients[0]->LocalPort();
  ASSERT_TRUE(hubHolds(*hub_, port)) << "the hub's side of the connection was not found";
  EXPECT_EQ(curlFetch(fx.peers[1]), 200);
  // The write waits for the timeout, then the hub lets the connection go.
  const auto guard = std::chrono::steady_clock::now() + 30s;  // against a hung test, not a measured time
  while (hubHolds(*hub_, port) && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(hubHolds(*hub_, port)) << "the connection that does not read is still open";
  EXPECT_TRUE(hub_->Running());
}

}  // namespace
}  // namespace hubtest
