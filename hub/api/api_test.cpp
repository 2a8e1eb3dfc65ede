/*
 * Runs the hub's service against real SQLite files in a temporary directory and checks both what
 * its methods return and what ends up in the tables. APITest supplies the shared ground: a
 * captured log, a clock fixed at one value and small SQL helpers. PeerTest builds on it with a
 * running service, one network and one peer. A test usually calls a method that fills in the
 * record it was given, then reads the row back and compares the two. Later tests cover stale
 * records, concurrent writers and the cached view that answers reads until the store changes.
 */
#include "hub/api/api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "hub/api/time.h"
#include "lib/sqliteutil/testdir.h"
#include "platform/base/bcrypt.h"
#include "platform/base/log.h"

namespace api {
namespace {

using namespace std::string_literals;

constexpr int64_t kNow = 1733011200;

// Packs the four numbers as raw bytes, so ip4(10, 1, 2, 0) is a four-byte string whose last byte
// is zero. The braced list keeps that zero, where a C string would end at it.
std::string ip4(int a, int b, int c, int d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

// A service on a fresh directory, with the standard log captured and the
// clock standing still at kNow.
class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no flags a captured line is the bare message, which lets the first test compare it
    // whole, up to the newline.
    base::StdLog().SetFlags(0);
    base::StdLog().SetOutput([this](std::string_view line) {
      // The callback may run on a thread other than the one calling lines(), so both take the
      // lock.
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    SetClockForTesting([this] { return now_.load(); });
  }
  // The log and clock hooks are global and capture this fixture, so they must be replaced before
  // it is destroyed or they would reach into a dead object.
  void TearDown() override {
    SetClockForTesting({});
    base::StdLog().SetOutput({});
  }

  // Opens whatever path_ holds at the time, so a test can redirect it first or call again to
  // restart on the same file. On failure it records the error and returns null, which is why
  // callers assert the result before using it.
  std::unique_ptr<API> start() {
    auto a = API::New(path_);
    EXPECT_TRUE(a.has_value()) << a.error().text();
    return a ? std::move(*a) : nullptr;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The first column of every row of sql, as texts.
  static std::vector<std::string> list(API& a, std::string_view sql, std::initializer_list<db::Arg> args = {}) {
    std::vector<std::string> out;
    auto rows = a.database().Query(sql, args);
    EXPECT_TRUE(rows.has_value()) << rows.error().text();
    // A failed query has already been recorded above, and the check on rows then makes the result
    // an empty list instead of reading through an error.
    while (rows && rows->Next()) {
      // The optional lets a NULL column be scanned. It comes out as the text NULL, so it looks the
      // same as a column that really holds that word.
      std::optional<std::string> s;
      EXPECT_TRUE(rows->Scan(s).has_value());
      out.push_back(s.value_or("NULL"));
    }
    return out;
  }
  // Gives the first row's first column. No rows and an empty text both come back as an empty
  // string.
  static std::string one(API& a, std::string_view sql, std::initializer_list<db::Arg> args = {}) {
    auto v = list(a, sql, args);
    return v.empty() ? "" : v[0];
  }
  // The logged initial password.
  std::string password() {
    // Works while the password line is the sole line logged. It skips the 18 characters of the
    // prefix and takes the 32 that follow, leaving out the newline.
    auto l = lines();
    EXPECT_EQ(l.size(), 1u);
    return l.empty() ? "" : l[0].substr(std::string_view("Setting password: ").size(), 32);
  }

  sqliteutil::TestDir dir_;
  // The initializer calls dir_, so dir_ has to stay declared above path_.
  std::string path_ = dir_.path("db.sqlite3");
  std::atomic<int64_t> now_ = kNow;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// SQLite keeps a NULL sql for the indexes it makes itself, and joining text with NULL gives NULL,
// so ifnull keeps their type and name in the list. The ordering makes two snapshots comparable.
constexpr std::string_view kSchema = "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master ORDER BY name";

TEST_F(APITest, FirstStartMakesTheSchemaAndOnePassword) {
  auto a = start();
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::filesystem::exists(path_));
  // The indexes SQLite creates for key constraints are filtered out because their names are not
  // chosen by the schema.
  EXPECT_EQ(list(*a, "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY name"),
            (std::vector<std::string>{"table config", "table migrations", "table networks", "table peers",
                                      "table sessions", "index sessions_last_seen_index"}));
  EXPECT_EQ(list(*a, "SELECT filename FROM migrations"), std::vector<std::string>{"2024-11-30-init.sql"});

  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  ASSERT_TRUE(l[0].starts_with("Setting password: ")) << l[0];
  std::string pwd = password();
  EXPECT_EQ(l[0], "Setting password: " + pwd + "\n");
  EXPECT_EQ(pwd.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(pwd.size(), 32u);

  // A bcrypt hash is 60 characters long. The type is checked too, because the column has to hold
  // it as a blob and not as text.
  EXPECT_EQ(one(*a, "SELECT typeof(Password) || length(Password) FROM config WHERE ConfigID=1"), "blob60");
  db::Config c = a->Config_Get();
  ASSERT_TRUE(c.Password);
  // The prefix names the bcrypt variant and a cost of 10.
  EXPECT_TRUE(c.Password->starts_with("$2a$10$")) << *c.Password;
  EXPECT_TRUE(base::BcryptCompare(*c.Password, pwd).has_value());
  std::vector<std::string> schema = list(*a, kSchema);
  // Closes the first service before the second opens the file, so what the second one finds must
  // have come from disk.
  a.reset();

  // The second start writes nothing and changes nothing.
  auto b = start();
  ASSERT_TRUE(b);
  // The capture adds up over both starts, so one line in total means the second start logged no
  // password.
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(list(*b, kSchema), schema);
  EXPECT_EQ(list(*b, "SELECT filename FROM migrations"), std::vector<std::string>{"2024-11-30-init.sql"});
  EXPECT_EQ(b->Config_Get().Password, c.Password);
}

TEST_F(APITest, TheMigrationTreeHoldsTheInitFile) {
  auto root = migrations.ReadDir(".");
  ASSERT_TRUE(root.has_value());
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].name, "migrations");
  EXPECT_TRUE((*root)[0].is_dir());
  auto files = migrations.ReadDir("migrations");
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].name, "2024-11-30-init.sql");
  auto sql = migrations.ReadFile("migrations/2024-11-30-init.sql");
  ASSERT_TRUE(sql.has_value());
  // Fails as soon as an edit to the embedded script changes its length.
  EXPECT_EQ(sql->size(), 1266u);
}

// The script has run but no row says so, so the service runs it again and stops at the table that
// already exists. The failed start must undo its own work as well: in the first case the file has
// no migrations table before, and must have none afterwards.
TEST_F(APITest, TablesWithoutTheirMigrationRowAreLeftAlone) {
  auto script = migrations.ReadFile("migrations/2024-11-30-init.sql");
  ASSERT_TRUE(script.has_value());
  struct Case {
    const char* name;
    std::string setup;
  };
  const Case kCases[] = {
      {"no migrations table", std::string(*script)},
      {"empty migrations table",
       std::string(*script) + "CREATE TABLE migrations(filename TEXT NOT NULL PRIMARY KEY);"},
  };
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Gives each case a file of its own, db0 and then db1, so the first case's tables cannot
    // affect the second.
    path_ = dir_.path("db" + std::to_string(i++) + ".sqlite3");
    auto raw = sqliteutil::DB::Open(path_);
    ASSERT_TRUE(raw.has_value());
    ASSERT_TRUE((*raw)->Exec(c.setup).has_value());
    std::vector<std::string> before;
    {
      // The inner block ends this query before the service opens the same file, so no read is
      // still in progress on it.
      auto rows = (*raw)->Query(kSchema);
      ASSERT_TRUE(rows.has_value());
      while (rows->Next()) {
        std::string s;
        ASSERT_TRUE(rows->Scan(s).has_value());
        before.push_back(s);
      }
    }
    auto a = API::New(path_);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().text(), "migration 2024-11-30-init.sql failed: table config already exists");
    std::vector<std::string> after;
    auto rows = (*raw)->Query(kSchema);
    ASSERT_TRUE(rows.has_value());
    while (rows->Next()) {
      std::string s;
      ASSERT_TRUE(rows->Scan(s).has_value());
      after.push_back(s);
    }
    EXPECT_EQ(after, before);
  }
  // Neither failed start got as far as logging a password.
  EXPECT_TRUE(lines().empty());
}

