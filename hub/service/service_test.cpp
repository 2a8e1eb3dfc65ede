/*
 * Exercises a real Service on an SQLite file in a temporary directory, with nothing of the store
 * mocked. The APITest fixture captures the standard log and replaces the clock before a test
 * starts its service, and PeerTest adds one network and one peer on top of that. A test acts
 * through Service's methods, then checks the outcome twice where it matters: through the methods
 * again and through raw SQL on the same database. Restarts and upgrades are played by dropping the
 * service and opening another on the same path, so the file is the state that carries over.
 */
#include "hub/service/service.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "hub/service/clock.h"
#include "lib/idgen/idgen.h"
#include "lib/sqliteutil/test_dir.h"
#include "platform/base/bcrypt.h"
#include "platform/base/log.h"

namespace hub::service {
namespace {

using namespace std::string_literals;

// The clock's reading when a test begins, in Unix seconds. Expected times are written as offsets
// from it, so they hold to the second.
constexpr int64_t kNow = 1733011200;

// Packs four octets into a four-byte string, the raw form the records hold. The braces build the
// string from its characters, so zero octets survive: ip4(10, 1, 2, 0) has size 4 and ends in a
// NUL byte, which a plain C string literal would lose.
std::string ip4(int a, int b, int c, int d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

// A service on a fresh directory, with the standard log captured and the
// clock standing still at kNow.
class APITest : public ::testing::Test {
 protected:
  // The log and the clock have to be in place before a service starts, because the first start
  // logs the password.
  void SetUp() override {
    // Without flags a line carries no prefix such as a time, so tests can compare whole lines.
    base::StdLog().SetFlags(0);
    // The callback may run on a service's own thread while the test reads the lines, hence the
    // lock on both sides.
    base::StdLog().SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    // The clock reads now_ at each call instead of capturing a value, so a test moves time for a
    // running service by assigning to now_.
    SetClockForTesting([this] { return now_.load(); });
  }
  // Both callbacks capture this fixture, so they are taken out of the process-wide log and clock
  // before the fixture goes. A callback left behind would reach into a destroyed object in the
  // next test.
  void TearDown() override {
    SetClockForTesting({});
    base::StdLog().SetOutput({});
  }

  // Opens whatever path_ names at the time of the call: a second call after the first service is
  // gone is a restart on the same file. A failed start is reported here and gives null, so callers
  // assert on the pointer before they use it.
  std::unique_ptr<Service> start() {
    auto a = Service::New(path_);
    EXPECT_TRUE(a.has_value()) << a.error().text();
    return a ? std::move(*a) : nullptr;
  }
  // Gives a copy made under the lock, so the caller can walk it while more lines arrive.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The first column of every row of sql, as texts.
  static std::vector<std::string> list(Service& a, std::string_view sql, std::initializer_list<store::Arg> args = {}) {
    std::vector<std::string> out;
    auto rows = a.database().Query(sql, args);
    EXPECT_TRUE(rows.has_value()) << rows.error().text();
    while (rows && rows->Next()) {
      // An SQL NULL arrives as an empty optional and is shown as the text NULL, so it stays
      // distinct from an empty string in the comparison.
      std::optional<std::string> s;
      EXPECT_TRUE(rows->Scan(s).has_value());
      out.push_back(s.value_or("NULL"));
    }
    return out;
  }
  // The first row's value, or an empty text when the query finds no row. A stored empty text looks
  // the same, so a test for absence counts rows instead.
  static std::string one(Service& a, std::string_view sql, std::initializer_list<store::Arg> args = {}) {
    auto v = list(a, sql, args);
    return v.empty() ? "" : v[0];
  }
  // The logged initial password.
  std::string password() {
    // Works while the first start's line is the one line logged: the expectation fails once a
    // second one exists, for instance after an upgrade has logged its copy. The prefix is 18
    // characters long, so characters 18 to 49 are taken and the newline after them is left out.
    auto l = lines();
    EXPECT_EQ(l.size(), 1u);
    return l.empty() ? "" : l[0].substr(std::string_view("Setting password: ").size(), 32);
  }

  // Declared before path_, whose initialiser asks it for a path; members are initialised in the
  // order of their declaration.
  sqliteutil::TestDir dir_;
  std::string path_ = dir_.path("db.sqlite3");
  // Atomic because the housekeeping thread may read the clock while a test moves it.
  std::atomic<int64_t> now_ = kNow;
  // Guards lines_.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The migrations a current database has recorded, in the order in which their names sort. A new
// migration has to be added here and in TheMigrationTreeHoldsTheInitFile.
const std::vector<std::string> kMigrations = {"2024-11-30-init.sql", "2026-12-20-session-keys.sql",
                                              "2026-12-28-tallies.sql", "2027-01-02-last-seen.sql"};

// SQLite's automatic indexes have a NULL sql column, and joining NULL to a text gives NULL for the
// whole row. The ifnull keeps their type and name in the result, so they take part in the
// comparison.
constexpr std::string_view kSchema =
    "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master ORDER BY name";

// The schema, the applied migrations and the networks of the database
// file at path, as one text.
std::string dumpOf(const std::string& path) {
  // Opens a connection of its own, so it works on a copy of the database and also after a start
  // that failed and left no service to ask.
  auto db = sqliteutil::DB::Open(path);
  EXPECT_TRUE(db.has_value());
  std::string out;
  // Each query is ordered, so equal contents give equal texts whatever order the rows were stored
  // in. The schema is part of the text: a column left behind by a half-applied migration would
  // show.
  for (std::string_view sql : {kSchema, std::string_view("SELECT filename FROM migrations ORDER BY 1"),
                               std::string_view("SELECT Name FROM networks ORDER BY 1")}) {
    auto rows = (*db)->Query(sql);
    EXPECT_TRUE(rows.has_value()) << rows.error().text();
    while (rows && rows->Next()) {
      std::string s;
      EXPECT_TRUE(rows->Scan(s).has_value());
      out += s + "\n";
    }
  }
  return out;
}

// The files beside the database whose names start with "db.sqlite3.before-".
std::vector<std::string> snapshots(const sqliteutil::TestDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.dir())) {
    std::string name = e.path().filename().string();
    if (name.starts_with("db.sqlite3.before-")) out.push_back(name);
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// Checks the whole result of a first start, then starts again on the same file and expects the
// same schema, migrations and password, with no line added to the log.
TEST_F(APITest, FirstStartMakesTheSchemaAndOnePassword) {
  auto a = start();
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::filesystem::exists(path_));
  // Leaves out the indexes SQLite makes by itself for keys, whose names are its own. What remains
  // is what the migrations create, so a new table, index or trigger belongs in this list.
  EXPECT_EQ(
      list(*a, "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY name"),
      (std::vector<std::string>{
          "table config", "table last_seen", "table migrations", "table networks", "trigger networks_tally_delete",
          "trigger networks_tally_insert", "table peers", "trigger peers_last_seen_delete",
          "trigger peers_tally_delete", "trigger peers_tally_insert", "trigger peers_tally_update",
          "table session_keys", "table sessions", "index sessions_last_seen_index", "trigger sessions_tally_delete",
          "trigger sessions_tally_insert", "table signed_out", "index signed_out_issued_index", "table tallies"}));
  EXPECT_EQ(list(*a, "SELECT filename FROM migrations"), kMigrations);
  EXPECT_EQ(one(*a, "SELECT KeyID || ' ' || typeof(Key) || length(Key) FROM session_keys"), "1 blob32");

  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  ASSERT_TRUE(l[0].starts_with("Setting password: ")) << l[0];
  std::string pwd = password();
  EXPECT_EQ(l[0], "Setting password: " + pwd + "\n");
  // The characters are those of base32, each worth 5 bits, so a password of 32 characters can
  // carry 160 bits.
  EXPECT_EQ(pwd.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(pwd.size(), 32u);

  // A bcrypt text is 60 characters long: 7 for the version and cost ($2a$10$), 22 for the salt and
  // 31 for the hash. It is bound as a blob, which typeof makes visible.
  EXPECT_EQ(one(*a, "SELECT typeof(Password) || length(Password) FROM config WHERE ConfigID=1"), "blob60");
  store::Config c = a->GetConfig();
  ASSERT_TRUE(c.Password);
  EXPECT_TRUE(c.Password->starts_with("$2a$10$")) << *c.Password;
  EXPECT_TRUE(base::BcryptCompare(*c.Password, pwd).has_value());
  std::vector<std::string> schema = list(*a, kSchema);
  // Closes the database before the second start, so that one begins from the file alone.
  a.reset();

  // The second start writes nothing and changes nothing.
  auto b = start();
  ASSERT_TRUE(b);
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(list(*b, kSchema), schema);
  EXPECT_EQ(list(*b, "SELECT filename FROM migrations"), kMigrations);
  EXPECT_EQ(b->GetConfig().Password, c.Password);
  // With no migration left to apply there is no upgrade, and so no copy of the database.
  EXPECT_EQ(snapshots(dir_), std::vector<std::string>{});
}

TEST_F(APITest, TheMigrationTreeHoldsTheInitFile) {
  auto root = store::migrations.ReadDir(".");
  ASSERT_TRUE(root.has_value());
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].name, "migrations");
  EXPECT_TRUE((*root)[0].is_dir());
  auto files = store::migrations.ReadDir("migrations");
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 4u);
  EXPECT_EQ((*files)[0].name, "2024-11-30-init.sql");
  EXPECT_EQ((*files)[1].name, "2026-12-20-session-keys.sql");
  EXPECT_EQ((*files)[2].name, "2026-12-28-tallies.sql");
  EXPECT_EQ((*files)[3].name, "2027-01-02-last-seen.sql");
  auto sql = store::migrations.ReadFile("migrations/2024-11-30-init.sql");
  ASSERT_TRUE(sql.has_value());
  // Pins the length of the init script. A database that has recorded the file's name does not run
  // it again, so a changed script would reach new databases and leave existing ones with the old
  // schema; a later change belongs in a migration of its own.
  EXPECT_EQ(sql->size(), 1266u);
}

// Tables exist here, yet no row says that the init script ran, so New runs it and stops at its
// first table. The point is the aftermath: the schema is compared before and after, and nothing
// may differ.
TEST_F(APITest, TablesWithoutTheirMigrationRowAreLeftAlone) {
  auto script = store::migrations.ReadFile("migrations/2024-11-30-init.sql");
  ASSERT_TRUE(script.has_value());
  struct Case {
    const char* name;
    std::string setup;
  };
  const Case kCases[] = {
      {"no migrations table", std::string(*script)},
      {"empty migrations table", std::string(*script) + "CREATE TABLE migrations(filename TEXT NOT NULL PRIMARY KEY);"},
  };
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a file of its own (db0.sqlite3, db1.sqlite3), so the tables of one do not
    // disturb the next.
    path_ = dir_.path("db" + std::to_string(i++) + ".sqlite3");
    auto raw = sqliteutil::DB::Open(path_);
    ASSERT_TRUE(raw.has_value());
    ASSERT_TRUE((*raw)->Exec(c.setup).has_value());
    std::vector<std::string> before;
    {
      // The braces end this query before New opens the same file, so the first connection holds no
      // read open while New tries to migrate.
      auto rows = (*raw)->Query(kSchema);
      ASSERT_TRUE(rows.has_value());
      while (rows->Next()) {
        std::string s;
        ASSERT_TRUE(rows->Scan(s).has_value());
        before.push_back(s);
      }
    }
    auto a = Service::New(path_);
    ASSERT_FALSE(a.has_value());
    // The error names the migration and carries SQLite's own text, which is what an operator sees
    // when the start fails.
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
  // The password is made after the migrations, so a start that fails in them logs none.
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(snapshots(dir_), std::vector<std::string>{});
}

// An upgrade copies the database first: a tree holding the init file and
// test-only later ones stands for the next release.
TEST_F(APITest, AnUpgradeCopiesTheDatabaseFirst) {
  // This release's migrations, to which each case adds one.
  auto thisRelease = [] {
    base::MapTree tree;
    auto entries = store::migrations.ReadDir("migrations");
    EXPECT_TRUE(entries.has_value());
    for (const auto& e : *entries) {
      std::string path = "migrations/" + e.name;
      tree.AddFile(path, std::string(*store::migrations.ReadFile(path)));
    }
    return tree;
  };
  // The first service runs on the same in-memory tree that the cases extend, so the one added file
  // is the whole difference between the two starts.
  base::MapTree first = thisRelease();
  {
    auto a = Service::New(path_, first);
    ASSERT_TRUE(a.has_value()) << a.error().text();
    // A row of user data, so that the later comparisons cover contents as well as the schema.
    store::Network n{0, "net", ip4(10, 1, 2, 0)};
    ASSERT_TRUE((*a)->CreateNetwork(n).has_value());
  }
  EXPECT_EQ(snapshots(dir_), std::vector<std::string>{});  // the first start
  EXPECT_EQ(lines().size(), 1u);
  // Taken once the first service is closed. Both cases compare with it: the failing upgrade has to
  // leave the database like this, and so the copy made for the working one has to look like this
  // too.
  std::string before = dumpOf(path_);

  struct Case {
    const char* name;
    const char* file;
    const char* sql;
    std::string error;  // empty: the upgrade succeeds
  };
  // The order matters, since both cases use the same file. The broken script begins with a valid
  // ALTER TABLE and fails at the second statement, so the test shows that the first is rolled back
  // as well. The working one then starts from an unharmed database.
  const Case kCases[] = {
      {"failing", "2099-01-01-broken.sql", "ALTER TABLE peers ADD COLUMN Extra INTEGER; SELEC",
       "migration 2099-01-01-broken.sql failed: near \"SELEC\": syntax error"},
      {"working", "2099-01-02-notes.sql", "CREATE TABLE notes(x);", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::MapTree next = thisRelease();
    next.AddFile(std::string("migrations/") + c.file, c.sql);
    // The position of the next line to be logged: exactly one is expected per upgrade, telling of
    // the copy, and no second password.
    size_t from = lines().size();
    auto a = Service::New(path_, next);
    std::string copy = "db.sqlite3.before-"s + c.file;
    ASSERT_EQ(lines().size(), from + 1);
    EXPECT_EQ(lines()[from],
              "Copied the database to " + path_ + ".before-" + c.file + " before migration " + c.file + "\n");
    struct stat st{};
    ASSERT_EQ(::stat(dir_.path(copy).c_str(), &st), 0);
    // The mask drops the file type from the mode and leaves the permission bits: the copy holds
    // password and API keys, so its owner alone may read and write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dumpOf(dir_.path(copy)), before);
    if (!c.error.empty()) {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().text(), c.error);
      EXPECT_EQ(dumpOf(path_), before);
    } else {
      ASSERT_TRUE(a.has_value()) << a.error().text();
      EXPECT_EQ(one(**a, "SELECT count(*) FROM notes"), "0");
      EXPECT_EQ(one(**a, "SELECT Name FROM networks"), "net");
    }
  }
  // Both copies are there at the end, so a later upgrade leaves the copy of an earlier, failed one
  // in place.
  EXPECT_EQ(snapshots(dir_), (std::vector<std::string>{"db.sqlite3.before-2099-01-01-broken.sql",
                                                       "db.sqlite3.before-2099-01-02-notes.sql"}));
}

// SQLite creates a missing database file but not a missing directory, so New fails with SQLite's
// message, creates nothing and logs no password.
TEST_F(APITest, AMissingRootDirectoryFailsAtTheFirstConnection) {
  path_ = dir_.path("missing/db.sqlite3");
  auto a = Service::New(path_);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().text(), "unable to open database file");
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
  // Both limits are exceeded only by a longer time, never by an equal one. Last seen 1814400
  // seconds ago a session lives and is refreshed to now; at 1814401 it is replaced. At 604801 it
  // is refreshed; at 604800 it keeps its old time, kNow - 604800.
  const Case kCases[] = {
      {"empty id", "", 0, false, kNow},        {"unknown id", "UNKNOWN", 0, false, kNow},
      {"expired", "S1", 1814401, false, kNow}, {"at the expiry edge", "S2", 1814400, true, kNow},
      {"refreshed", "S3", 604801, true, kNow}, {"at the refresh edge", "S4", 604800, true, kNow - 604800},
      {"fresh", "S5", 10, true, kNow - 10},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The two-character IDs, S1 to S5, are the ones that get a row. The empty ID and UNKNOWN have
    // none, which is what their cases are about.
    if (c.id.size() == 2) {
      ASSERT_TRUE(
          store::InsertSession(a->database(), store::Session{c.id, "CSRF" + c.id, true, 5, kNow - c.lastSeenAgo})
              .has_value());
    }
    auto s = a->GetSession(c.id);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->LastSeenAt, c.wantLastSeen);
    if (c.same) {
      EXPECT_EQ(s->SessionID, c.id);
      EXPECT_EQ(s->CSRF, "CSRF" + c.id);
      EXPECT_TRUE(s->SignedIn);
      // The refresh moves LastSeenAt alone: the creation time of 5 stays as it was inserted.
      EXPECT_EQ(s->CreatedAt, 5);
      auto stored = store::GetSession(a->database(), s->SessionID);
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->LastSeenAt, c.wantLastSeen);
      EXPECT_EQ(stored->CSRF, s->CSRF);
    } else {
      EXPECT_NE(s->SessionID, c.id);
      EXPECT_EQ(s->SessionID.size(), 32u);
      EXPECT_EQ(s->CSRF.size(), 32u);
      EXPECT_NE(s->CSRF, s->SessionID);
      EXPECT_FALSE(s->SignedIn);
      EXPECT_EQ(s->CreatedAt, kNow);
      // A new session has no row, and its ID brings it back.
      EXPECT_EQ(store::GetSession(a->database(), s->SessionID).error(), store::ErrNoRows);
      auto back = a->GetSession(s->SessionID);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->SessionID, s->SessionID);
      EXPECT_EQ(back->CSRF, s->CSRF);
      EXPECT_FALSE(back->SignedIn);
    }
    // Of the cases that do not come back, this leaves S1, the one with a row. Reading an expired
    // session does not delete it.
    if (!c.same && !c.id.empty() && c.id != "UNKNOWN") {
      EXPECT_TRUE(store::GetSession(a->database(), c.id).has_value());  // the expired row stays until the sweep
    }
  }
  // The five rows are S1 to S5. The three fresh sessions handed out on the way left none.
  EXPECT_EQ(one(*a, "SELECT count(*) FROM sessions"), "5");
}

