#include "lib/pgutil/listener.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/pgutil/testing/fixture.h"

namespace pgutil {
namespace {

using namespace std::chrono_literals;
using testing::ClusterTest;
namespace asio = boost::asio;

class PgListenerTest : public ClusterTest {
 public:
  // Waits on the listener's socket with Asio, reading each time it is
  // readable, until done says so or the read fails; then gives the
  // notifications and the read's error. Bounded: a timer ends the wait.
  struct Heard {
    std::vector<Notification> notifications;
    base::Error error;
  };
  Heard listen(Listener& l, const std::function<bool(const Heard&)>& done) {
    asio::io_context io;
    asio::posix::stream_descriptor sock(io, ::dup(l.Socket()));
    asio::steady_timer timer(io, 20s);
    Heard heard;
    // Whether to wait for more.
    auto read = [&] {
      auto got = l.Read();
      if (!got) {
        heard.error = got.error();
      } else {
        heard.notifications.insert(heard.notifications.end(), got->begin(), got->end());
      }
      return got && !done(heard);
    };
    std::function<void()> wait = [&] {
      sock.async_wait(asio::posix::descriptor_base::wait_read, [&](boost::system::error_code ec) {
        if (ec) return;
        if (!read()) {
          timer.cancel();
          return;
        }
        wait();
      });
    };
    if (!read()) return heard;
    timer.async_wait([&](boost::system::error_code ec) {
      if (!ec) sock.cancel();
    });
    wait();
    io.run();
    return heard;
  }
};

TEST_F(PgListenerTest, CommittedNotificationsArriveInCommitOrder) {
  auto l = Listener::Open(db(), {"peers", "odd channel"});
  ASSERT_TRUE(l) << l.error().text();
  exec("SELECT pg_notify('peers', '1')");
  {
    auto tx = db().Begin();
    ASSERT_TRUE((*tx)->Exec("SELECT pg_notify('peers', 'rolled back')"));
  }  // rolled back: never sent
  exec(
      "BEGIN; SELECT pg_notify('peers', '2'); SELECT pg_notify('peers', '2'); SELECT pg_notify('elsewhere', 'x'); "
      "COMMIT");
  exec("NOTIFY \"odd channel\", '3'");
  auto heard = listen(**l, [](const Heard& h) { return h.notifications.size() >= 3; });
  ASSERT_FALSE(heard.error) << heard.error.text();
  ASSERT_EQ(heard.notifications.size(), 3u);
  EXPECT_EQ(heard.notifications[0].payload, "1");
  EXPECT_EQ(heard.notifications[1].payload, "2");  // the same twice in one transaction: once
  EXPECT_EQ(heard.notifications[2].channel, "odd channel");
  EXPECT_EQ(heard.notifications[2].payload, "3");
  EXPECT_NE(heard.notifications[0].sender, (*l)->backendPid());
}

TEST_F(PgListenerTest, ALostConnectionIsReported) {
  auto l = Listener::Open(db(), {"peers"});
  ASSERT_TRUE(l) << l.error().text();
  ASSERT_TRUE(db().Exec("SELECT pg_terminate_backend($1::int, 5000)", {(*l)->backendPid()}));
  auto heard = listen(**l, [](const Heard&) { return false; });
  ASSERT_TRUE(heard.error);
  EXPECT_TRUE(base::Is(heard.error, ErrUnavailable)) << heard.error.text();
  EXPECT_FALSE((*l)->Read());  // and stays so
}

TEST_F(PgListenerTest, APingIsAnsweredOnTheSameSocket) {
  auto l = Listener::Open(db(), {"peers"});
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ((*l)->CaughtUpTo(), std::nullopt);
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE((*l)->Ping());
  ASSERT_TRUE((*l)->Ping());  // still on its way: not sent twice
  auto heard = listen(**l, [&](const Heard&) { return (*l)->pongs() >= 1; });
  ASSERT_FALSE(heard.error) << heard.error.text();
  EXPECT_EQ((*l)->pongs(), 1u);
  ASSERT_TRUE((*l)->CaughtUpTo());
  EXPECT_GE(*(*l)->CaughtUpTo(), before);
  // A notification behind a ping arrives as ever.
  ASSERT_TRUE((*l)->Ping());
  exec("SELECT pg_notify('peers', 'after')");
  heard = listen(**l, [&](const Heard& h) { return (*l)->pongs() >= 2 && !h.notifications.empty(); });
  ASSERT_FALSE(heard.error) << heard.error.text();
  ASSERT_EQ(heard.notifications.size(), 1u);
  EXPECT_EQ(heard.notifications[0].payload, "after");
}

// What a view on notifications rests on: whatever committed before a ping
// was sent is read before that ping's pong.
TEST_F(PgListenerTest, APongComesAfterTheNotificationsCommittedBeforeItsPing) {
  auto l = Listener::Open(db(), {"peers"});
  ASSERT_TRUE(l) << l.error().text();
  for (int i = 0; i < 200; i++) {
    SCOPED_TRACE(i);
    const std::string payload = std::to_string(i);
    ASSERT_TRUE(db().Exec("SELECT pg_notify('peers', $1)", {payload}));
    uint64_t pongs = (*l)->pongs();
    ASSERT_TRUE((*l)->Ping());
    auto heard = listen(**l, [&](const Heard&) { return (*l)->pongs() > pongs; });
    ASSERT_FALSE(heard.error) << heard.error.text();
    ASSERT_EQ(heard.notifications.size(), 1u);
    EXPECT_EQ(heard.notifications[0].payload, payload);
  }
}

}  // namespace
}  // namespace pgutil