TEST_F(APITest, AMissingRootDirectoryFailsAtTheFirstConnection) {
  path_ = dir_.path("missing/db.sqlite3");
  auto a = API::New(path_);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().text(), "unable to open database file");
  // The service does not create missing parent directories.
  EXPECT_FALSE(std::filesystem::exists(dir_.path("missing")));
  EXPECT_TRUE(lines().empty());
}

TEST_F(APITest, SessionLifetime) {
  auto a = start();
  ASSERT_TRUE(a);
  struct Case {
    const char* name;
    std::string id;
    int64_t lastSeenAgo;  // of the stored row
    bool same;            // the stored session comes back
    int64_t wantLastSeen; // in the record and the table
  };
  // Two limits are tested from both sides, and both are exclusive. A session aged 1814400 is still
  // returned, while 1814401 gets a new one. At 604800 the last-seen time stays as it was, and at
  // 604801 it moves up to kNow.
  const Case kCases[] = {
      {"empty id", "", 0, false, kNow},
      {"unknown id", "UNKNOWN", 0, false, kNow},
      {"expired", "S1", 1814401, false, kNow},
      {"at the expiry edge", "S2", 1814400, true, kNow},
      {"refreshed", "S3", 604801, true, kNow},
      {"at the refresh edge", "S4", 604800, true, kNow - 604800},
      {"fresh", "S5", 10, true, kNow - 10},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A two-character id marks the cases that need a stored row, so a new case of that kind must
    // keep to this length.
    if (c.id.size() == 2) {
      ASSERT_TRUE(db::Session_Insert(a->database(), db::Session{c.id, "CSRF" + c.id, true, 5, kNow - c.lastSeenAgo})
                      .has_value());
    }
    auto s = a->Session_Get(c.id);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->LastSeenAt, c.wantLastSeen);
    if (c.same) {
      EXPECT_EQ(s->SessionID, c.id);
      EXPECT_EQ(s->CSRF, "CSRF" + c.id);
      EXPECT_TRUE(s->SignedIn);
      EXPECT_EQ(s->CreatedAt, 5);
    } else {
      EXPECT_NE(s->SessionID, c.id);
      EXPECT_EQ(s->SessionID.size(), 32u);
      EXPECT_EQ(s->CSRF.size(), 32u);
      EXPECT_NE(s->CSRF, s->SessionID);
      EXPECT_FALSE(s->SignedIn);
      EXPECT_EQ(s->CreatedAt, kNow);
    }
    // Reads the table directly, since the returned record could be right while the row was not
    // written.
    auto stored = db::Session_Get(a->database(), s->SessionID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->LastSeenAt, c.wantLastSeen);
    EXPECT_EQ(stored->CSRF, s->CSRF);
    if (!c.same && !c.id.empty() && c.id != "UNKNOWN") {
      EXPECT_TRUE(db::Session_Get(a->database(), c.id).has_value());  // the expired row stays
    }
  }
  // Five inserted rows, S1 to S5, plus the three new sessions made for the empty, unknown and
  // expired ids.
  EXPECT_EQ(one(*a, "SELECT count(*) FROM sessions"), "8");
}