TEST_F(APITest, UnstoredSessionsAreKnownByTheirIDFor21Days) {
  auto a = start();
  ASSERT_TRUE(a);
  auto s = a->GetSession("");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->SessionID.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(s->CSRF.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(s->CSRF.size(), 32u);
  EXPECT_NE(a->GetSession("")->SessionID, s->SessionID);
  EXPECT_EQ(one(*a, "SELECT count(*) FROM sessions"), "0");

  // Every character of the ID counts: a changed one is a stranger's.
  const std::string id = s->SessionID;
  for (size_t i = 0; i < id.size(); ++i) {
    std::string other = id;
    // Swaps in a different character of the same alphabet, so the ID stays well-formed and is
    // refused for its content, not for a stray character.
    other[i] = other[i] == 'A' ? 'B' : 'A';
    EXPECT_NE(a->GetSession(other)->SessionID, other) << i;
  }
  // A shortened ID of 31 characters is refused as well, so the length counts too.
  EXPECT_NE(a->GetSession(id.substr(0, 31))->SessionID, id.substr(0, 31));

  // The key is stored: another start knows the ID and its token.
  a.reset();
  auto b = start();
  ASSERT_TRUE(b);
  // Exactly 21 days after the ID was issued, the last second in which it is recognised; one second
  // more, below, gives a new session.
  now_ = kNow + kSessionExpirySeconds;
  auto later = b->GetSession(id);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->SessionID, id);
  EXPECT_EQ(later->CSRF, s->CSRF);
  // No row exists to read this from, so the time of issue has to come back out of the ID itself.
  EXPECT_EQ(later->CreatedAt, kNow);
  now_ = kNow + kSessionExpirySeconds + 1;
  EXPECT_NE(b->GetSession(id)->SessionID, id);

  // Another database has another key.
  sqliteutil::TestDir other;
  auto c = Service::New(other.path("db.sqlite3"));
  ASSERT_TRUE(c.has_value());
  // Back to the time of issue, so that age cannot be the reason why the other database refuses the
  // ID.
  now_ = kNow;
  EXPECT_NE((*c)->GetSession(id)->SessionID, id);
}

