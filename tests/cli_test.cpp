// The hub's command line and start-up, through the real executable.
#include "tests/support/hub.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "platform/base/bcrypt.h"

namespace hubtest {
namespace {

// Compared exactly and in this order with the rows of the migrations table, so a new migration has
// to be added here as well.
const std::vector<std::string> kMigrations = {"2024-11-30-init.sql", "2026-12-20-session-keys.sql",
                                              "2026-12-28-tallies.sql", "2027-01-02-last-seen.sql"};

// The text names the executable by its path, so it is put together at run time.
std::string usage() {
  return fmt::format(
      "Usage of {}:\n"
      "  -insecure\n"
      "    \tDon't use secure cookies.\n"
      "  -listen string\n"
      "    \t[REQUIRED] Listen address.\n"
      "  -root-dir string\n"
      "    \t[REQUIRED] Root directory.\n",
      HubPath());
}

std::string parsing() {
  std::string out;
  for (const auto& l : ParsingLines()) out += l + "\n";
  return out;
}

// The generated password replaced by a mark, so that texts compare exactly.
std::string withoutToken(const std::string& err) {
  // With multiline the anchors match at each line, so the password line is found anywhere in the
  // output. A password of another length or alphabet is not replaced, and the exact comparison
  // then fails.
  static const std::regex token("^Setting password: [A-Z2-7]{32}$", std::regex::multiline);
  return std::regex_replace(err, token, "Setting password: TOKEN");
}

// A socket listening on a loopback port, to make that port busy.
class BusyPort {
 public:
  BusyPort() {
    // Close-on-exec keeps a hub started by the test from inheriting this socket.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero in the zeroed address, which lets the system choose a free one.
    // getsockname then writes the chosen port back into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // The constructor only records the failure and goes on, so the test continues with a port
      // that is not busy.
      ADD_FAILURE() << "cannot listen on a loopback port";
    }
    port_ = ntohs(a.sin_port);
  }
  // The port stays busy for as long as the object lives. A copy would close the same descriptor a
  // second time, so keep it in one place.
  ~BusyPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// One run of the executable and what it must leave behind. The marks in args and err are replaced
// by fill() in the test, since directories and ports differ for each case.
struct CommandCase {
  std::string name;
  // {root}: an empty directory; {missing}: a path that does not exist;
  // {busy}: a port something else listens on.
  std::vector<std::string> args;
  int status;
  // {usage}: the usage text; {parsing}: the template lines of a start.
  std::string err;
  // Checked in both directions: where it is false, the run must not have made a database.
  bool createsDatabase = false;
};

// Runs each command line in its own directory and compares the exit status, the whole of standard
// error and whether a database appeared. Flags that are missing or empty end with 1, flags that
// cannot be parsed with 2, and a request for help with 0.
TEST(CommandLine, StatusAndStandardError) {
  const std::string pwLine = "Setting password: TOKEN\n";
  // This message shows that the flags were accepted and which root directory was used. When
  // -root-dir is given first as {root} and then as {missing}, failing this way proves that the
  // last value won.
  const std::string noDB = "unable to open database file\n";
  const std::vector<CommandCase> cases = {
      {"no arguments", {}, 1, "{usage}"},
      {"only listen", {"-listen", ":8080"}, 1, "{usage}"},
      {"only root-dir", {"-root-dir", "{root}"}, 1, "{usage}"},
      {"empty listen", {"-root-dir", "{root}", "-listen", ""}, 1, "{usage}"},
      {"empty listen joined", {"-root-dir={root}", "-listen="}, 1, "{usage}"},
      {"a stray word stops parsing", {"-root-dir", "{root}", "stray", "-listen", ":8080"}, 1, "{usage}"},
      {"a lone -- stops parsing", {"-root-dir", "{root}", "--", "-listen", ":8080"}, 1, "{usage}"},
      {"a boolean takes no separate value",
       {"-insecure", "false", "-root-dir", "{root}", "-listen", ":8080"},
       1,
       "{usage}"},
      {"undefined flag", {"-bogus"}, 2, "flag provided but not defined: -bogus\n{usage}"},
      {"undefined flag after good ones",
       {"-root-dir", "{root}", "-listen", ":8080", "--bogus=1"},
       2,
       "flag provided but not defined: -bogus\n{usage}"},
      {"-h", {"-h"}, 0, "{usage}"},
      {"--help", {"--help"}, 0, "{usage}"},
      {"-help after a flag", {"-insecure", "-help"}, 0, "{usage}"},
      {"root-dir without a value", {"-root-dir"}, 2, "flag needs an argument: -root-dir\n{usage}"},
      {"bad boolean", {"-insecure=maybe"}, 2, "invalid boolean value \"maybe\" for -insecure: parse error\n{usage}"},
      {"bad flag syntax", {"---root-dir", "x"}, 2, "bad flag syntax: ---root-dir\n{usage}"},
      {"joined values with two dashes", {"--root-dir={missing}", "--listen=127.0.0.1:1", "-insecure=true"}, 1, noDB},
      {"the next argument even when it starts with a dash",
       {"-root-dir", "{missing}", "-listen", "-insecure"},
       1,
       noDB},
      {"a flag given twice keeps the last value",
       {"-root-dir", "{root}", "-root-dir", "{missing}", "-listen", ":1"},
       1,
       noDB},
      {"root directory missing", {"-root-dir", "{missing}", "-listen", "127.0.0.1:1"}, 1, noDB},
      {":https without a host",
       {"-root-dir", "{root}", "-listen", ":https"},
       1,
       pwLine + "{parsing}https requires a hostname\n",
       true},
      {"port in use",
       {"-root-dir", "{root}/", "-listen", "127.0.0.1:{busy}", "-insecure"},
       1,
       pwLine + "{parsing}listen tcp 127.0.0.1:{busy}: bind: address already in use\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that a database made by one start cannot change the
    // password line or the migrations of the next.
    sqliteutil::TestDir dir;
    BusyPort busy;
    auto fill = [&](std::string s) {
      for (auto [mark, value] : {std::pair<std::string, std::string>{"{root}", dir.dir().string()},
                                 {"{missing}", dir.path("missing")},
                                 {"{busy}", std::to_string(busy.port())},
                                 {"{usage}", usage()},
                                 {"{parsing}", parsing()}}) {
        // Searches again from the beginning after each replacement, so a value must not contain
        // its own mark or the loop would not end. Marks are handled in the order listed: one
        // brought in by a later value would stay if its turn had passed.
        for (size_t at; (at = s.find(mark)) != std::string::npos;) s.replace(at, mark.size(), value);
      }
      return s;
    };
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(fill(a));
    Exit got = RunHub(args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(withoutToken(got.err), fill(c.err));
    // An assertion, because the query below needs the file. A mismatch therefore ends the whole
    // test and skips the remaining cases.
    ASSERT_EQ(std::filesystem::exists(dir.path("db.sqlite3")), c.createsDatabase);
    if (c.createsDatabase) {
      // These starts fail only after the store is ready, so all migrations are recorded although
      // the hub never served.
      EXPECT_EQ(QueryColumn(dir.path("db.sqlite3"), "SELECT filename FROM migrations"), kMigrations);
    }
  }
}

// A limit from the environment that is not a positive whole number ends
// the start with status 1 and names the variable and its value.
TEST(CommandLine, BadLimitInTheEnvironmentEndsTheStart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HUB_MAX_CONNS_PER_ADDR", "0"}, {"HUB_BODY_BUDGET", "64MiB"}, {"HUB_BODY_TIMEOUT", "5s"},
      {"HUB_BODY_TIMEOUT", "0"},       {"HUB_BODY_TIMEOUT", "-1"},   {"HUB_VIEW_BYTES", "0"},
      {"HUB_VIEW_BYTES", "256MiB"},    {"HUB_VIEW_BYTES", "1e9"},    {"HUB_ANSWER_BUDGET", "0"},
      {"HUB_ANSWER_BUDGET", "1e6"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name + "=" + value);
    sqliteutil::TestDir dir;
    ::setenv(name.c_str(), value.c_str(), 1);
    // The listen address is valid and port 0 lets the system choose, so the limit is the only
    // thing wrong. The variable is set in the test's own process and has to be removed right after
    // the run, or later hubs would start with it.
    Exit got = RunHub({"-root-dir", dir.dir().string(), "-listen", "127.0.0.1:0", "-insecure"});
    ::unsetenv(name.c_str());
    EXPECT_EQ(got.status, 1);
    // The password and template lines come first, so the limit is refused after those steps and
    // not while the flags are read.
    EXPECT_EQ(withoutToken(got.err),
              "Setting password: TOKEN\n" + parsing() + fmt::format("{}: invalid value \"{}\"\n", name, value));
  }
}

// ---- First and later starts ----

constexpr std::string_view kSchema =
    "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name";

// Starts the hub twice on one directory. The inner scope ends the first hub before the second
// starts, and the dump is kept outside it for the comparison.
TEST(Startup, FirstStartMakesTheStoreAndThePasswordOnce) {
  sqliteutil::TestDir dir;
  std::string path = dir.path("db.sqlite3");
  std::string before;
  {
    auto hub = Hub::Start({.root = dir.dir().string()});
    ASSERT_TRUE(hub) << hub.error().text();
    auto lines = (*hub)->lines();
    // One password line and thirteen template lines. It is an assertion because the checks below
    // take the first line and the rest apart.
    ASSERT_EQ(lines.size(), 14u) << (*hub)->process().err();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("Setting password: [A-Z2-7]{32}"))) << lines[0];
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), ParsingLines());