TEST_F(APITest, SignInChecksTheAdminPassword) {
  auto a = start();
  ASSERT_TRUE(a);
  std::string pwd = password();
  auto s = a->Session_Get("");
  ASSERT_TRUE(s.has_value());

  // These are near misses: empty, one character too many, one too few, 73 bytes (bcrypt reads at
  // most 72), and the right password with a NUL after it. The s suffix matters in the last one,
  // because a plain literal would append nothing and give the correct password.
  for (const std::string& wrong : {""s, pwd + "x", pwd.substr(0, 31), std::string(73, 'x'), pwd + "\0"s}) {
    SCOPED_TRACE(wrong.size());
    auto r = a->Session_SignIn(*s, wrong);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrNotAuthorized);
    EXPECT_EQ(r.error().text(), "not authorized");
  }
  EXPECT_EQ(one(*a, "SELECT SignedIn FROM sessions WHERE SessionID=?", {s->SessionID}), "0");

  ASSERT_TRUE(a->Session_SignIn(*s, pwd).has_value());
  // Signing in changes the stored row and not the record passed in, so a caller has to fetch the
  // session again to see it.
  EXPECT_FALSE(s->SignedIn);
  auto again = a->Session_Get(s->SessionID);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->SignedIn);
  EXPECT_EQ(again->CSRF, s->CSRF);

  // A changed password takes over at the next sign-in.
  db::Config c = a->Config_Get();
  auto hash = base::BcryptHash("new password", base::kBcryptDefaultCost);
  ASSERT_TRUE(hash.has_value());
  // Config_Update takes the finished hash, so the caller does the hashing.
  c.Password = *hash;
  ASSERT_TRUE(a->Config_Update(c).has_value());
  EXPECT_EQ(a->Session_SignIn(*s, pwd).error(), ErrNotAuthorized);
  EXPECT_TRUE(a->Session_SignIn(*s, "new password").has_value());
}

