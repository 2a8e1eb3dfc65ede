// A test fixture with one PostgreSQL cluster per test suite (CTest runs
// every test in a process of its own, so in effect one per test), and a
// handle on a fresh database of it for each test.
//
//   class PoolTest : public pgutil::testing::ClusterTest {};
//   TEST_F(PoolTest, X) { auto db = open({.max_open = 2}); ... cluster().KillPrimary(); }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/pgutil/db.h"
#include "lib/pgutil/testing/cluster.h"

namespace pgutil::testing {

class ClusterTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { start({}); }
  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    ASSERT_NE(cluster_, nullptr) << startError_;
    dbname_ = "test" + std::to_string(++databases_);
    auto ok = cluster_->CreateDatabase(dbname_);
    ASSERT_TRUE(ok) << ok.error().text();
    db_ = open({});
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override { db_.reset(); }

 protected:
  // Starts the suite's cluster with options (for suites that want other
  // settings or a standby, from their own SetUpTestSuite).
  static void start(ClusterOptions options) {
    auto c = Cluster::Start(std::move(options));
    if (c) {
      cluster_ = std::move(*c);
    } else {
      startError_ = c.error().text();
    }
  }

  static Cluster& cluster() { return *cluster_; }
  // The test's database on the primary.
  std::string conninfo() const { return cluster_->primary().Conninfo(dbname_); }
  // Another handle on it with these options (conninfo filled in).
  std::unique_ptr<DB> open(Options options) const {
    if (options.conninfo.empty()) options.conninfo = conninfo();
    auto db = DB::Open(std::move(options));
    EXPECT_TRUE(db) << db.error().text();
    return db ? std::move(*db) : nullptr;
  }
  DB& db() { return *db_; }
  // Runs sql on the test's database, failing the test on an error.
  void exec(std::string_view sql) {
    auto r = db_->Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

 private:
  static inline std::unique_ptr<Cluster> cluster_;
  static inline std::string startError_;
  static inline int databases_ = 0;
  std::string dbname_;
  std::unique_ptr<DB> db_;
};

}  // namespace pgutil::testing
