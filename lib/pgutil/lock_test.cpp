/*
 * Checks the locks against a running server: a transaction's lock keeps others out until the
 * commit, and a session's lock has one holder and is freed by release or by the loss of its
 * connection. Contention comes from separate transactions and connections, and pg_locks tells when
 * a waiter is queued and which process holds a lock.
 */
#include "lib/pgutil/lock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "lib/pgutil/testing/fixture.h"

namespace pgutil {
namespace {

using namespace std::chrono_literals;
using testing::ClusterTest;

class PgLockTest : public ClusterTest {};

TEST(PgLockKey, IsTheSameForEveryProcessAndVersion) {
  // Holders agree on a lock by its key alone: the hash may never change.
  EXPECT_EQ(LockKey(""), static_cast<int64_t>(14695981039346656037ull));
  // One round of the hash: the start value xor 0x61, times the prime, modulo 2^64, read as a
  // signed number.
  EXPECT_EQ(LockKey("a"), static_cast<int64_t>(0xaf63dc4c8601ec8cull));
  EXPECT_NE(LockKey("hub.migrate"), LockKey("hub.acme"));
}

TEST_F(PgLockTest, ATransactionLockIsHeldUntilItsTransactionEnds) {
  const int64_t key = LockKey("test.tx");
  auto holder = db().Begin();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(LockTx(**holder, key));
  {
    auto other = db().Begin();
    auto got = TryLockTx(**other, key);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(*got);
  }
  // A waiter gets it once the holder commits, not before.
  std::atomic<bool> committed{false}, gotIt{false};
  base::Result<void> waited;
  std::thread waiter([&] {
    waited = WithTx(db(), [&](TX& tx) -> base::Result<void> {
      if (auto ok = LockTx(tx, key); !ok) return ok;
      gotIt = true;
      // The flag is set before Commit, so finding it false here would mean that the lock was
      // granted while the holder still had it.
      EXPECT_TRUE(committed);
      return {};
    });
  });
  // Until the waiter is seen waiting for the lock on the server.
  for (int i = 0; i < 2000; i++) {
    // Up to 2000 tries 5 ms apart, about ten seconds. Without this wait the check of gotIt below
    // could pass merely because the thread had not started.
    int64_t waiting = 0;
    ASSERT_TRUE(
        db().QueryRow("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted").Scan(waiting));
    if (waiting > 0) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(gotIt);
  committed = true;
  ASSERT_TRUE((*holder)->Commit());
  waiter.join();
  ASSERT_TRUE(waited) << waited.error().text();
  EXPECT_TRUE(gotIt);
}

TEST_F(PgLockTest, ASessionLockHasOneHolderAndGoesWithItsConnection) {
  const int64_t key = LockKey("test.session");
  auto first = AdvisoryLock::TryAcquire(db(), key);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(*first, nullptr);
  ASSERT_TRUE((*first)->Check());

  auto second = AdvisoryLock::TryAcquire(db(), key);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);  // held elsewhere
  auto waited = AdvisoryLock::Acquire(db(), key, 100ms);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::Is(waited.error(), ErrBusy)) << waited.error().text();

  first->reset();  // released
  auto third = AdvisoryLock::Acquire(db(), key, 5000ms);
  ASSERT_TRUE(third) << third.error().text();
  ASSERT_NE(*third, nullptr);

  // Its connection ended by the server: no longer the holder's, and free.
  int pid = 0;
  // first was released and second got nothing, so the granted lock is third's and pid is its
  // server process.
  ASSERT_TRUE(db().QueryRow("SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted").Scan(pid));
  ASSERT_TRUE(db().Exec("SELECT pg_terminate_backend($1::int, 5000)", {pid}));
  auto check = (*third)->Check();
  ASSERT_FALSE(check);
  EXPECT_TRUE(base::Is(check.error(), ErrUnavailable)) << check.error().text();
  // pg_terminate_backend waited up to 5000 ms for the process to end, so the lock is free by now
  // and a single try is enough.
  auto fourth = AdvisoryLock::TryAcquire(db(), key);
  ASSERT_TRUE(fourth);
  EXPECT_NE(*fourth, nullptr);
}

}  // namespace
}  // namespace pgutil