// Config_Get returns the record itself and has no way to hand back an error, so a missing row
// surfaces as a PanicError.
TEST_F(APITest, ConfigGetPanicsWithoutItsRow) {
  auto a = start();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->database().Exec("DELETE FROM config").has_value());
  try {
    a->Config_Get();
    ADD_FAILURE() << "no panic";
  } catch (const base::PanicError& e) {
    EXPECT_STREQ(e.what(), "sql: no rows in result set");
  }
}

TEST_F(APITest, NetworksGetNewIDsAndCleanNames) {
  auto a = start();
  ASSERT_TRUE(a);
  int64_t last = 0;
  for (const char* name : {" b ", "ab", "a", "0net"}) {
    // The third byte is the length of the name before trimming, 3, 2, 1 and 4 here, which gives
    // the four networks different addresses.
    db::Network n{0, name, ip4(10, 0, static_cast<int>(std::strlen(name)), 0)};
    ASSERT_TRUE(a->Network_Create(n).has_value()) << name;
    EXPECT_GT(n.NetworkID, last);
    last = n.NetworkID;
  }
  auto all = a->Network_List();
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> names;
  for (const auto& n : *all) names.push_back(n.Name);
  // The list is sorted by name and not by creation, and the name given with spaces around it was
  // stored trimmed.
  EXPECT_EQ(names, (std::vector<std::string>{"0net", "a", "ab", "b"}));

  db::Network bad{0, " x ", ip4(10, 9, 9, 9)};
  auto r = a->Network_Create(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrInvalidIP);
  // Network_Create fills in the id and trims the name before it rejects the address. A nonzero id
  // is therefore no sign that the network was stored.
  EXPECT_GT(bad.NetworkID, last);
  EXPECT_EQ(bad.Name, "x");

  db::Network gone = (*all)[0];
  ASSERT_TRUE(a->Network_Delete(gone).has_value());
  EXPECT_EQ(a->Network_Get(gone.NetworkID).error(), db::ErrNoRows);
  EXPECT_EQ(a->Network_Delete(gone).error(), db::ErrNoRows);
}

// Starts each test with a service, one network and peer number 7 in it. net_ and peer_ hold what
// the create calls filled in, so they serve as the reference for the first stored state.
class PeerTest : public APITest {
 protected:
  void SetUp() override {
    // Must come first, because the service started next logs its password and reads the clock.
    APITest::SetUp();
    api_ = start();
    ASSERT_TRUE(api_);
    net_ = db::Network{0, "net", ip4(10, 1, 2, 0)};
    ASSERT_TRUE(api_->Network_Create(net_).has_value());
    // The id exists once Network_Create has filled it in, so this copy cannot move above that
    // call.
    peer_.NetworkID = net_.NetworkID;
    peer_.PeerIP = 7;
    peer_.Name = "web";
    peer_.PublicIP = ip4(1, 2, 3, 4);
    ASSERT_TRUE(api_->Peer_CreateNew(peer_).has_value());
  }
  // Reads peer 7 afresh from the service. If that fails it records the error and returns a default
  // peer, so the checks that follow may fail too.
  db::Peer stored() {
    auto p = api_->Peer_Get(net_.NetworkID, 7);
    EXPECT_TRUE(p.has_value()) << p.error().text();
    return p.value_or(db::Peer{});
  }
  // Being in the derived class, the service is destroyed before the directory and the log buffer
  // of the base.
  std::unique_ptr<API> api_;
  db::Network net_;
  db::Peer peer_;
};

