/*
 * Checks the handle and its pool against a running PostgreSQL server: first values and errors as
 * they come through, then the pool when a server is absent, slow, stopped or has ended its
 * sessions, and when connections run short. Tests on values use the fixture's db(); tests on the
 * pool open handles of their own, with small bounds or short timeouts where the case needs them,
 * and read stats() to prove what happened inside, such as whether a connection was reused or
 * replaced.
 */
#include "lib/pgutil/db.h"

#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/pgutil/testing/cluster.h"
#include "lib/pgutil/testing/fixture.h"

namespace pgutil {
namespace {

using namespace std::chrono_literals;
using testing::ClusterTest;

class PgDBTest : public ClusterTest {};

TEST_F(PgDBTest, ValuesKeepTheirTypesBothWays) {
  exec("CREATE TABLE v(i bigint, s smallint, b boolean, t text, y bytea)");
  // Holds all 256 byte values, zero among them, so a value cut off at its first zero byte would
  // show.
  std::string everyByte;
  for (int c = 0; c < 256; c++) everyByte.push_back(static_cast<char>(c));
  struct Case {
    int64_t i;
    // Sent as an int to a smallint column and read back into a uint8_t, so 255 is the largest
    // value that can pass.
    int s;
    bool b;
    std::string t;
    std::optional<std::string> y;
  };
  const Case cases[] = {
      // (In the order of i, as they are read back.)
      {INT64_MIN, 0, false, "", std::string()},      // an empty bytea is no NULL
      {-1, 7, true, "'quoted' $1 ?", std::nullopt},  // NULL
      {INT64_MAX, 255, true, "héllo, wörld ✓", everyByte},
  };
  for (const auto& c : cases) {
    auto r = db().Exec("INSERT INTO v VALUES($1,$2,$3,$4,$5)", {c.i, c.s, c.b, c.t, Arg(c.y)});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->rows_affected, 1);
  }
  auto rows = db().Query("SELECT i, s, b, t, y FROM v ORDER BY i");
  ASSERT_TRUE(rows) << rows.error().text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.i);
    ASSERT_TRUE(rows->Next());
    int64_t i = 0;
    uint8_t s = 0;
    // Starts as the opposite of what is expected, and y below as a text no case uses, so a Scan
    // that leaves them untouched fails the test.
    bool b = !c.b;
    std::string t;
    std::optional<std::string> y = "unset";
    auto ok = rows->Scan(i, s, b, t, y);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(i, c.i);
    EXPECT_EQ(s, c.s);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(t, c.t);
    EXPECT_EQ(y, c.y);
  }
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err());
}

TEST_F(PgDBTest, ScanRefusesWhatDoesNotFit) {
  struct Case {
    const char* sql;
    std::string want;
  };
  // The target is a uint8_t, so 300 is past its limit of 255. The last case fails on the count
  // alone: two columns, one target.
  const Case cases[] = {
      {"SELECT NULL::bigint AS n",
       "sql: Scan error on column index 0, name \"n\": converting NULL to uint8 is unsupported"},
      {"SELECT 300::int AS n",
       "sql: Scan error on column index 0, name \"n\": converting 300 to uint8: value out of range"},
      {"SELECT 'x'::bytea AS n",
       "sql: Scan error on column index 0, name \"n\": converting bytea to uint8 is unsupported"},
      {"SELECT 1, 2", "sql: expected 2 destination arguments in Scan, not 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    uint8_t v = 0;
    auto ok = db().QueryRow(c.sql).Scan(v);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().text(), c.want);
  }
  // Integers of every width, and NULL where it is allowed.
  int64_t a = 0;
  int b = 0;
  uint16_t c = 0;
  // This and e start with a value, so that NULL has to clear them.
  std::optional<int64_t> d = 5;
  std::optional<std::string> e = "x";
  auto ok =
      db().QueryRow("SELECT (-2)::smallint, 70000::int, 65535::bigint, NULL::bigint, NULL::text").Scan(a, b, c, d, e);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(a, -2);
  // 70000 needs more than 16 bits, while the 65535 below comes from a bigint and just fits a
  // uint16_t: the value decides, not the column's width.
  EXPECT_EQ(b, 70000);
  EXPECT_EQ(c, 65535);
  EXPECT_EQ(d, std::nullopt);
  EXPECT_EQ(e, std::nullopt);
}