TEST_F(APITest, SignInStoresTheSessionAndSignOutEndsIt) {
  auto a = start();
  ASSERT_TRUE(a);
  std::string pwd = password();
  auto s = a->GetSession("");
  ASSERT_TRUE(s.has_value());
  // Moves the clock so that the time of the sign-in differs from that of the page's session. The
  // row checked below has to carry kNow + 3600 in both its times, which shows a new session and
  // not the old one updated.
  now_ = kNow + 3600;  // an hour on the sign-in page
  auto in = a->SignInSession(*s, pwd);
  ASSERT_TRUE(in.has_value()) << in.error().text();
  // A new ID and token, stored signed in; the ID of the sign-in page stays
  // what it was, a session not signed in, so no one who knew it is signed
  // in.
  EXPECT_NE(in->SessionID, s->SessionID);
  EXPECT_NE(in->CSRF, s->CSRF);
  EXPECT_TRUE(in->SignedIn);
  EXPECT_EQ(one(*a,
                "SELECT CSRF || ' ' || SignedIn || ' ' || CreatedAt || ' ' || LastSeenAt FROM sessions "
                "WHERE SessionID=?",
                {in->SessionID}),
            fmt::format("{} 1 {} {}", in->CSRF, kNow + 3600, kNow + 3600));
  EXPECT_EQ(one(*a, "SELECT count(*) FROM sessions"), "1");
  auto planted = a->GetSession(s->SessionID);
  ASSERT_TRUE(planted.has_value());
  EXPECT_FALSE(planted->SignedIn);
  auto signedIn = a->GetSession(in->SessionID);
  ASSERT_TRUE(signedIn.has_value());
  EXPECT_EQ(signedIn->SessionID, in->SessionID);
  EXPECT_EQ(signedIn->CSRF, in->CSRF);
  EXPECT_TRUE(signedIn->SignedIn);

  ASSERT_TRUE(a->DeleteSession(in->SessionID).has_value());
  EXPECT_EQ(one(*a, "SELECT count(*) FROM sessions"), "0");
  // The deleted row alone would not end the session, because an ID vouches for itself without one.
  // This record is what makes GetSession refuse it, and its time lets the sweep drop it once the
  // ID would have expired anyway.
  EXPECT_EQ(one(*a, "SELECT IssuedAt FROM signed_out WHERE SessionID=?", {in->SessionID}), std::to_string(kNow + 3600));
  auto after = a->GetSession(in->SessionID);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->SessionID, in->SessionID);
  EXPECT_FALSE(after->SignedIn);
  EXPECT_EQ(a->DeleteSession(in->SessionID).error(), store::ErrNoRows);
}

TEST_F(APITest, APasswordChangeSignsOutTheOtherSessions) {
  auto a = start();
  ASSERT_TRUE(a);
  std::string pwd = password();
  std::vector<store::Session> sessions;
  for (int i = 0; i < 3; ++i) {
    auto in = a->SignInSession(*a->GetSession(""), pwd);
    ASSERT_TRUE(in.has_value());
    sessions.push_back(*in);
  }
  store::Config c = a->GetConfig();
  // Cost 4 is the lowest that bcrypt allows and keeps the test quick. The cost is part of the
  // hash, so a comparison needs no setting to match.
  auto hash = base::BcryptHash("a new password", 4);
  ASSERT_TRUE(hash.has_value());
  c.Password = *hash;
  auto renewed = a->ChangePassword(c, sessions[1].SessionID);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().text();
  EXPECT_EQ(a->GetConfig().Password, c.Password);
  // The session that changed it goes on under a new ID; its old one, like
  // the other two, is signed in no more.
  ASSERT_TRUE(renewed->has_value());
  const store::Session& kept = **renewed;
  EXPECT_NE(kept.SessionID, sessions[1].SessionID);
  EXPECT_NE(kept.CSRF, sessions[1].CSRF);
  auto now = a->GetSession(kept.SessionID);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->SessionID, kept.SessionID);
  EXPECT_TRUE(now->SignedIn);
  // The three old IDs end in two ways. Sessions 0 and 2 keep their row, ID and CSRF token and are
  // merely not signed in; session 1 was renewed, so its old ID is refused and GetSession answers
  // with a fresh one.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto s = a->GetSession(sessions[i].SessionID);
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->SignedIn);
    if (i == 1) continue;  // signed out as at a sign-out
    EXPECT_EQ(s->SessionID, sessions[i].SessionID) << "stored still";
    EXPECT_EQ(s->CSRF, sessions[i].CSRF);
  }
  EXPECT_NE(a->GetSession(sessions[1].SessionID)->SessionID, sessions[1].SessionID);
  // Two rows of the other sessions and one of the renewed session; the old row of session 1 was
  // deleted.
  EXPECT_EQ(one(*a, "SELECT count(*) FROM sessions"), "3");
  // A change without a session to keep (hubctl reset-password) renews none.
  auto none = a->ChangePassword(c, "");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // With no session to keep, the one that survived the first change is signed out too.
  EXPECT_FALSE(a->GetSession(kept.SessionID)->SignedIn);
}