TEST_F(PeerTest, CreateNewMakesKeyVersionAndEmptyKeys) {
  db::Peer p = stored();
  EXPECT_EQ(p.APIKey.size(), 32u);
  EXPECT_EQ(p.APIKey, peer_.APIKey);
  EXPECT_EQ(p.Port, 456);
  EXPECT_EQ(p.Version, peer_.Version);
  EXPECT_GT(p.Version, net_.NetworkID);
  // PubKey is optional, and an absent value does not equal an empty string, so this also checks
  // that a key is present.
  EXPECT_EQ(p.PubKey, ""s);
  EXPECT_EQ(p.PubSignKey, ""s);
  EXPECT_EQ(one(*api_, "SELECT typeof(PubKey) || length(PubKey) || typeof(PubSignKey) || length(PubSignKey) FROM peers"),
            "blob0blob0");
  auto byKey = api_->Peer_GetByAPIKey(p.APIKey);
  ASSERT_TRUE(byKey.has_value());
  EXPECT_EQ(byKey->PeerIP, 7);

  // A second peer gets a key of its own.
  db::Peer q;
  q.NetworkID = net_.NetworkID;
  q.PeerIP = 8;
  q.Name = "db";
  q.PublicIP = "";
  ASSERT_TRUE(api_->Peer_CreateNew(q).has_value());
  EXPECT_NE(q.APIKey, p.APIKey);
  EXPECT_GT(q.Version, p.Version);
  auto list = api_->Peer_List(net_.NetworkID);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Name, "db");
}

// The console's create and delete check the other record in the same write
// transaction, so neither leaves a peer without its network.
TEST_F(PeerTest, NetworksWithPeersStayAndPeersNeedTheirNetwork) {
  auto del = api_->Network_DeleteIfEmpty(net_);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error(), ErrNetworkHasPeers);
  EXPECT_EQ(del.error().text(), "You must first delete all peers.");
  EXPECT_TRUE(api_->Network_Get(net_.NetworkID).has_value());

  db::Peer orphan;
  // One past the sole network's id, so no network has it.
  orphan.NetworkID = net_.NetworkID + 1;
  orphan.PeerIP = 9;
  orphan.Name = "orphan";
  orphan.PublicIP = "";
  auto created = api_->Peer_CreateInNetwork(orphan);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), db::ErrNoRows);
  EXPECT_EQ(one(*api_, "SELECT count(*) FROM peers"), "1");

  db::Peer second = orphan;
  second.NetworkID = net_.NetworkID;
  ASSERT_TRUE(api_->Peer_CreateInNetwork(second).has_value());
  EXPECT_EQ(second.APIKey.size(), 32u);
  EXPECT_EQ(second.PubKey, ""s);

  // Peers 7 and 9 both have to go before the network may be deleted.
  ASSERT_TRUE(api_->Peer_Delete(net_.NetworkID, 7).has_value());
  ASSERT_TRUE(api_->Peer_Delete(net_.NetworkID, 9).has_value());
  ASSERT_TRUE(api_->Network_DeleteIfEmpty(net_).has_value());
  EXPECT_EQ(api_->Network_Get(net_.NetworkID).error(), db::ErrNoRows);
  EXPECT_EQ(api_->Network_DeleteIfEmpty(net_).error(), db::ErrNoRows);
}

TEST_F(PeerTest, InitStoresTheKeysAndUpdateKeepsThem) {
  db::Peer asRead = stored();
  ASSERT_TRUE(api_->Peer_Init(asRead, m::PeerInitArgs{"enc"s, "sign"s}).has_value());
  db::Peer p = stored();
  EXPECT_EQ(p.PubKey, "enc"s);
  EXPECT_EQ(p.PubSignKey, "sign"s);
  EXPECT_GT(p.Version, peer_.Version);
  // Peer_Init also updates the record it was given, so the caller holds the new version without
  // another read.
  EXPECT_EQ(asRead.Version, p.Version);

  db::Peer edit = p;
  // The update is sent with both public keys absent and a blank API key. The row must keep all
  // three, so an edit form need not carry them.
  edit.PubKey.reset();
  edit.PubSignKey.reset();
  edit.APIKey = "";
  edit.Name = "web2";
  ASSERT_TRUE(api_->Peer_Update(edit).has_value());
  db::Peer after = stored();
  EXPECT_EQ(after.Name, "web2");
  EXPECT_EQ(after.PubKey, "enc"s);
  EXPECT_EQ(after.PubSignKey, "sign"s);
  EXPECT_EQ(after.APIKey, p.APIKey);
  EXPECT_GT(after.Version, p.Version);
  EXPECT_EQ(after.Version, edit.Version);
}

