/*
 * Checks three things: the text FormatDuration gives, the line WithLogging writes for a request,
 * and what ResponseWriterWrapper counts and passes on. The AccessLog fixture points the global
 * accessLog at a vector guarded by a mutex, so a test runs a wrapped handler against a
 * BufferedResponse and then reads the captured lines. The elapsed time differs between runs, so a
 * line is compared as an exact head followed by a pattern for the duration. The wrapper has its
 * own test, with an inner writer whose writes fail.
 */
#include "lib/webutil/access_log.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/response.h"

namespace webutil {
namespace {

using std::chrono::nanoseconds;

// The magnitude picks the unit: ns, µs or ms below a second, and hours, minutes and seconds from
// there on, with trailing zeros of the fraction dropped. Hours do not roll over into days: 90061 s
// is 25 * 3600 + 60 + 1, so "25h1m1s". The last row matters because the smallest int64_t has no
// positive counterpart in that type, so its sign cannot be handled by plain negation.
TEST(FormatDuration, Table) {
  constexpr int64_t kSec = 1'000'000'000;
  const std::pair<int64_t, std::string> kCases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {999'999, "999.999\u00b5s"},
      {1'000'000, "1ms"},
      {1'000'001, "1.000001ms"},
      {1'000'500, "1.0005ms"},
      {999'999'999, "999.999999ms"},
      {kSec, "1s"},
      {kSec + 1, "1.000000001s"},
      {2 * kSec + kSec / 2, "2.5s"},
      {59 * kSec + 900'000'000, "59.9s"},
      {60 * kSec, "1m0s"},
      {62 * kSec + kSec / 2, "1m2.5s"},
      {3600 * kSec + kSec / 4, "1h0m0.25s"},
      {90061 * kSec, "25h1m1s"},
      {-1, "-1ns"},
      {-1'500, "-1.5\u00b5s"},
      {-62 * kSec - kSec / 2, "-1m2.5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [ns, want] : kCases) {
    SCOPED_TRACE(ns);
    EXPECT_EQ(FormatDuration(nanoseconds(ns)), want);
  }
}

// A duration text as FormatDuration writes it, for lines whose time varies.
const std::string kDurationRE = "-?([0-9]+h)?([0-9]+m)?[0-9]+(\\.[0-9]*[1-9])?(ns|\u00b5s|ms|s)";

// Captures the access log for the length of a test.
class AccessLog : public testing::Test {
 protected:
  void SetUp() override {
    // Lines can arrive from several threads at once, as in LinesStayWholeUnderConcurrency, so the
    // sink appends under mu_.
    accessLog.SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // accessLog outlives the fixture and its sink holds this, so the sink has to be replaced before
  // mu_ and lines_ are destroyed.
  void TearDown() override { accessLog.SetOutput({}); }

  // Gives a copy made under the lock, so the caller can walk it without holding mu_.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  static httpd::Request request(std::string method, std::string path, std::string proto = "HTTP/1.1",
                                std::string remote = "127.0.0.1:41000") {
    httpd::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.proto = std::move(proto);
    r.remote_addr = std::move(remote);
    return r;
  }

  // Checks that line is the access-log line with the given text before the
  // elapsed time.
  static void expectLine(const std::string& line, const std::string& head) {
    // A failure here returns from the helper before substr, which would throw for a line shorter
    // than head.
    ASSERT_TRUE(line.starts_with(head)) << line;
    // regex_match has to consume the whole rest, so the line must end in exactly one line feed
    // straight after the duration.
    EXPECT_TRUE(std::regex_match(line.substr(head.size()), std::regex(kDurationRE + "\n"))) << line;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

// expectLine compares from the first character of a line, so nothing may stand before the remote
// address.
TEST_F(AccessLog, LoggerHasNoFlags) { EXPECT_EQ(accessLog.flags(), 0); }

TEST_F(AccessLog, OneLinePerRequest) {
  struct Case {
    std::string name;
    httpd::Request req;
    std::function<void(httpd::ResponseWriter&)> handler;
    std::string head;  // the line up to the elapsed time
    // Kept apart from the status in head because the two can differ: the second case logs 404
    // while the client gets 201.
    int sent_status;   // the status the client receives
  };
  const Case kCases[] = {
      {"body", request("GET", "/sign-in/"),
       [](httpd::ResponseWriter& w) {
         (void)w.Write("hello");
         (void)w.Write(" world");
       },
       "127.0.0.1:41000 \"GET /sign-in/ HTTP/1.1\" 200 11 ", 200},
      {"second status is logged", request("POST", "/x/"),
       [](httpd::ResponseWriter& w) {
         w.WriteHeader(201);
         // The response keeps the first status it was given, but the log takes the latest one.
         w.WriteHeader(404);
         (void)w.Write("x");
       },
       "127.0.0.1:41000 \"POST /x/ HTTP/1.1\" 404 1 ", 201},
      {"error answer", request("POST", "/admin/"),
       [](httpd::ResponseWriter& w) {
         // The size that follows in head counts the line feed too: 13 characters and "\n" make 14.
         w.WriteHeader(400);
         (void)w.Write("CSRF mismatch\n");
       },
       "127.0.0.1:41000 \"POST /admin/ HTTP/1.1\" 400 14 ", 400},
      {"nothing written", request("GET", "/empty/"), [](httpd::ResponseWriter&) {},
       "127.0.0.1:41000 \"GET /empty/ HTTP/1.1\" 0 0 ", 0},
      {"redirect without body", request("POST", "/sign-out/"), [](httpd::ResponseWriter& w) { w.WriteHeader(303); },
       "127.0.0.1:41000 \"POST /sign-out/ HTTP/1.1\" 303 0 ", 303},
      {"HEAD counts the body written", request("HEAD", "/"), [](httpd::ResponseWriter& w) { (void)w.Write("abc"); },
       "127.0.0.1:41000 \"HEAD / HTTP/1.1\" 200 3 ", 200},
      {"IPv6 and HTTP/2", request("GET", "/peer/state/", "HTTP/2.0", "[::1]:5000"),
       [](httpd::ResponseWriter& w) { (void)w.Write("{}"); }, "[::1]:5000 \"GET /peer/state/ HTTP/2.0\" 200 2 ", 200},
      {"decoded path", request("GET", "/a b/\u00e9/"), [](httpd::ResponseWriter& w) { w.WriteHeader(200); },
       "127.0.0.1:41000 \"GET /a b/\u00e9/ HTTP/1.1\" 200 0 ", 200},
      {"control characters stay on the line", request("GET", "/a\r\n1.2.3.4 \"GET /b"),
       [](httpd::ResponseWriter& w) { w.WriteHeader(404); },
       "127.0.0.1:41000 \"GET /a\\x0d\\x0a1.2.3.4 \"GET /b HTTP/1.1\" 404 0 ", 404},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    httpd::Request req = c.req;
    // No expected head contains this query, so the test also pins that the line shows the path
    // alone.
    req.raw_query = "NetworkID=3";
    // The buffer is told about HEAD, yet that case still expects a size of 3: the log counts what
    // the handler wrote.
    httpd::BufferedResponse resp(req.method == "HEAD");
    WithLogging([&](httpd::ResponseWriter& w, httpd::Request&) { c.handler(w); })(resp, req);
    auto got = lines();
    // Stops the test before got[0] is read from an empty vector.
    ASSERT_EQ(got.size(), 1u);
    expectLine(got[0], c.head);
    EXPECT_EQ(resp.status(), c.sent_status);
  }
}

// The line is written after the handler returns normally. A handler that throws therefore leaves
// no line, even though it has already written part of a body, and the exception reaches the caller
// unchanged.
TEST_F(AccessLog, NothingWhenTheHandlerThrows) {
  httpd::Request req = request("GET", "/boom/");
  httpd::BufferedResponse resp;
  auto h = WithLogging([](httpd::ResponseWriter& w, httpd::Request&) {
    (void)w.Write("partial");
    base::Panic("more than one row");
  });
  EXPECT_THROW(h(resp, req), base::PanicError);
  EXPECT_TRUE(lines().empty());
}

// A writer whose writes fail.
class FailingWriter final : public httpd::ResponseWriter {
 public:
  httpd::HeaderMap& Header() override { return header; }
  // Keeps each status in order, so a test can tell which ones the wrapper really forwarded.
  void WriteHeader(int status) override { statuses.push_back(status); }
  base::Result<size_t> Write(std::string_view) override { return base::Fail(err); }

  httpd::HeaderMap header;
  std::vector<int> statuses;
  base::Error err = base::Error::New("broken pipe");
};

// The steps share one wrapper and its counters carry over, so their order matters: responseSize
// goes 5, 5, 8.
TEST(ResponseWriterWrapper, PassesEverythingOn) {
  FailingWriter inner;
  ResponseWriterWrapper w(inner);
  w.Header().Set("Content-Type", "text/plain");
  // Compares addresses: the wrapper hands out the inner writer's own header map, not a copy.
  EXPECT_EQ(&w.Header(), &inner.header);
  EXPECT_EQ(inner.header.Get("Content-Type"), "text/plain");

  auto r = w.Write("12345");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), inner.err);
  // A write without a status counts as 200 in the wrapper alone; the inner writer gets no
  // WriteHeader call for it, as the check of statuses below shows.
  EXPECT_EQ(w.httpStatus, 200);
  EXPECT_EQ(w.responseSize, 5);  // counted although the write failed

  w.WriteHeader(500);
  (void)w.Write("");
  EXPECT_EQ(w.httpStatus, 500);
  EXPECT_EQ(w.responseSize, 5);
  EXPECT_EQ(inner.statuses, std::vector<int>{500});

  // A body handed over whole counts the same, and reaches the inner writer.
  EXPECT_FALSE(w.WriteString("678"));
  EXPECT_EQ(w.responseSize, 8);
}

TEST_F(AccessLog, LinesStayWholeUnderConcurrency) {
  constexpr int kThreads = 16, kRequests = 200;
  // One wrapped handler serves all the threads. It writes the path back as the body, so the logged
  // size must equal the length of the logged path.
  auto h = WithLogging([](httpd::ResponseWriter& w, httpd::Request& r) { (void)w.Write(r.path); });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&h, t] {
      for (int i = 0; i < kRequests; ++i) {
        // Thread and request number make each path unique, such as "/t3/r007/".
        httpd::Request req = request("GET", fmt::format("/t{}/r{:03}/", t, i));
        httpd::BufferedResponse resp;
        h(resp, req);
      }
    });
  }
  // Joining first makes sure that all 3200 requests are finished before the lines are read.
  for (auto& th : threads) th.join();

  const std::regex line_re("127\\.0\\.0\\.1:41000 \"GET (/t[0-9]+/r[0-9]{3}/) HTTP/1\\.1\" 200 ([0-9]+) " +
                           kDurationRE + "\n");
  auto got = lines();
  ASSERT_EQ(got.size(), size_t{kThreads * kRequests});
  std::set<std::string> paths;
  for (const std::string& line : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    // Group 1 is the path and group 2 the size: "/t3/r007/" must come with 9. A line mixed from
    // two requests could break this even if it still fits the pattern.
    EXPECT_EQ(m[2].str(), std::to_string(m[1].length()));
    paths.insert(m[1].str());
  }
  // The set drops duplicates, so a full count means that no request was lost or logged twice.
  EXPECT_EQ(paths.size(), size_t{kThreads * kRequests});
}

}  // namespace
}  // namespace webutil