TEST_F(APITest, ExpiredRowsAreSweptInBatches) {
  auto a = start();
  ASSERT_TRUE(a);
  // More expired rows than a batch holds, around rows at the edge.
  const int64_t expired = 2 * kSweepBatch + 7;
  ASSERT_TRUE(
      sqliteutil::WithTx(a->database(), [&](sqliteutil::TX& tx) -> base::Result<void> {
        for (int64_t i = 0; i < expired; ++i) {
          // Rows signed in and not signed in alternate, since the sweep goes by time alone. The
          // newest is one second past the limit and the others are older by a second each.
          auto ok = store::InsertSession(
              tx, store::Session{fmt::format("OLD{}", i), "C", i % 2 == 0, 1, kNow - kSessionExpirySeconds - 1 - i});
          if (!ok) return ok;
        }
        // EDGE and RECENT are exactly 21 days old and have to stay; GONE is one second older and
        // has to go.
        if (auto ok = store::InsertSession(tx, store::Session{"EDGE", "C", true, 1, kNow - kSessionExpirySeconds});
            !ok) {
          return ok;
        }
        if (auto ok = store::InsertSignedOut(tx, "GONE", kNow - kSessionExpirySeconds - 1); !ok) return ok;
        return store::InsertSignedOut(tx, "RECENT", kNow - kSessionExpirySeconds);
      }).has_value());
  auto fresh = a->SignInSession(*a->GetSession(""), password());
  ASSERT_TRUE(fresh.has_value());

  auto swept = a->DeleteExpiredSessions();
  ASSERT_TRUE(swept.has_value()) << swept.error().text();
  // The 1007 sessions and the one signed-out ID, GONE: the result counts the rows of both tables,
  // 1008 here.
  EXPECT_EQ(*swept, expired + 1);
  EXPECT_EQ(list(*a, "SELECT SessionID FROM sessions ORDER BY LastSeenAt"),
            (std::vector<std::string>{"EDGE", fresh->SessionID}));
  EXPECT_EQ(list(*a, "SELECT SessionID FROM signed_out"), std::vector<std::string>{"RECENT"});
  EXPECT_EQ(*a->DeleteExpiredSessions(), 0);
}

TEST_F(APITest, HousekeepingSweepsWithoutARestart) {
  auto a = start();
  ASSERT_TRUE(a);
  auto s = a->GetSession("");
  ASSERT_TRUE(a->SignInSession(*s, password()).has_value());
  a->StartHousekeeping(std::chrono::milliseconds(20));
  // Time jumps while the thread is running, so the session expires under it and the sweep has to
  // notice without a new start.
  now_ = kNow + kSessionExpirySeconds + 1;
  bool gone = false;
  // Polls instead of sleeping for a fixed time: 500 tries of 10 ms give a slow machine 5 seconds,
  // and a fast one is done after a few rounds.
  for (int i = 0; i < 500 && !gone; ++i) {  // a few seconds at most
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gone = one(*a, "SELECT count(*) FROM sessions") == "0";
  }
  EXPECT_TRUE(gone);
  a.reset();  // stops the thread
}

TEST_F(APITest, TidyLogEmptiesALogThatReadersKeptFromResetting) {
  auto a = start();
  ASSERT_TRUE(a);
  const std::string wal = path_ + "-wal";
  {
    // A reader that stays in the log while 12 MB are written after it.
    auto reader = a->database().Begin();
    ASSERT_TRUE(reader.has_value());
    int64_t rows = 0;
    ASSERT_TRUE((*reader)->QueryRow("SELECT count(*) FROM sessions").Scan(rows).has_value());
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(
          a->database()
              .Exec("INSERT INTO sessions VALUES(?, ?, 0, 0, 0)", {fmt::format("BIG{}", i), std::string(1 << 20, 'x')})
              .has_value());
    }
    // 12 values of 1 MiB make at least 12582912 bytes of log. It has to be larger than
    // sqliteutil::kJournalSizeLimit, or TidyLog would leave it as it is.
    EXPECT_GT(std::filesystem::file_size(wal), uintmax_t{12} << 20);
  }
  // The reader ended with the block above, so the checkpoint can copy the whole log into the
  // database and truncate the file to nothing. The 12 rows are counted afterwards to show that
  // none was lost.
  a->TidyLog();
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  EXPECT_EQ(one(*a, "SELECT count(*) FROM sessions"), "12");
}

TEST_F(APITest, SignInChecksTheAdminPassword) {
  auto a = start();
  ASSERT_TRUE(a);
  std::string pwd = password();
  auto s = a->GetSession("");
  ASSERT_TRUE(s.has_value());

  // Wrong in ways a bcrypt check can miss: an empty text, one character too many or too few, 73
  // bytes where bcrypt uses at most 72, and the right password followed by a NUL byte, which code
  // working on C strings would cut off and accept.
  for (const std::string& wrong : {""s, pwd + "x", pwd.substr(0, 31), std::string(73, 'x'), pwd + "\0"s}) {
    SCOPED_TRACE(wrong.size());
    auto r = a->SignInSession(*s, wrong);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrNotAuthorized);
    EXPECT_EQ(r.error().text(), "not authorized");
  }
  EXPECT_EQ(one(*a, "SELECT count(*) FROM sessions"), "0");  // nothing stored for a failed sign-in

  auto in = a->SignInSession(*s, pwd);
  ASSERT_TRUE(in.has_value());
  // The caller's record stays as it was; the signed-in session is the one returned.
  EXPECT_FALSE(s->SignedIn);
  auto again = a->GetSession(in->SessionID);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->SignedIn);
  EXPECT_EQ(again->CSRF, in->CSRF);

  // A changed password takes over at the next sign-in.
  store::Config c = a->GetConfig();
  auto hash = base::BcryptHash("new password", base::kBcryptDefaultCost);
  ASSERT_TRUE(hash.has_value());
  c.Password = *hash;
  // UpdateConfig stores the hash without touching sessions, unlike ChangePassword. The next
  // sign-in reads the stored hash, so the old password fails at once.
  ASSERT_TRUE(a->UpdateConfig(c).has_value());
  EXPECT_EQ(a->SignInSession(*s, pwd).error(), ErrNotAuthorized);
  EXPECT_TRUE(a->SignInSession(*s, "new password").has_value());
}

TEST_F(APITest, ConfigGetPanicsWithoutItsRow) {
  auto a = start();
  ASSERT_TRUE(a);
  // The state cannot arise through the service, so the row is deleted behind its back.
  ASSERT_TRUE(a->database().Exec("DELETE FROM config").has_value());
  try {
    a->GetConfig();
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
    // The length of the name serves as the third octet: 3 for " b ", 2 for "ab", 1 for "a" and 4
    // for "0net", so the four networks have different addresses.
    store::Network n{0, name, ip4(10, 0, static_cast<int>(std::strlen(name)), 0)};
    ASSERT_TRUE(a->CreateNetwork(n).has_value()) << name;
    EXPECT_GT(n.NetworkID, last);
    last = n.NetworkID;
  }
  auto all = a->ListNetworks();
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> names;
  for (const auto& n : *all) names.push_back(n.Name);
  // Sorted by bytes, so the digit of 0net comes before the letters, and " b " is stored without
  // its spaces.
  EXPECT_EQ(names, (std::vector<std::string>{"0net", "a", "ab", "b"}));

  // The last octet is 9 where the networks above have 0, and the address is refused. The ID and
  // the trimmed name are set all the same, because they are made before the check.
  store::Network bad{0, " x ", ip4(10, 9, 9, 9)};
  auto r = a->CreateNetwork(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrInvalidIP);
  EXPECT_GT(bad.NetworkID, last);
  EXPECT_EQ(bad.Name, "x");

  store::Network gone = (*all)[0];
  ASSERT_TRUE(a->DeleteNetworkIfEmpty(gone).has_value());
  EXPECT_EQ(a->GetNetwork(gone.NetworkID).error(), store::ErrNoRows);
  // Deleting a network that is gone is an error, not a silent success.
  EXPECT_EQ(a->DeleteNetworkIfEmpty(gone).error(), store::ErrNoRows);
}