TEST_F(PgDBTest, ServerErrorsCarryTheirReport) {
  // The server folds unquoted names to lower case and names these constraints itself, hence
  // networks_name_key and the column name in the reports below.
  exec("CREATE TABLE networks(NetworkID bigint PRIMARY KEY, Name text NOT NULL UNIQUE)");
  exec("INSERT INTO networks VALUES(1, 'lab')");
  struct Case {
    const char* sql;
    std::string_view sqlstate;
    std::string constraint, column, text;
  };
  // The first insert clashes on the name alone and the second on the key alone, so each can only
  // report its own constraint.
  const Case cases[] = {
      {"INSERT INTO networks VALUES(2, 'lab')", sqlstate::kUniqueViolation, "networks_name_key", "",
       "duplicate key value violates unique constraint \"networks_name_key\""},
      {"INSERT INTO networks VALUES(1, 'other')", sqlstate::kUniqueViolation, "networks_pkey", "",
       "duplicate key value violates unique constraint \"networks_pkey\""},
      {"INSERT INTO networks VALUES(3, NULL)", sqlstate::kNotNullViolation, "", "name",
       "null value in column \"name\" of relation \"networks\" violates not-null constraint"},
      {"SELEC 1", "42601", "", "", "syntax error at or near \"SELEC\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = db().Exec(c.sql);
    ASSERT_FALSE(r);
    EXPECT_EQ(SqlState(r.error()), c.sqlstate);
    EXPECT_EQ(r.error().text(), c.text);
    const ServerError* e = AsServerError(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->constraint, c.constraint);
    EXPECT_EQ(e->column, c.column);
    if (!c.constraint.empty() || !c.column.empty()) {
      EXPECT_EQ(e->table, "networks");
    }
    EXPECT_FALSE(base::Is(r.error(), ErrUnavailable));
    EXPECT_FALSE(Retryable(r.error()));
  }
  // The same through prepared statements with arguments.
  auto bad = db().Query("SELEC $1", {1});
  ASSERT_FALSE(bad);
  EXPECT_EQ(SqlState(bad.error()), "42601");
  auto dup = db().Exec("INSERT INTO networks VALUES($1, $2)", {2, "lab"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(AsServerError(dup.error())->constraint, "networks_name_key");
  auto null = db().Exec("INSERT INTO networks VALUES($1, $2)", {3, nullptr});
  ASSERT_FALSE(null);
  EXPECT_EQ(AsServerError(null.error())->column, "name");
  int64_t n = 0;
  EXPECT_EQ(db().QueryRow("SELECT NetworkID FROM networks WHERE Name=$1", {"nothing"}).Scan(n).error(), ErrNoRows);
}

TEST_F(PgDBTest, ScriptsRunWholeAndCountRows) {
  auto r = db().Exec("CREATE TABLE t(a int); INSERT INTO t VALUES (1), (2), (3); UPDATE t SET a = a + 1 WHERE a > 1");
  ASSERT_TRUE(r) << r.error().text();
  // The update changes 2 and 3 and skips 1.
  EXPECT_EQ(r->rows_affected, 2);  // the last statement's
  // A script is one transaction: a failing statement takes the earlier ones with it.
  EXPECT_FALSE(db().Exec("INSERT INTO t VALUES (10); INSERT INTO nope VALUES (1)"));
  int64_t n = 0;
  ASSERT_TRUE(db().QueryRow("SELECT count(*) FROM t").Scan(n));
  // These are the first script's three rows; 4 would mean that the row with 10 had stayed.
  EXPECT_EQ(n, 3);
}

TEST_F(PgDBTest, AServerThatIsNotThereFailsAtOnceAndThenFast) {
  auto port = testing::FreePort();
  ASSERT_TRUE(port) << port.error().text();
  // A pause of 60 s keeps the second Ping inside it even on a slow machine.
  auto db = open({.conninfo = fmt::format("host=127.0.0.1 port={} user=postgres", *port), .retry_connect_after = 60s});
  auto first = db->Ping();
  ASSERT_FALSE(first);
  EXPECT_TRUE(base::Is(first.error(), ErrUnavailable)) << first.error().text();
  EXPECT_NE(first.error().text().find("Connection refused"), std::string::npos) << first.error().text();
  // Within retry_connect_after, the same answer without another attempt.
  auto second = db->Ping();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
  // One failure for two calls proves that the second made no attempt, and open at 0 that the first
  // gave its slot back.
  EXPECT_EQ(db->stats().connect_failures, 1u);
  EXPECT_EQ(db->stats().open, 0);

  // The bracket of the address is never closed, so parsing fails in Open, before a server is
  // involved.
  auto bad = DB::Open({.conninfo = "postgresql://[::1"});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(base::Is(bad.error(), ErrUnavailable));
  EXPECT_TRUE(bad.error().text().starts_with("pgutil: invalid connection string: ")) << bad.error().text();
}

TEST_F(PgDBTest, AStatementPastItsTimeoutIsBusyAndTheConnectionStays) {
  // The server cancels after 200 ms, well before the client would give the connection up at 2200
  // ms.
  auto db = open({.statement_timeout = 200ms, .max_open = 1});
  auto r = db->Exec("SELECT pg_sleep(30)");
  ASSERT_FALSE(r);
  EXPECT_EQ(SqlState(r.error()), sqlstate::kQueryCanceled);
  EXPECT_TRUE(base::Is(r.error(), ErrBusy));
  ASSERT_TRUE(db->Ping());
  // One connection made in all means that Ping ran on the one whose statement was cancelled.
  EXPECT_EQ(db->stats().connects, 1u);
}

TEST_F(PgDBTest, AServerThatStopsAnsweringIsGivenUpAtTheDeadline) {
  // The server's own statement timeout cannot fire in a stopped process:
  // the client's deadline (that timeout and two seconds) does.
  auto db = open({.statement_timeout = 100ms, .max_open = 1});
  int pid = 0;
  ASSERT_TRUE(db->QueryRow("SELECT pg_backend_pid()").Scan(pid));
  // With max_open at 1, the next statement goes to this very process. Its socket stays open and
  // quiet, so acquire's check passes, and the loss shows only when no answer comes within 2100 ms.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto r = db->Exec("SELECT 1");
  ::kill(pid, SIGCONT);
  // Checked only after SIGCONT, so that a failed assertion leaves no stopped process behind.
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnavailable)) << r.error().text();
  EXPECT_EQ(db->stats().open, 0);  // given up
  EXPECT_EQ(db->stats().lost, 1u);
  ASSERT_TRUE(db->Ping());  // on a new connection
}

TEST_F(PgDBTest, ThePoolHasABoundAndWaitersGiveUp) {
  auto db = open({.max_open = 2, .acquire_timeout = 200ms});
  auto a = db->Begin();
  auto b = db->Begin();
  ASSERT_TRUE(a && b);
  auto c = db->Begin();
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), ErrBusy)) << c.error().text();
  EXPECT_EQ(db->stats().timeouts, 1u);
  a->reset();  // rolled back: its connection comes back
  ASSERT_TRUE(db->Ping());

  // Many threads on a small pool: all served, never more connections.
  std::atomic<int> failures{0};
  // The transaction in b still holds its connection, so the 320 statements of the eight threads
  // take turns on the other one.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; i++) {
        int64_t v = 0;
        // Each query has its own number, as i stays below 100: thread 3 at i = 7 sends 307 and
        // must read 308, so another thread's answer would not match.
        if (!db->QueryRow("SELECT $1::bigint + 1", {t * 100 + i}).Scan(v) || v != t * 100 + i + 1) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(db->stats().open, 2);
  EXPECT_EQ(db->stats().connects, 2u);
}

