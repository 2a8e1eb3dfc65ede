// Hostile console forms: a URL-encoded body of 10,000 fields with
// 1,000-byte names (10 MB), sent many times at once by a client with no
// session. The gate reads a POST's form before its CSRF check can refuse
// it, so every such body is parsed; the parse is linear in the body's size,
// and the peers' state fetches go on being answered throughout.
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "lib/sqliteutil/test_dir.h"

namespace hubtest {
namespace {

// fields pairs whose names share all but their last five bytes.
std::string longNamesForm(int fields, size_t name_size) {
  std::string body;
  body.reserve(static_cast<size_t>(fields) * (name_size + 3));
  for (int i = 0; i < fields; ++i) {
    if (i > 0) body += '&';
    auto suffix = fmt::format("{:05}", i);
    body.append(name_size - suffix.size(), 'n');
    body += suffix;
    body += "=v";
  }
  return body;
}

TEST(HostileForms, LongNamesInParallelLeaveTheStateFetchAnswering) {
  sqliteutil::TestDir dir;
  auto hub = HubProcess::Start({.root = dir.dir().string(), .keep = [](std::string_view l) {
                                  return !PlainAccessLine(l) && !l.starts_with("CSRF mismatch");
                                }});
  ASSERT_TRUE(hub) << hub.error().text();
  auto service = hub::service::Service::New((*hub)->dbPath());
  ASSERT_TRUE(service) << service.error().text();
  Fixture fx = MakeNetwork(**service, "forms", 1);
  const auto fetch = MakeRequest("GET", "/peer/fetch-state/", {AuthHeader(fx.peers[0].APIKey)});

  // One body, shared by every sender.
  const auto post = MakeRequest("POST", "/sign-in/", {"Content-Type: application/x-www-form-urlencoded"},
                                longNamesForm(10000, 1000));
  // Under a sanitizer, fewer: its hub holds each body several times over.
  const int senders = static_cast<int>(EnvInt("HUB_FAULTS_FORM_POSTS", kSanitized ? 10 : 60));

  std::atomic<bool> flooding = true;
  std::mutex mu;  // guards the probe's figures
  int probes = 0;
  std::vector<std::string> failures;
  std::chrono::steady_clock::duration worst{};
  std::thread probe([&] {
    Conn conn((*hub)->port());
    do {
      auto t0 = std::chrono::steady_clock::now();
      auto r = conn.Do(fetch);
      auto took = std::chrono::steady_clock::now() - t0;
      {
        std::lock_guard lock(mu);
        ++probes;
        worst = std::max(worst, took);
        if (r.status != 200) failures.push_back(fmt::format("{} {}", r.status, r.error));
      }
      std::this_thread::sleep_for(5ms);
    } while (flooding);
  });

  std::vector<int> statuses(static_cast<size_t>(senders));
  Parallel(senders, [&](int i) { statuses[static_cast<size_t>(i)] = Client((*hub)->port()).Do(post).status; });
  flooding = false;
  probe.join();

  // Refused for its missing token before the rest of its body is read; the
  // connection closes after that answer, so a client still sending may see
  // the close (0) before the answer.
  for (int s : statuses) EXPECT_TRUE(s == 400 || s == 413 || s == 0) << s;
  EXPECT_GT(probes, 0);
  EXPECT_EQ(failures, std::vector<std::string>{});
  auto worstMs = std::chrono::duration_cast<std::chrono::milliseconds>(worst).count();
  std::printf("%d forms of 10 MB at once; %d state fetches meanwhile, the slowest answered in %lld ms\n", senders,
              probes, static_cast<long long>(worstMs));
  // A liveness cap far above a normal answer (0.4 to 0.7 s on 15 CPUs) and
  // far below the 20 s that a fetch waited when each name was compared with
  // every earlier one.
  EXPECT_LT(worst, kSanitized ? std::chrono::seconds(30) : std::chrono::seconds(10));
  EXPECT_TRUE((*hub)->Running());
}

}  // namespace
}  // namespace hubtest