// Starts the service and stores one network with one peer at address 7, which most of the tests
// below change. peer_ keeps the record as it was created, for comparison with what the store holds
// later.
class PeerTest : public APITest {
 protected:
  void SetUp() override {
    // Comes first, because the service below needs the log capture and the clock in place.
    APITest::SetUp();
    api_ = start();
    ASSERT_TRUE(api_);
    net_ = store::Network{0, "net", ip4(10, 1, 2, 0)};
    ASSERT_TRUE(api_->CreateNetwork(net_).has_value());
    peer_.NetworkID = net_.NetworkID;
    peer_.PeerIP = 7;
    peer_.Name = "web";
    peer_.PublicIP = ip4(1, 2, 3, 4);
    // Fills in the version and the API key, so from here on peer_ equals the stored row.
    ASSERT_TRUE(api_->CreateNewPeer(peer_).has_value());
  }
  // A peer to create: no public address, the default port.
  static store::Peer newPeer(int64_t networkID, uint8_t ip, std::string name) {
    store::Peer p;
    p.NetworkID = networkID;
    p.PeerIP = ip;
    p.Name = std::move(name);
    p.PublicIP = "";
    return p;
  }
  // Reads the fixture's peer again from the store. When it is gone the test fails here, and an
  // empty record lets the caller carry on without a crash.
  store::Peer stored() {
    auto p = api_->GetPeer(net_.NetworkID, 7);
    EXPECT_TRUE(p.has_value()) << p.error().text();
    return p.value_or(store::Peer{});
  }
  std::unique_ptr<Service> api_;
  store::Network net_;
  store::Peer peer_;
};

TEST_F(PeerTest, CreateNewMakesKeyVersionAndEmptyKeys) {
  store::Peer p = stored();
  EXPECT_EQ(p.APIKey.size(), 32u);
  EXPECT_EQ(p.APIKey, peer_.APIKey);
  EXPECT_EQ(p.Port, 456);
  EXPECT_EQ(p.Version, peer_.Version);
  // Network IDs and versions come from one rising sequence, so the peer, made later, has the
  // larger number.
  EXPECT_GT(p.Version, net_.NetworkID);
  EXPECT_EQ(p.PubKey, ""s);
  EXPECT_EQ(p.PubSignKey, ""s);
  // Keys not yet registered are blobs of length 0 and not NULL. The columns refuse NULL, which
  // InitFailuresLeaveTheRowAsItWas relies on.
  EXPECT_EQ(
      one(*api_, "SELECT typeof(PubKey) || length(PubKey) || typeof(PubSignKey) || length(PubSignKey) FROM peers"),
      "blob0blob0");
  auto byKey = api_->GetPeerByAPIKey(p.APIKey);
  ASSERT_TRUE(byKey.has_value());
  EXPECT_EQ(byKey->PeerIP, 7);

  // A second peer gets a key of its own.
  store::Peer q = newPeer(net_.NetworkID, 8, "db");
  ASSERT_TRUE(api_->CreateNewPeer(q).has_value());
  EXPECT_NE(q.APIKey, p.APIKey);
  EXPECT_GT(q.Version, p.Version);
  auto list = api_->ListPeers(net_.NetworkID);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Name, "db");
}

// The console's create and delete check the other record in the same write
// transaction, so neither leaves a peer without its network.
TEST_F(PeerTest, NetworksWithPeersStayAndPeersNeedTheirNetwork) {
  auto del = api_->DeleteNetworkIfEmpty(net_);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error(), ErrNetworkHasPeers);
  EXPECT_EQ(del.error().text(), "You must first delete all peers.");
  EXPECT_TRUE(api_->GetNetwork(net_.NetworkID).has_value());

  store::Peer orphan;
  // One more than the largest network ID stored, so no network has it.
  orphan.NetworkID = net_.NetworkID + 1;
  orphan.PeerIP = 9;
  orphan.Name = "orphan";
  orphan.PublicIP = "";
  auto created = api_->CreatePeerInNetwork(orphan);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), store::ErrNoRows);
  // The refused peer left no row: the one counted is the fixture's.
  EXPECT_EQ(one(*api_, "SELECT count(*) FROM peers"), "1");

  store::Peer second = orphan;
  second.NetworkID = net_.NetworkID;
  ASSERT_TRUE(api_->CreatePeerInNetwork(second).has_value());
  EXPECT_EQ(second.APIKey.size(), 32u);
  EXPECT_EQ(second.PubKey, ""s);

  ASSERT_TRUE(api_->DeletePeer(net_.NetworkID, 7).has_value());
  ASSERT_TRUE(api_->DeletePeer(net_.NetworkID, 9).has_value());
  ASSERT_TRUE(api_->DeleteNetworkIfEmpty(net_).has_value());
  EXPECT_EQ(api_->GetNetwork(net_.NetworkID).error(), store::ErrNoRows);
  EXPECT_EQ(api_->DeleteNetworkIfEmpty(net_).error(), store::ErrNoRows);
}