// Peer_Init gets a record read before the edit. If it wrote that whole record back, the new name,
// port and relay flag would be lost, so it must change the keys and version and leave the rest.
TEST_F(PeerTest, InitKeepsAnEditMadeAfterTheRead) {
  db::Peer asRead = stored();  // what the API-key gate loaded
  db::Peer edit = stored();    // the console's edit lands in between
  edit.Name = "edited";
  edit.Port = 9999;
  edit.Relay = true;
  ASSERT_TRUE(api_->Peer_Update(edit).has_value());

  ASSERT_TRUE(api_->Peer_Init(asRead, m::PeerInitArgs{"enc"s, "sign"s}).has_value());
  db::Peer p = stored();
  EXPECT_EQ(p.Name, "edited");
  EXPECT_EQ(p.Port, 9999);
  EXPECT_TRUE(p.Relay);
  EXPECT_EQ(p.PubKey, "enc"s);
  EXPECT_GT(p.Version, edit.Version);
  EXPECT_EQ(asRead.Name, "edited");  // the caller sees what was stored
}

TEST_F(PeerTest, InitFailuresLeaveTheRowAsItWas) {
  db::Peer before = stored();
  struct Case {
    const char* name;
    m::PeerInitArgs args;
    std::string error;
  };
  const Case kCases[] = {
      {"absent encryption key", {std::nullopt, "sign"s}, "NOT NULL constraint failed: peers.PubKey"},
      {"absent signing key", {"enc"s, std::nullopt}, "NOT NULL constraint failed: peers.PubSignKey"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts from a fresh copy in each case, because a failed Peer_Init still changes the record.
    db::Peer p = before;
    auto r = api_->Peer_Init(p, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    // The record has taken a new version although the row kept the old one, so after an error its
    // version must not be trusted.
    EXPECT_GT(p.Version, before.Version);
    EXPECT_EQ(stored().Version, before.Version);
    EXPECT_EQ(stored().PubKey, ""s);
  }

  // Deleted meanwhile, or deleted and replaced by another peer in its place.
  ASSERT_TRUE(api_->Peer_Delete(net_.NetworkID, 7).has_value());
  db::Peer p = before;
  EXPECT_EQ(api_->Peer_Init(p, m::PeerInitArgs{"enc"s, "sign"s}).error(), db::ErrNoRows);
  db::Peer other;
  other.NetworkID = net_.NetworkID;
  other.PeerIP = 7;
  other.Name = "other";
  other.PublicIP = "";
  ASSERT_TRUE(api_->Peer_CreateNew(other).has_value());
  // The new peer has the same network and number as the deleted one, so those two alone would
  // match it. The old record must still be refused, or one peer's keys would land on another.
  p = before;
  EXPECT_EQ(api_->Peer_Init(p, m::PeerInitArgs{"enc"s, "sign"s}).error(), db::ErrNoRows);
  db::Peer now = stored();
  EXPECT_EQ(now.Name, "other");
  EXPECT_EQ(now.PubKey, ""s);
  EXPECT_EQ(api_->Peer_Delete(net_.NetworkID, 99).error(), db::ErrNoRows);
}

// Eight threads make 25 writes each, 200 in all, alternating between edits and registrations. The
// row must end with the highest version handed out, which fails if versions are taken in one order
// and stored in another.
TEST_F(PeerTest, ConcurrentWritesAreOrderedByVersion) {
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int64_t> maxVersion = 0;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // The loop variable t is copied because it changes while the thread runs. The rest is shared
    // by reference and outlives the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        db::Peer p = stored();
        base::Result<void> r;
        if ((t + i) % 2 == 0) {
          p.Name = "w" + std::to_string(t);
          r = api_->Peer_Update(p);
        } else {
          r = api_->Peer_Init(p, m::PeerInitArgs{"enc"s + std::to_string(t), "sign"s});
        }
        if (!r) {
          failures++;
          // A failed write may have raised p.Version without storing it, and counting that would
          // spoil the maximum.
          continue;
        }
        int64_t v = maxVersion.load();
        // Raises the shared maximum without a lock. When another thread gets in first, the
        // exchange reloads v, and the loop ends once v is at least this version.
        while (p.Version > v && !maxVersion.compare_exchange_weak(v, p.Version)) {
        }
      }
    });
  }
  // Writers outside the lock (new browser sessions) neither wait forever
  // nor make a registration fail.
  std::atomic<bool> stop = false;
  std::atomic<int> sessionFailures = 0;
  std::vector<std::thread> others;
  for (int t = 0; t < 2; t++) {
    others.emplace_back([&] {
      while (!stop) {
        if (!api_->Session_Get("")) sessionFailures++;
      }
    });
  }
  // The writers are joined first so that session traffic goes on until the last of them is done.
  for (auto& th : threads) th.join();
  stop = true;
  for (auto& th : others) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sessionFailures.load(), 0);
  EXPECT_EQ(stored().Version, maxVersion.load());
}