    // The query sorts by name alone and not by type, which is why tables, triggers and indexes are
    // mixed here.
    EXPECT_EQ(
        QueryColumn(path, kSchema),
        (std::vector<std::string>{
            "table config", "table last_seen", "table migrations", "table networks", "trigger networks_tally_delete",
            "trigger networks_tally_insert", "table peers", "trigger peers_last_seen_delete",
            "trigger peers_tally_delete", "trigger peers_tally_insert", "trigger peers_tally_update",
            "table session_keys", "table sessions", "index sessions_last_seen_index", "trigger sessions_tally_delete",
            "trigger sessions_tally_insert", "table signed_out", "index signed_out_issued_index", "table tallies"}));
    EXPECT_EQ(QueryColumn(path, "SELECT filename FROM migrations"), kMigrations);
    auto config = QueryColumn(path, "SELECT ConfigID || ' ' || typeof(Password) || ' ' || Password FROM config");
    ASSERT_EQ(config.size(), 1u);
    // One row with ID 1, whose password is stored as a blob: a bcrypt hash of cost 10, with 53
    // characters for salt and digest together.
    EXPECT_TRUE(std::regex_match(config[0], std::regex(R"(1 blob \$2a\$10\$[./A-Za-z0-9]{53})"))) << config[0];
    // Skips the seven characters of "1 blob " to reach the hash, which must match the password the
    // hub printed.
    EXPECT_TRUE(base::BcryptCompare(config[0].substr(7), (*hub)->password()).has_value());
    before = DumpDatabase(path);
  }
  auto again = Hub::Start({.root = dir.dir().string()});
  ASSERT_TRUE(again) << again.error().text();
  // The same lines as the first start but without a password line, since the store already has
  // one.
  EXPECT_EQ((*again)->lines(), ParsingLines());
  // The second start must leave the contents as they were, the password hash included.
  EXPECT_EQ(DumpDatabase(path), before);
}

