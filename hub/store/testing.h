// A migrated store in a temporary directory, for the tests of the store.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "hub/store/store.h"
#include "lib/sqliteutil/db.h"
#include "lib/sqliteutil/migrate.h"
#include "lib/sqliteutil/test_dir.h"
#include "platform/base/fs.h"

namespace hub::store {

// The 4 bytes of an IPv4 address.
inline std::string ip4(int a, int b, int c, int d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqliteutil::DB::Open(dir_.path("db.sqlite3") + "?_journal=WAL");
    ASSERT_TRUE(db.has_value()) << db.error().text();
    db_ = std::move(*db);
    auto m = sqliteutil::Migrate(*db_, migrations);
    ASSERT_TRUE(m.has_value()) << m.error().text();
  }

  // The first column of the first row of sql, as text ("" for NULL).
  std::string one(std::string_view sql, std::initializer_list<sqliteutil::Arg> args = {}) {
    std::optional<std::string> v;
    auto r = db_->QueryRow(sql, args).Scan(v);
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().text();
    return v.value_or("");
  }

  // A peer that every check lets through.
  static store::Peer peer(int64_t networkID, uint8_t ip, std::string name) {
    store::Peer p;
    p.NetworkID = networkID;
    p.PeerIP = ip;
    p.Version = 1;
    p.APIKey = "KEY" + name;
    p.Name = std::move(name);
    p.PublicIP = ip4(1, 2, 3, 4);
    p.Port = 51820;
    p.PubKey = "";
    p.PubSignKey = "";
    return p;
  }

  sqliteutil::TestDir dir_;
  std::unique_ptr<sqliteutil::DB> db_;
};

}  // namespace hub::store