// What the peers' routes are answered from: the view while nothing but
// sessions and the password were written, the store after any other commit
// (of the service itself or of another connection on the file); either way
// the store's bytes. The last-seen time of a peer is the clock's at its
// last authenticated request.
TEST_F(APITest, StatesFromTheViewUntilTheStoreChanges) {
  auto a = start();
  ASSERT_NE(a, nullptr);
  db::Network n{0, "v", ip4(10, 7, 7, 0)};
  ASSERT_TRUE(a->Network_Create(n));
  db::Peer p{n.NetworkID, 4, 0, "", "v4", std::string(), 1, false, {}, {}};
  ASSERT_TRUE(a->Peer_CreateNew(p));
  ASSERT_TRUE(a->Peer_Init(p, m::PeerInitArgs{std::string("k"), std::string("s")}));
  auto other = sqliteutil::DB::Open(path_);
  ASSERT_TRUE(other);

  const auto& counts = a->State_Counters();
  // Compares the service's answer with a freshly written state and returns how far the view
  // counter moved. Three reads are made here, yet a full hit adds 2 and a miss adds 0.
  auto fromView = [&](std::string_view what) {
    SCOPED_TRACE(what);
    uint64_t before = counts.fromView.load();
    auto s = a->Network_State(n.NetworkID);
    EXPECT_TRUE(s);
    auto k = a->Peer_GetByAPIKey(p.APIKey);
    EXPECT_TRUE(k);
    std::string fresh;
    m::StateWriter w(fresh);
    EXPECT_TRUE(a->Network_WriteState(n.NetworkID, w));
    // The writer has to finish before its output is compared.
    w.Finish();
    if (s) {
      EXPECT_EQ((*s)->body, fresh);
      EXPECT_EQ((*s)->etag, StateTag(fresh));
    }
    return counts.fromView.load() - before;
  };
  // The count is ignored because this call just gets the view ready for the next one.
  fromView("first");
  EXPECT_EQ(fromView("again"), 2u);
  ASSERT_TRUE(a->Session_Get(""));
  auto conf = a->Config_Get();
  // Writes the configuration back unchanged, which is still a commit but one that must not make
  // the view stale.
  ASSERT_TRUE(a->Config_Update(conf));
  EXPECT_EQ(fromView("after a new session and a password write"), 2u);
  ASSERT_TRUE(a->Peer_Update(p));
  EXPECT_EQ(fromView("after an edit"), 0u);
  EXPECT_EQ(fromView("read again"), 2u);
  // The service is not told of this write and has to notice it from the file.
  ASSERT_TRUE((*other)->Exec("UPDATE peers SET Name = 'x'"));
  EXPECT_EQ(fromView("after another connection's write"), 0u);
  EXPECT_EQ(a->Peer_GetByAPIKey(p.APIKey)->Name, "x");

  // The earlier lookups by API key have not marked the peer as seen; Peer_Seen does that.
  EXPECT_EQ(a->Peer_LastSeen(n.NetworkID, 4), std::nullopt);
  a->Peer_Seen(n.NetworkID, 4);
  EXPECT_EQ(a->Peer_LastSeen(n.NetworkID, 4), kNow);
  ASSERT_TRUE(a->Peer_Delete(n.NetworkID, 4));
  // Deleting a peer also forgets its last-seen time, so a later peer with the same number does not
  // inherit it.
  EXPECT_EQ(a->Peer_LastSeen(n.NetworkID, 4), std::nullopt);
}

}  // namespace
}  // namespace api