// A first start of the hub on dir, ended, and then sql run on its database.
void startThenChange(const sqliteutil::TestDir& dir, const std::string& sql) {
  {
    auto hub = Hub::Start({.root = dir.dir().string()});
    // An assertion here only leaves this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(hub) << hub.error().text();
  }
  // Opened after the scope above has ended the hub, so the change does not compete with a running
  // process.
  auto db = sqliteutil::DB::Open(dir.path("db.sqlite3"));
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec(sql));
}

// The tables of the first migration exist but its name is not recorded:
// the migration fails on its first statement and is rolled back whole.
TEST(Startup, UnrecordedMigrationFailsAndChangesNothing) {
  // Either way the hub finds no record of the first migration and tries it again on tables that
  // are already there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"row missing", "DELETE FROM migrations"},
      {"table missing", "DROP TABLE migrations"},
  };
  for (const auto& [name, sql] : cases) {
    SCOPED_TRACE(name);
    sqliteutil::TestDir dir;
    std::string path = dir.path("db.sqlite3");
    ASSERT_NO_FATAL_FAILURE(startThenChange(dir, sql));
    // Taken after the change, so it describes the damaged database that the failed start has to
    // leave alone.
    std::string before = DumpDatabase(path);
    Exit got = RunHub({"-root-dir", dir.dir().string(), "-listen", "127.0.0.1:1"});
    EXPECT_EQ(got.status, 1);
    // The whole output is compared, so it also proves that the hub stops before it sets a password
    // or parses templates.
    EXPECT_EQ(got.err, "migration 2024-11-30-init.sql failed: table config already exists\n");
    EXPECT_EQ(DumpDatabase(path), before);
  }
}

