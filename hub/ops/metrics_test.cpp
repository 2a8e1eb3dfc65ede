/*
 * Runs handlers wrapped by Metrics against a buffered response and looks for the exact series
 * lines in the text that Text returns. No server or store takes part: each test makes its own
 * Metrics, so counts start from nothing and can be given as whole numbers. Within a test the
 * counts add up from one request to the next, which the expected values rely on.
 */
#include "hub/ops/metrics.h"

#include <gtest/gtest.h>

#include "lib/webutil/fault.h"
#include "platform/http/response.h"

namespace hub::ops {
namespace {

// What the handler of each row writes, and the series its answer counts in.
TEST(Measure, CountsEachAnswerUnderItsRouteAndStatus) {
  // The rows run in order against one Metrics, and their numbers depend on it: the second row is
  // the second 200, and the last is the second 500 with fault "server", since the one between them
  // was noted as the client's.
  struct Case {
    std::string name;
    std::function<void(httpd::ResponseWriter&)> answer;
    std::string series;
  } cases[] = {
      {"a body", [](httpd::ResponseWriter& w) { (void)w.Write("x"); },
       R"(hub_http_requests_total{method="GET",route="/a/",status="200",fault="none"} 1)"},
      {"nothing written: the server sends 200", [](httpd::ResponseWriter&) {},
       R"(hub_http_requests_total{method="GET",route="/a/",status="200",fault="none"} 2)"},
      {"a usual status", [](httpd::ResponseWriter& w) { w.WriteHeader(401); },
       R"(hub_http_requests_total{method="GET",route="/a/",status="401",fault="client"} 1)"},
      {"an unusual one", [](httpd::ResponseWriter& w) { w.WriteHeader(431); },
       R"(hub_http_requests_total{method="GET",route="/a/",status="431",fault="client"} 1)"},
      {"a 500 of the hub's own", [](httpd::ResponseWriter& w) { w.WriteHeader(500); },
       R"(hub_http_requests_total{method="GET",route="/a/",status="500",fault="server"} 1)"},
      {"a 500 noted as the client's mistake",
       [](httpd::ResponseWriter& w) {
         // Noted before the status is written; the note outweighs the "server" that a 500 would
         // otherwise get.
         webutil::NoteFault(webutil::Fault::kClient);
         w.WriteHeader(500);
       },
       R"(hub_http_requests_total{method="GET",route="/a/",status="500",fault="client"} 1)"},
      {"the note is the request's own: the next 500 is the hub's", [](httpd::ResponseWriter& w) { w.WriteHeader(500); },
       R"(hub_http_requests_total{method="GET",route="/a/",status="500",fault="server"} 2)"},
  };
  Metrics m;
  // Captured by reference and replaced for each row, so a single wrapped handler, with its cached
  // counters, serves them all.
  std::function<void(httpd::ResponseWriter&)> answer;
  // The blanks differ on purpose: both names must come out as method "GET" and route "/a/".
  auto h = m.Measure("GET  /a/", "GET \t/a/", [&](httpd::ResponseWriter& w, httpd::Request&) { answer(w); });
  auto untimed = m.Measure("GET /static/", "", [](httpd::ResponseWriter& w, httpd::Request&) { w.WriteHeader(404); });
  httpd::Request r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    httpd::BufferedResponse w;
    h(w, r);
    // The newlines on both sides make it match a whole line; without the last one, a count of 1
    // would also be found in 10.
    EXPECT_NE(m.Text().find("\n" + c.series + "\n"), std::string::npos) << m.Text();
  }
  httpd::BufferedResponse w;
  untimed(w, r);
  std::string text = m.Text();
  // Seven rows, each answered once, whatever their status: the histogram has no status label.
  EXPECT_NE(text.find("\nhub_http_request_duration_seconds_count{method=\"GET\",route=\"/a/\"} 7\n"), std::string::npos)
      << text;
  EXPECT_NE(
      text.find("\nhub_http_requests_total{method=\"GET\",route=\"/static/\",status=\"404\",fault=\"client\"} 1\n"),
      std::string::npos);
  // Only bucket lines carry le right after the route, so this finds a histogram of the static
  // route but not its counter.
  EXPECT_EQ(text.find("route=\"/static/\",le="), std::string::npos) << "a route without latency";
  // The buckets start at 5 µs.
  EXPECT_NE(text.find("\nhub_http_request_duration_seconds_bucket{method=\"GET\",route=\"/a/\",le=\"5e-06\"} "),
            std::string::npos)
      << text;
}

// The console's routes are timed together, each method apart.
TEST(Measure, TimesAGroupByTheRoutesMethod) {
  Metrics m;
  auto get = m.Measure("GET  /x/", "console", [](httpd::ResponseWriter&, httpd::Request&) {});
  auto post = m.Measure("POST /y/", "console", [](httpd::ResponseWriter&, httpd::Request&) {});
  httpd::Request r;
  // Two requests by GET and one by POST, so that series mixed up between the methods would show as
  // wrong counts.
  for (auto* h : {&get, &get, &post}) {
    httpd::BufferedResponse w;
    (*h)(w, r);
  }
  std::string text = m.Text();
  EXPECT_NE(text.find("\nhub_http_request_duration_seconds_count{method=\"GET\",route=\"console\"} 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nhub_http_request_duration_seconds_count{method=\"POST\",route=\"console\"} 1\n"),
            std::string::npos);
}

// The same handler first declines a request and then answers one.
TEST(MeasureIo, CountsOnlyTheRequestsItAnswers) {
  Metrics m;
  bool answers = false;
  auto h = m.MeasureIo("GET /b/", "GET /b/", [&](httpd::ResponseWriter& w, httpd::Request&) {
    if (answers) w.WriteHeader(304);
    return answers;
  });
  httpd::Request r;
  httpd::BufferedResponse w;
  // The wrapper must pass the refusal on, and leave no trace of it: the counts of 1 below come
  // from the second call alone.
  EXPECT_FALSE(h(w, r));
  answers = true;
  EXPECT_TRUE(h(w, r));
  std::string text = m.Text();
  EXPECT_NE(text.find("\nhub_http_requests_total{method=\"GET\",route=\"/b/\",status=\"304\",fault=\"none\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nhub_http_request_duration_seconds_count{method=\"GET\",route=\"/b/\"} 1\n"),
            std::string::npos);
}

}  // namespace
}  // namespace hub::ops