// A network goes with all its peers in one transaction, and only with the
// peers the caller counted: any peer made, changed or deleted since then
// refuses the whole delete.
TEST_F(PeerTest, DeleteWithPeersTakesExactlyThePeersShown) {
  store::Peer second = newPeer(net_.NetworkID, 9, "db");
  ASSERT_TRUE(api_->CreateNewPeer(second).has_value());
  store::Network other{0, "other", ip4(10, 1, 3, 0)};
  ASSERT_TRUE(api_->CreateNetwork(other).has_value());
  store::Peer bystander = newPeer(other.NetworkID, 7, "bystander");
  ASSERT_TRUE(api_->CreateNewPeer(bystander).has_value());
  // The largest version among the network's peers, as the page that asks for confirmation would
  // have read it.
  auto largest = [&] {
    int64_t v = 0;
    auto peers = api_->ListPeers(net_.NetworkID);
    for (const auto& p : peers.value()) v = std::max(v, p.Version);
    return v;
  };

  struct Case {
    std::string name;
    std::function<void()> meanwhile;  // what happens after the page was shown
  };
  // The cases run in order and build on each other: the first makes peer 10 and the last deletes
  // it. An edit or a new key leaves the count alone and raises the largest version. The last case
  // is caught by the count, 3 becoming 2, since the largest version then belongs to peer 9 and
  // does not move.
  const std::vector<Case> changes = {
      {"a peer made",
       [&] {
         store::Peer late = newPeer(net_.NetworkID, 10, "late");
         ASSERT_TRUE(api_->CreateNewPeer(late).has_value());
       }},
      {"a peer edited",
       [&] {
         store::Peer p = stored();
         p.Port = 999;
         ASSERT_TRUE(api_->UpdatePeer(p).has_value());
       }},
      {"a new key", [&] { ASSERT_TRUE(api_->RotatePeerKey(net_.NetworkID, 9).has_value()); }},
      {"a peer deleted", [&] { ASSERT_TRUE(api_->DeletePeer(net_.NetworkID, 10).has_value()); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    // Both numbers are read before the change, so the delete that follows is asked for with
    // outdated ones.
    const size_t count = api_->ListPeers(net_.NetworkID).value().size();
    const int64_t version = largest();
    c.meanwhile();
    auto refused = api_->DeleteNetworkWithPeers(net_, count, version);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ErrNetworkChanged);
    EXPECT_TRUE(api_->GetNetwork(net_.NetworkID).has_value());
    EXPECT_FALSE(api_->ListPeers(net_.NetworkID).value().empty());
  }

  // The view held the network's state and its peers' keys: they go with it,
  // and the watchers hear of the network.
  const std::string key = stored().APIKey;
  ASSERT_TRUE(api_->GetNetworkState(net_.NetworkID).has_value());
  ASSERT_TRUE(api_->GetPeerByAPIKey(key).has_value());
  ASSERT_TRUE(api_->GetPeerByAPIKey(key).has_value());
  std::vector<int64_t> told;
  api_->OnNetworkChange([&](int64_t id) { told.push_back(id); });
  api_->NotePeerSeen(net_.NetworkID, 7);

  // Peers 7 and 9 are left after the cases, and the version is read now, so both numbers match and
  // the delete goes through.
  auto deleted = api_->DeleteNetworkWithPeers(net_, 2, largest());
  ASSERT_TRUE(deleted) << deleted.error().text();
  ASSERT_EQ(deleted->size(), 2u);
  EXPECT_EQ((*deleted)[0].PeerIP, 7);
  EXPECT_EQ((*deleted)[0].Name, "web");
  EXPECT_EQ((*deleted)[1].PeerIP, 9);
  // One write tells the watchers once, however many peers it deleted.
  EXPECT_EQ(told, std::vector<int64_t>{net_.NetworkID});
  EXPECT_EQ(api_->GetNetwork(net_.NetworkID).error(), store::ErrNoRows);
  EXPECT_EQ(one(*api_, "SELECT count(*) FROM peers WHERE NetworkID = ?", {net_.NetworkID}), "0");
  EXPECT_EQ(api_->GetPeerByAPIKey(key).error(), store::ErrNoRows);
  // The state of a network without peers, written by the same writer. The answer has to equal it
  // byte for byte; the held state would still have peers in it if the view had kept it.
  std::string empty;
  wire::StateWriter w(empty);
  w.Finish();
  EXPECT_EQ((*api_->GetNetworkState(net_.NetworkID))->body, empty);
  EXPECT_EQ(api_->GetPeerLastSeen(net_.NetworkID, 7), std::nullopt);
  // The triggers keep the tallies as rows go: what is left is one peer, the bystander, and one
  // network.
  EXPECT_EQ(one(*api_, "SELECT Peers || ' ' || Networks FROM tallies"), "1 1");
  // The other network is as it was.
  EXPECT_EQ(api_->GetPeer(other.NetworkID, 7).value().Name, "bystander");
  // A network gone is no network to delete.
  EXPECT_EQ(api_->DeleteNetworkWithPeers(net_, 0, 0).error(), store::ErrNoRows);
}

// Last-seen times go to the store in one write of those noted since the
// last, survive a new start, and go with their peer however it is deleted.
TEST_F(PeerTest, LastSeenTimesAreStoredAndReadAtTheStart) {
  store::Peer second = newPeer(net_.NetworkID, 9, "db");
  ASSERT_TRUE(api_->CreateNewPeer(second).has_value());
  auto stored = [&] {
    return list(*api_, "SELECT NetworkID || ' ' || PeerIP || ' ' || SeenAt FROM last_seen ORDER BY PeerIP");
  };
  auto row = [&](int ip, int64_t at) { return fmt::format("{} {} {}", net_.NetworkID, ip, at); };
  // The write changes no state: the view keeps what it holds.
  ASSERT_TRUE(api_->GetNetworkState(net_.NetworkID).has_value());
  // Read after the view was filled, so that the next state answered from memory adds exactly 1.
  const uint64_t fromView = api_->GetStateCounters().fromView.load();

  EXPECT_EQ(api_->WriteLastSeen().value(), 0u);
  api_->NotePeerSeen(net_.NetworkID, 7);
  api_->NotePeerSeen(net_.NetworkID, 9);
  EXPECT_EQ(api_->WriteLastSeen().value(), 2u);
  EXPECT_EQ(stored(), (std::vector<std::string>{row(7, kNow), row(9, kNow)}));
  EXPECT_EQ(api_->WriteLastSeen().value(), 0u);  // nothing new
  // Only peer 9 is noted at the new time, so one row is written and that of peer 7 keeps kNow.
  now_ = kNow + 61;
  api_->NotePeerSeen(net_.NetworkID, 9);
  EXPECT_EQ(api_->WriteLastSeen().value(), 1u);
  EXPECT_EQ(stored(), (std::vector<std::string>{row(7, kNow), row(9, kNow + 61)}));
  ASSERT_TRUE(api_->GetNetworkState(net_.NetworkID).has_value());
  // The writes above went past the view without dropping the network, or this answer would have
  // come from the store.
  EXPECT_EQ(api_->GetStateCounters().fromView.load(), fromView + 1);

  // A new start reads them: the console's status and the metrics' ages.
  api_.reset();
  api_ = start();
  ASSERT_TRUE(api_);
  EXPECT_EQ(api_->GetPeerLastSeen(net_.NetworkID, 7), kNow);
  EXPECT_EQ(api_->GetPeerLastSeen(net_.NetworkID, 9), kNow + 61);
  auto oldest = api_->GetOldestSeenByNetwork();
  ASSERT_EQ(oldest->size(), 1u);
  EXPECT_EQ((*oldest)[0].name, "net");
  // The time of the peer seen longest ago: kNow of peer 7, not kNow + 61 of peer 9.
  EXPECT_EQ((*oldest)[0].oldest, kNow);
  EXPECT_EQ(api_->WriteLastSeen().value(), 0u);  // what was read is stored already

  // A time noted for a peer deleted before the write is written for no
  // one, not for a peer made at its place since.
  api_->NotePeerSeen(net_.NetworkID, 9);
  ASSERT_TRUE(api_->DeletePeer(net_.NetworkID, 9).has_value());
  store::Peer again = newPeer(net_.NetworkID, 9, "again");
  ASSERT_TRUE(api_->CreateNewPeer(again).has_value());
  EXPECT_EQ(api_->WriteLastSeen().value(), 0u);
  EXPECT_EQ(stored(), (std::vector<std::string>{row(7, kNow)}));
  EXPECT_EQ(api_->GetPeerLastSeen(net_.NetworkID, 9), std::nullopt);

  // Deleted by another connection (a sqlite3 shell): the row goes too.
  auto other = sqliteutil::DB::Open(path_);
  ASSERT_TRUE(other);
  // This delete does not pass through the service, so it is the trigger peers_last_seen_delete in
  // the database that removes the row.
  ASSERT_TRUE((*other)->Exec("DELETE FROM peers WHERE PeerIP = 7"));
  EXPECT_EQ(stored(), std::vector<std::string>{});
  // A time stored for a peer that is not there is not written.
  api_->NotePeerSeen(net_.NetworkID, 7);
  EXPECT_EQ(api_->WriteLastSeen().value(), 1u);
  EXPECT_EQ(stored(), std::vector<std::string>{});
}

// Housekeeping writes the times every period, and its stop writes those
// noted since its last round.
TEST_F(PeerTest, HousekeepingWritesLastSeenAndItsStopTheRest) {
  // The sweep is set far away and the writing of times to 20 ms, so the row found below comes from
  // the periodic write.
  api_->StartHousekeeping(std::chrono::minutes(10), std::chrono::milliseconds(20));
  api_->NotePeerSeen(net_.NetworkID, 7);
  const std::string want = fmt::format("{} 7 {}", net_.NetworkID, kNow);
  // Waits up to 10 seconds (1000 tries of 10 ms) and stops as soon as the row is there.
  for (int i = 0; i < 1000 && one(*api_, "SELECT NetworkID || ' 7 ' || SeenAt FROM last_seen") != want; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(one(*api_, "SELECT NetworkID || ' 7 ' || SeenAt FROM last_seen"), want);
  api_.reset();

  auto b = start();
  ASSERT_TRUE(b);
  // With an hour between writes no round falls within the test, so the row can only come from the
  // stop.
  b->StartHousekeeping(std::chrono::minutes(10), std::chrono::hours(1));
  // Differs from the kNow already stored by the first half, so an old row cannot pass for the new
  // one.
  now_ = kNow + 5;
  b->NotePeerSeen(net_.NetworkID, 7);
  b->StopHousekeeping();
  EXPECT_EQ(one(*b, "SELECT SeenAt FROM last_seen"), std::to_string(kNow + 5));
}

TEST_F(PeerTest, InitStoresTheKeysAndUpdateKeepsThem) {
  store::Peer asRead = stored();
  ASSERT_TRUE(api_->InitPeer(asRead, wire::PeerInitArgs{"enc"s, "sign"s}).has_value());
  store::Peer p = stored();
  EXPECT_EQ(p.PubKey, "enc"s);
  EXPECT_EQ(p.PubSignKey, "sign"s);
  EXPECT_GT(p.Version, peer_.Version);
  // The caller's record is replaced by the stored row, its new version included.
  EXPECT_EQ(asRead.Version, p.Version);

  store::Peer edit = p;
  // Takes away what an edit form does not carry. UpdatePeer has to keep the stored keys instead of
  // writing these blanks.
  edit.PubKey.reset();
  edit.PubSignKey.reset();
  edit.APIKey = "";
  edit.Name = "web2";
  ASSERT_TRUE(api_->UpdatePeer(edit).has_value());
  store::Peer after = stored();
  EXPECT_EQ(after.Name, "web2");
  EXPECT_EQ(after.PubKey, "enc"s);
  EXPECT_EQ(after.PubSignKey, "sign"s);
  EXPECT_EQ(after.APIKey, p.APIKey);
  EXPECT_GT(after.Version, p.Version);
  EXPECT_EQ(after.Version, edit.Version);
}

TEST_F(PeerTest, InitKeepsAnEditMadeAfterTheRead) {
  store::Peer asRead = stored();  // what the API-key gate loaded
  store::Peer edit = stored();    // the console's edit lands in between
  edit.Name = "edited";
  edit.Port = 9999;
  edit.Relay = true;
  ASSERT_TRUE(api_->UpdatePeer(edit).has_value());

  // asRead is older than the edit. Writing it back whole would undo the edit, so InitPeer reads
  // the row again inside its transaction and sets the two keys on that.
  ASSERT_TRUE(api_->InitPeer(asRead, wire::PeerInitArgs{"enc"s, "sign"s}).has_value());
  store::Peer p = stored();
  EXPECT_EQ(p.Name, "edited");
  EXPECT_EQ(p.Port, 9999);
  EXPECT_TRUE(p.Relay);
  EXPECT_EQ(p.PubKey, "enc"s);
  EXPECT_GT(p.Version, edit.Version);
  EXPECT_EQ(asRead.Name, "edited");  // the caller sees what was stored
}

TEST_F(PeerTest, InitFailuresLeaveTheRowAsItWas) {
  store::Peer before = stored();
  struct Case {
    const char* name;
    wire::PeerInitArgs args;
    std::string error;
  };
  // An absent key is bound as NULL and refused by the table's NOT NULL, a different thing from an
  // empty key. The failure undoes the transaction, so the other key of the pair is not stored
  // either.
  const Case kCases[] = {
      {"absent encryption key", {std::nullopt, "sign"s}, "NOT NULL constraint failed: peers.PubKey"},
      {"absent signing key", {"enc"s, std::nullopt}, "NOT NULL constraint failed: peers.PubSignKey"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    store::Peer p = before;
    auto r = api_->InitPeer(p, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    // The record is assigned after success alone, so a caller can go on using it after a failure.
    EXPECT_EQ(p.Version, before.Version);  // the caller's record too
    EXPECT_EQ(stored().Version, before.Version);
    EXPECT_EQ(stored().PubKey, ""s);
  }

  // Deleted meanwhile, or deleted and replaced by another peer in its place.
  ASSERT_TRUE(api_->DeletePeer(net_.NetworkID, 7).has_value());
  store::Peer p = before;
  EXPECT_EQ(api_->InitPeer(p, wire::PeerInitArgs{"enc"s, "sign"s}).error(), store::ErrNoRows);
  store::Peer other;
  other.NetworkID = net_.NetworkID;
  other.PeerIP = 7;
  other.Name = "other";
  other.PublicIP = "";
  ASSERT_TRUE(api_->CreateNewPeer(other).has_value());
  // The address is taken again, but by a peer with another API key. InitPeer accepts a record with
  // an old version or name, as the test above shows, so the API key is what tells that the row is
  // no longer the same peer.
  p = before;
  EXPECT_EQ(api_->InitPeer(p, wire::PeerInitArgs{"enc"s, "sign"s}).error(), store::ErrNoRows);
  store::Peer now = stored();
  EXPECT_EQ(now.Name, "other");
  EXPECT_EQ(now.PubKey, ""s);
  EXPECT_EQ(api_->DeletePeer(net_.NetworkID, 99).error(), store::ErrNoRows);
}

TEST_F(PeerTest, RotateKeyGivesANewKeyAndKeepsTheRest) {
  store::Peer asRead = stored();
  // Registers first, so that the test can show that the new API key leaves the registered keys in
  // place.
  ASSERT_TRUE(api_->InitPeer(asRead, wire::PeerInitArgs{"enc"s, "sign"s}).has_value());
  store::Peer before = stored();

  auto rotated = api_->RotatePeerKey(net_.NetworkID, 7);
  ASSERT_TRUE(rotated.has_value()) << rotated.error().text();
  store::Peer after = stored();
  EXPECT_EQ(rotated->APIKey, after.APIKey);
  EXPECT_EQ(after.APIKey.size(), 32u);
  EXPECT_NE(after.APIKey, before.APIKey);
  EXPECT_GT(after.Version, before.Version);
  EXPECT_EQ(rotated->Version, after.Version);
  EXPECT_EQ(after.Name, before.Name);
  EXPECT_EQ(after.PublicIP, before.PublicIP);
  EXPECT_EQ(after.Port, before.Port);
  EXPECT_EQ(after.Relay, before.Relay);
  EXPECT_EQ(after.PubKey, "enc"s);
  EXPECT_EQ(after.PubSignKey, "sign"s);

  // The old key finds nobody, the new one the peer; a registration made
  // with the row read under the old key is refused.
  EXPECT_EQ(api_->GetPeerByAPIKey(before.APIKey).error(), store::ErrNoRows);
  auto byNew = api_->GetPeerByAPIKey(after.APIKey);
  ASSERT_TRUE(byNew.has_value());
  EXPECT_EQ(byNew->PeerIP, 7);
  // The row still exists at this address, and the registration is refused because the record
  // carries the old API key.
  store::Peer stale = before;
  EXPECT_EQ(api_->InitPeer(stale, wire::PeerInitArgs{"x"s, "y"s}).error(), store::ErrNoRows);

  auto again = api_->RotatePeerKey(net_.NetworkID, 7);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->APIKey, after.APIKey);

  ASSERT_TRUE(api_->DeletePeer(net_.NetworkID, 7).has_value());
  EXPECT_EQ(api_->RotatePeerKey(net_.NetworkID, 7).error(), store::ErrNoRows);
  EXPECT_EQ(api_->RotatePeerKey(net_.NetworkID + 1, 8).error(), store::ErrNoRows);
}

TEST_F(PeerTest, ResetPasswordSignsEverySessionOut) {
  auto s = api_->SignInSession(*api_->GetSession(""), password());
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(api_->GetSession(s->SessionID)->SignedIn);

  auto pwd = api_->ResetPassword();
  ASSERT_TRUE(pwd.has_value()) << pwd.error().text();
  EXPECT_EQ(pwd->size(), 32u);
  // password() still reads the first start's log line, and the check after it shows that the log
  // has gained none.
  EXPECT_NE(*pwd, password());
  EXPECT_EQ(lines().size(), 1u);  // the new password is not logged
  auto after = api_->GetSession(s->SessionID);
  ASSERT_TRUE(after.has_value());
  // The row is kept and merely marked as not signed in, so the browser goes on with the same ID
  // and can sign in again with the new password.
  EXPECT_EQ(after->SessionID, s->SessionID);
  EXPECT_FALSE(after->SignedIn);
  EXPECT_EQ(api_->SignInSession(*after, password()).error(), ErrNotAuthorized);
  EXPECT_TRUE(api_->SignInSession(*after, *pwd).has_value());
}

// What one store gives, another takes as it is; a store in use takes nothing.
TEST_F(PeerTest, ContentsMoveToAnEmptyStoreOnly) {
  store::Network other{0, "other", ip4(10, 9, 9, 0)};
  ASSERT_TRUE(api_->CreateNetwork(other).has_value());
  store::Peer p = newPeer(other.NetworkID, 1, "db");
  ASSERT_TRUE(api_->CreateNewPeer(p).has_value());
  // One peer moves with registered keys and the other with empty ones, so both kinds are compared.
  store::Peer registered = stored();
  ASSERT_TRUE(api_->InitPeer(registered, wire::PeerInitArgs{"enc"s, "sign"s}).has_value());

  auto c = api_->GetContents();
  ASSERT_TRUE(c.has_value()) << c.error().text();
  ASSERT_EQ(c->networks.size(), 2u);
  ASSERT_EQ(c->peers.size(), 2u);
  // Ordered by network first: web at address 7 belongs to the older network and comes before db at
  // address 1 of the newer one.
  EXPECT_EQ(c->peers[0].Name, "web");
  EXPECT_EQ(c->peers[1].Name, "db");

  sqliteutil::TestDir second;
  auto b = Service::New(second.path("db.sqlite3"));
  ASSERT_TRUE(b.has_value());
  // InsertContents may change the records it is given while it cleans them, so a copy goes in and
  // c stays as the reference.
  service::Contents copy = *c;
  ASSERT_TRUE((*b)->InsertContents(copy).has_value());
  auto moved = (*b)->GetContents();
  ASSERT_TRUE(moved.has_value());
  // Compares the records field by field, versions and API keys among them, since peers have to go
  // on with the same keys after a move.
  auto same = [](const service::Contents& x, const service::Contents& y) {
    if (x.networks.size() != y.networks.size() || x.peers.size() != y.peers.size()) return false;
    for (size_t i = 0; i < x.networks.size(); i++) {
      const auto &a = x.networks[i], &b = y.networks[i];
      if (a.NetworkID != b.NetworkID || a.Name != b.Name || a.Network != b.Network) return false;
    }
    for (size_t i = 0; i < x.peers.size(); i++) {
      const auto &a = x.peers[i], &b = y.peers[i];
      if (a.NetworkID != b.NetworkID || a.PeerIP != b.PeerIP || a.Version != b.Version || a.APIKey != b.APIKey ||
          a.Name != b.Name || a.PublicIP != b.PublicIP || a.Port != b.Port || a.Relay != b.Relay ||
          a.PubKey != b.PubKey || a.PubSignKey != b.PubSignKey) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(same(*moved, *c));
  EXPECT_EQ((*b)->GetPeerByAPIKey(registered.APIKey)->PubKey, "enc"s);

  // A second import, or one into the first store, changes nothing.
  copy = *c;
  EXPECT_EQ((*b)->InsertContents(copy).error(), ErrNotEmpty);
  copy = *c;
  EXPECT_EQ(api_->InsertContents(copy).error(), ErrNotEmpty);
  // A bad record fails the whole import.
  sqliteutil::TestDir third;
  auto t = Service::New(third.path("db.sqlite3"));
  ASSERT_TRUE(t.has_value());
  copy = *c;
  // The bad record is the last one. Both networks and the first peer are inserted before it fails,
  // so the empty store below shows that they were rolled back.
  copy.peers[1].Name = "Not Valid";
  EXPECT_EQ((*t)->InsertContents(copy).error(), store::ErrInvalidPeerName);
  EXPECT_TRUE((*t)->GetContents()->networks.empty());
}

TEST_F(PeerTest, ConcurrentWritesAreOrderedByVersion) {
  // 8 threads with 25 writes each make 200 writes to the same row.
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int64_t> maxVersion = 0;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        store::Peer p = stored();
        base::Result<void> r;
        // Edits and registrations alternate, and neighbouring threads are out of step: thread 0
        // begins with an edit and thread 1 with a registration, so the two kinds meet.
        if ((t + i) % 2 == 0) {
          p.Name = "w" + std::to_string(t);
          r = api_->UpdatePeer(p);
        } else {
          r = api_->InitPeer(p, wire::PeerInitArgs{"enc"s + std::to_string(t), "sign"s});
        }
        if (!r) {
          failures++;
          continue;
        }
        // Raises the shared maximum to this write's version. A failed exchange puts the current
        // value into v, so the loop ends when the exchange succeeds or another thread has stored a
        // larger one.
        int64_t v = maxVersion.load();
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
        if (!api_->GetSession("")) sessionFailures++;
      }
    });
  }
  // The writers finish first, so the session threads keep running beside them until the last
  // write; the flag is what ends those.
  for (auto& th : threads) th.join();
  stop = true;
  for (auto& th : others) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sessionFailures.load(), 0);
  // The last row committed has to carry the largest version given out. This fails if a version is
  // drawn before the write has its turn, since a write with a smaller number could then commit
  // last.
  EXPECT_EQ(stored().Version, maxVersion.load());
}