TEST_F(PgDBTest, ConnectionsTheServerClosedAreReplacedWithoutAnError) {
  auto db = open({.max_open = 4});
  // Four idle connections.
  {
    // Four transactions held at the same time need four connections; leaving the block rolls them
    // back and returns them.
    std::vector<std::unique_ptr<Tx>> held;
    for (int i = 0; i < 4; i++) {
      auto tx = db->Begin();
      ASSERT_TRUE(tx) << tx.error().text();
      held.push_back(std::move(*tx));
    }
  }
  ASSERT_EQ(db->stats().idle, 4);
  // The server ends their sessions (and waits until they are gone), as a
  // restart or a failover would.
  auto other = open({.max_open = 1});
  auto killed = other->Exec(
      "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
      "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  ASSERT_TRUE(killed) << killed.error().text();
  // The first Ping finds one idle connection dead, drops the other three with it and connects
  // anew; the next two can use the new one.
  for (int i = 0; i < 3; i++) {
    auto r = db->Ping();
    ASSERT_TRUE(r) << r.error().text();
  }
  // Only the connection that was checked counts as lost, so 1 is enough although four went.
  EXPECT_GE(db->stats().lost, 1u);
  EXPECT_LE(db->stats().open, 1);
}

}  // namespace
}  // namespace pgutil
