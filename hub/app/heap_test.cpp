#include "hub/app/heap.h"

#include <gtest/gtest.h>

#include "platform/http/response.h"

namespace hub::app {
namespace {

TEST(HeapTrimmer, TrimsOnceAfterAQuietTickThatFollowsRequests) {
  int trims = 0;
  HeapTrimmer trimmer([&] { ++trims; });
  httpd::Handler counted = trimmer.Counting([](httpd::ResponseWriter&, httpd::Request&) {});
  httpd::Request r;
  httpd::BufferedResponse w;
  auto serve = [&](int n) {
    for (int i = 0; i < n; ++i) counted(w, r);
  };

  trimmer.Tick();  // nothing served yet
  EXPECT_EQ(trims, 0);
  serve(3);
  trimmer.Tick();  // served during this tick: busy
  EXPECT_EQ(trims, 0);
  serve(1);
  trimmer.Tick();
  EXPECT_EQ(trims, 0);
  trimmer.Tick();  // a quiet tick after requests
  EXPECT_EQ(trims, 1);
  trimmer.Tick();  // still quiet: nothing new to give back
  trimmer.Tick();
  EXPECT_EQ(trims, 1);
  serve(1);
  trimmer.Tick();
  trimmer.Tick();
  EXPECT_EQ(trims, 2);
}

}  // namespace
}  // namespace hub::app