// An older store with rows in it: the migration that brings the tallies
// counts what is there, and a start counts its identifiers on from the
// largest Version stored, read from them.
TEST_F(APITest, AnUpgradeTalliesTheRowsThatAreThere) {
  int64_t largest = 0;
  {
    auto a = start();
    ASSERT_NE(a, nullptr);
    store::Network n{0, "u", ip4(10, 8, 8, 0)};
    ASSERT_TRUE(a->CreateNetwork(n));
    for (int i = 1; i <= 3; i++) {
      store::Peer p{n.NetworkID, static_cast<uint8_t>(i), 0, "", "u" + std::to_string(i), std::string(), 1, false, {},
                    {}};
      ASSERT_TRUE(a->CreateNewPeer(p));
      // Peers 1 and 2 register and peer 3 does not, so the migration has to count 3 peers and 2
      // registered ones.
      if (i < 3) {
        ASSERT_TRUE(a->InitPeer(p, wire::PeerInitArgs{"k"s, "s"s}));
      }
      largest = std::max(largest, p.Version);
    }
    // Puts the file back to the state before the tallies: the table, its triggers and the
    // migration's row are removed, so the next start runs that migration over existing rows. Peer
    // 3 held the last number given out; raising it by 1000 puts the largest version ahead of what
    // this process has counted to.
    ASSERT_TRUE(a->database().Exec(
        "DROP TABLE tallies; DROP TRIGGER sessions_tally_insert; DROP TRIGGER sessions_tally_delete; "
        "DROP TRIGGER networks_tally_insert; DROP TRIGGER networks_tally_delete; DROP TRIGGER peers_tally_insert; "
        "DROP TRIGGER peers_tally_delete; DROP TRIGGER peers_tally_update; "
        "DELETE FROM migrations WHERE filename = '2026-12-28-tallies.sql'; "
        "UPDATE peers SET Version = Version + 1000 WHERE PeerIP = 3"));
    largest = std::max<int64_t>(largest, std::stoll(one(*a, "SELECT max(Version) FROM peers")));
  }
  auto b = start();
  ASSERT_NE(b, nullptr);
  auto c = b->GetCounts();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Networks, 1);
  EXPECT_EQ(c->Peers, 3);
  EXPECT_EQ(c->RegisteredPeers, 2);
  EXPECT_EQ(c->Sessions, 0);
  auto got = store::GetLargestID(b->database());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, largest);
  // An identifier below the stored maximum would let a later write carry a smaller version than an
  // earlier one.
  EXPECT_GT(idgen::NextID(0), largest);
}

