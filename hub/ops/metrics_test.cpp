#include "hub/ops/metrics.h"

#include <gtest/gtest.h>

#include "platform/http/response.h"

namespace hub::ops {
namespace {

// What the handler of each row writes, and the series its answer counts in.
TEST(Measure, CountsEachAnswerUnderItsRouteAndStatus) {
  struct Case {
    std::string name;
    std::function<void(httpd::ResponseWriter&)> answer;
    std::string series;
  } cases[] = {
      {"a body", [](httpd::ResponseWriter& w) { (void)w.Write("x"); },
       R"(hub_http_requests_total{route="GET /a/",status="200"} 1)"},
      {"nothing written: the server sends 200", [](httpd::ResponseWriter&) {},
       R"(hub_http_requests_total{route="GET /a/",status="200"} 2)"},
      {"a usual status", [](httpd::ResponseWriter& w) { w.WriteHeader(401); },
       R"(hub_http_requests_total{route="GET /a/",status="401"} 1)"},
      {"an unusual one", [](httpd::ResponseWriter& w) { w.WriteHeader(431); },
       R"(hub_http_requests_total{route="GET /a/",status="431"} 1)"},
  };
  Metrics m;
  std::function<void(httpd::ResponseWriter&)> answer;
  auto h = m.Measure("GET  /a/", "GET \t/a/", [&](httpd::ResponseWriter& w, httpd::Request&) { answer(w); });
  auto untimed = m.Measure("GET /static/", "", [](httpd::ResponseWriter& w, httpd::Request&) { w.WriteHeader(404); });
  httpd::Request r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    httpd::BufferedResponse w;
    h(w, r);
    EXPECT_NE(m.Text().find("\n" + c.series + "\n"), std::string::npos) << m.Text();
  }
  httpd::BufferedResponse w;
  untimed(w, r);
  std::string text = m.Text();
  EXPECT_NE(text.find("\nhub_http_request_duration_seconds_count{route=\"GET /a/\"} 4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nhub_http_requests_total{route=\"GET /static/\",status=\"404\"} 1\n"), std::string::npos);
  EXPECT_EQ(text.find("route=\"GET /static/\",le="), std::string::npos) << "a route without latency";
}

TEST(MeasureIo, CountsOnlyTheRequestsItAnswers) {
  Metrics m;
  bool answers = false;
  auto h = m.MeasureIo("GET /b/", "GET /b/", [&](httpd::ResponseWriter& w, httpd::Request&) {
    if (answers) w.WriteHeader(304);
    return answers;
  });
  httpd::Request r;
  httpd::BufferedResponse w;
  EXPECT_FALSE(h(w, r));
  answers = true;
  EXPECT_TRUE(h(w, r));
  std::string text = m.Text();
  EXPECT_NE(text.find("\nhub_http_requests_total{route=\"GET /b/\",status=\"304\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nhub_http_request_duration_seconds_count{route=\"GET /b/\"} 1\n"), std::string::npos);
}

}  // namespace
}  // namespace hub::ops