// A database of the release before the session keys (and the tallies and
// the last-seen times after them): the hub copies it aside before it applies the newer migrations,
// and says where.
TEST(Startup, AnUpgradeCopiesTheDatabaseFirst) {
  sqliteutil::TestDir dir;
  std::string path = dir.path("db.sqlite3");
  // Takes the database back to its state before the three newer migrations. SQLite drops a table's
  // own indexes and triggers with it, so the triggers named here are those on tables that stay.
  // The rows in migrations must go too, or the hub would count the migrations as applied.
  ASSERT_NO_FATAL_FAILURE(startThenChange(
      dir,
      "DROP TABLE session_keys; DROP TABLE signed_out; DROP TABLE tallies; DROP TRIGGER sessions_tally_insert; "
      "DROP TRIGGER sessions_tally_delete; DROP TRIGGER networks_tally_insert; DROP TRIGGER networks_tally_delete; "
      "DROP TRIGGER peers_tally_insert; DROP TRIGGER peers_tally_delete; DROP TRIGGER peers_tally_update; "
      "DROP TABLE last_seen; DROP TRIGGER peers_last_seen_delete; "
      "DELETE FROM migrations WHERE filename IN ('2026-12-20-session-keys.sql', '2026-12-28-tallies.sql', "
      "'2027-01-02-last-seen.sql')"));
  std::string before = DumpDatabase(path);
  auto hub = Hub::Start({.root = dir.dir().string()});
  ASSERT_TRUE(hub) << hub.error().text();
  // The copy is named after the first migration still to be applied. Three are waiting here, but
  // the checks below allow only one line about a copy.
  std::string copy = path + ".before-2026-12-20-session-keys.sql";
  auto lines = (*hub)->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Copied the database to " + copy + " before migration 2026-12-20-session-keys.sql");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), ParsingLines());
  // The copy holds the same password hash and keys as the database, so only the owner may read and
  // write it.
  EXPECT_EQ(std::filesystem::status(copy).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Equal to the dump from before the start, which proves that the copy was made before any of the
  // new migrations ran.
  EXPECT_EQ(DumpDatabase(copy), before);
  EXPECT_EQ(QueryColumn(path, "SELECT filename FROM migrations"), kMigrations);
}

}  // namespace
}  // namespace hubtest