// What the peers' routes are answered from: the view while nothing but
// sessions and the password were written, the store after any other commit
// (of the service itself or of another connection on the file); either way
// the store's bytes. The last-seen time of a peer is the clock's at its
// last authenticated request.
TEST_F(APITest, StatesFromTheViewUntilTheStoreChanges) {
  auto a = start();
  ASSERT_NE(a, nullptr);
  store::Network n{0, "v", ip4(10, 7, 7, 0)};
  ASSERT_TRUE(a->CreateNetwork(n));
  store::Peer p{n.NetworkID, 4, 0, "", "v4", std::string(), 1, false, {}, {}};
  ASSERT_TRUE(a->CreateNewPeer(p));
  ASSERT_TRUE(a->InitPeer(p, wire::PeerInitArgs{std::string("k"), std::string("s")}));
  // A second connection to the same file, playing another process; the service sees its commits
  // but not its calls.
  auto other = sqliteutil::DB::Open(path_);
  ASSERT_TRUE(other);

  const auto& counts = a->GetStateCounters();
  // Asks for the state and for the peer by its key, and gives how many of the two were answered
  // from memory: 2 when the view held both, 0 when both were read from the store. A miss fills the
  // view for the next round.
  auto fromView = [&](std::string_view what) {
    SCOPED_TRACE(what);
    uint64_t before = counts.fromView.load();
    auto s = a->GetNetworkState(n.NetworkID);
    EXPECT_TRUE(s);
    auto k = a->GetPeerByAPIKey(p.APIKey);
    EXPECT_TRUE(k);
    // The same state written straight from the stored rows. Comparing body and tag with it on each
    // round shows that an answer from memory is not an outdated one.
    std::string fresh;
    wire::StateWriter w(fresh);
    EXPECT_TRUE(a->WriteNetworkState(n.NetworkID, w));
    w.Finish();
    if (s) {
      EXPECT_EQ((*s)->body, fresh);
      EXPECT_EQ((*s)->etag, StateTag(fresh));
    }
    return counts.fromView.load() - before;
  };
  // Fills the view; how many answers came from memory is left open for this round.
  fromView("first");
  EXPECT_EQ(fromView("again"), 2u);
  ASSERT_TRUE(a->GetSession(""));
  auto conf = a->GetConfig();
  ASSERT_TRUE(a->UpdateConfig(conf));
  EXPECT_EQ(fromView("after a new session and a password write"), 2u);
  // The edit changes nothing but the version, and that is enough to drop what the view held.
  ASSERT_TRUE(a->UpdatePeer(p));
  EXPECT_EQ(fromView("after an edit"), 0u);
  EXPECT_EQ(fromView("read again"), 2u);
  ASSERT_TRUE((*other)->Exec("UPDATE peers SET Name = 'x'"));
  EXPECT_EQ(fromView("after another connection's write"), 0u);
  // The value written by the other connection, so the peer's record was read again and not just
  // the state.
  EXPECT_EQ(a->GetPeerByAPIKey(p.APIKey)->Name, "x");

  EXPECT_EQ(a->GetPeerLastSeen(n.NetworkID, 4), std::nullopt);
  a->NotePeerSeen(n.NetworkID, 4);
  EXPECT_EQ(a->GetPeerLastSeen(n.NetworkID, 4), kNow);
  ASSERT_TRUE(a->DeletePeer(n.NetworkID, 4));
  // The delete forgets the time held in memory at once; it had not been written to the store.
  EXPECT_EQ(a->GetPeerLastSeen(n.NetworkID, 4), std::nullopt);
}

}  // namespace
}  // namespace hub::service
