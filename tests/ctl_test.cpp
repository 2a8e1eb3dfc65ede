// hubctl end to end: each command run as its own process on the root
// directory of a real hub that serves meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "lib/idgen/idgen.h"
#include "lib/sqliteutil/backup.h"
#include "platform/base/encoding.h"
#include "platform/base/strings.h"
#include "tests/support/client.h"
#include "tests/support/fixture.h"
#include "tests/support/hub.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that hubctl runs
// with the environment of the test.
extern char** environ;

namespace hubtest {
namespace {

// The body of each registration in these tests. Peers all send the same two values, so the hub
// tells them apart by the API key in the Authorization header alone.
const std::string kKeys = R"({"EncPubKey":"AAEC","PubSignKey":"AwQF"})";

struct Ran {
  int status = -1;
  std::string out, err;
  int64_t maxRSS = 0;  // bytes: the largest resident set the process had
};

// Gives the whole file byte for byte, or an empty string when it is empty or cannot be opened.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs hubctl with args to its end, its output and errors caught in files
// of dir; with outFile, standard output stays in that file and out is
// left empty. The process is forked, not spawned as a vfork: a child that
// shares the test's memory until its exec counts the test's largest
// resident set as its own, where a forked one starts from the test's
// present one (a few MiB), which maxRSS then bounds from below.
Ran hubctl(const sqliteutil::TestDir& dir, const std::vector<std::string>& args, const std::string& outFile = "") {
  const char* build = std::getenv("HUB_BUILD_DIR");
  std::vector<std::string> argv{std::string(build ? build : ".") + "/cmd/hubctl/hubctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string out = outFile.empty() ? dir.path("hubctl.out") : outFile, err = dir.path("hubctl.err");
  Ran r;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until the exec.
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
    ::execve(cargv[0], cargv.data(), environ);
    ::_exit(127);
  }
  if (pid > 0) {
    int st = 0;
    struct rusage usage{};
    ::wait4(pid, &st, 0, &usage);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.maxRSS = int64_t{usage.ru_maxrss} * 1024;
  }
  if (outFile.empty()) r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// The files of a directory, by name, with their sizes and times.
std::string listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st{};
    ::lstat(e.path().c_str(), &st);
    names.push_back(
        fmt::format("{} {} {}.{}", e.path().filename().string(), st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  }
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, "\n"));
}

// Runs the statements on the database file at path.
void alter(const std::string& path, const std::vector<std::string>& statements) {
  auto db = sqliteutil::DB::Open(path);
  ASSERT_TRUE(db.has_value()) << db.error().text();
  for (const auto& sql : statements) ASSERT_TRUE((*db)->Exec(sql).has_value()) << sql;
}

// A hub on a fresh root with one network "home" (10.1.2.0/24) of peers,
// made through the service on its database, and hubctl beside it.
class CtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = Hub::Start(Hub::Options{.root = root_.dir().string()});
    ASSERT_TRUE(h.has_value()) << h.error().text();
    hub_ = std::move(*h);
    api_ = hub_->openAPI();
    net_ = hub::store::Network{0, "home", std::string("\x0a\x01\x02\x00", 4)};
    ASSERT_TRUE(api_->CreateNetwork(net_).has_value());
  }
  hub::store::Peer addPeer(uint8_t ip) {
    hub::store::Peer p;
    p.NetworkID = net_.NetworkID;
    p.PeerIP = ip;
    p.Name = fmt::format("peer{}", ip);
    p.PublicIP = std::string("\x01\x02\x03\x04", 4);
    auto r = api_->CreateNewPeer(p);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return p;
  }
  Ran ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"-root-dir", hub_->root()});
    return hubctl(scratch_, args);
  }
  Response fetch(std::string_view key) const {
    return Client(hub_->port()).Get("/peer/fetch-state/", {"Authorization: " + BasicAuth("", key)});
  }

  sqliteutil::TestDir root_;  // outlives the hub
  sqliteutil::TestDir scratch_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<hub::service::Service> api_;
  hub::store::Network net_;
};

TEST_F(CtlTest, EveryCommandExplainsItself) {
  Ran all = hubctl(scratch_, {"-h"});
  EXPECT_EQ(all.status, 0);
  EXPECT_TRUE(all.out.starts_with("Usage: hubctl -root-dir DIR COMMAND [ARGUMENTS]\n")) << all.out;
  for (std::string c :
       {"backup", "restore", "reset-password", "networks", "peers", "rotate-key", "export", "import", "audit"}) {
    SCOPED_TRACE(c);
    EXPECT_NE(all.out.find("\n  " + c), std::string::npos);
    Ran one = hubctl(scratch_, {c, "-h"});
    EXPECT_EQ(one.status, 0);
    EXPECT_TRUE(one.out.starts_with("Usage: hubctl -root-dir DIR " + c)) << one.out;
    EXPECT_EQ(one.err, "");
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the first line of standard error
  };
  const std::string root = hub_->root();
  const Case kCases[] = {
      {{}, 2, "hubctl: no command given"},
      {{"-root-dir", root, "bogus"}, 2, "hubctl: unknown command \"bogus\""},
      {{"networks"}, 2, "hubctl: networks: -root-dir is required"},
      {{"-root-dir", root, "peers"}, 2, "hubctl: peers: takes 1 argument, got 0"},
      {{"-root-dir", root, "networks", "-x"}, 2, "hubctl: networks: flag provided but not defined: -x"},
      {{"-root-dir", root + "/none", "networks"},
       1,
       "hubctl: networks: no database at " + root +
           "/none/db.sqlite3: No such file or directory (is -root-dir the "
           "hub's root directory?)"},
      {{"-root-dir", root, "peers", "nonet"},
       1,
       "hubctl: peers: no network has the name or ID \"nonet\" (see hubctl networks)"},
      {{"-root-dir", root, "rotate-key", "home", "9"}, 1, "hubctl: rotate-key: network home has no peer at PeerIP 9"},
      {{"-root-dir", root, "backup", root + "/./db.sqlite3"},
       1,
       "hubctl: backup: " + root + "/./db.sqlite3 is the database itself"},
      {{"-root-dir", root, "rotate-key", "home", "10.9.9.9"},
       1,
       "hubctl: rotate-key: PEERIP \"10.9.9.9\" is neither a number from 0 to 255 nor an address in 10.1.2.0/24"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    Ran r = hubctl(scratch_, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CtlTest, ListsWhatTheConsoleShows) {
  hub::store::Peer a = addPeer(7);
  addPeer(200);
  ASSERT_EQ(Client(hub_->port())
                .Post("/peer/init/", kKeys, "application/json", {"Authorization: " + BasicAuth("", a.APIKey)})
                .status,
            200);
  hub::store::Network empty{0, "77", std::string("\x0a\x07\x00\x00", 4)};
  ASSERT_TRUE(api_->CreateNetwork(empty).has_value());

  Ran nets = ctl({"networks"});
  EXPECT_EQ(nets.status, 0) << nets.err;
  EXPECT_EQ(nets.out, fmt::format("NAME  NETWORK      PEERS  NETWORKID\n"
                                  "77    10.7.0.0/24  0      {}\n"
                                  "home  10.1.2.0/24  2      {}\n",
                                  empty.NetworkID, net_.NetworkID));
  EXPECT_EQ(ctl({"networks", "-json"}).out,
            fmt::format(R"([{{"NetworkID":{},"Name":"77","Network":"10.7.0.0","Peers":0}},)"
                        R"({{"NetworkID":{},"Name":"home","Network":"10.1.2.0","Peers":2}}])"
                        "\n",
                        empty.NetworkID, net_.NetworkID));
  const std::string table =
      "PEERIP  NAME     PUBLICIP  PORT  RELAY  REGISTERED\n"
      "7       peer7    1.2.3.4   456   F      yes\n"
      "200     peer200  1.2.3.4   456   F      no\n";
  EXPECT_EQ(ctl({"peers", "home"}).out, table);
  EXPECT_EQ(ctl({"peers", std::to_string(net_.NetworkID)}).out, table);  // by ID
  EXPECT_EQ(hubctl(scratch_, {"peers", "home", "-root-dir", hub_->root()}).out, table);  // the root after the command
  EXPECT_EQ(ctl({"peers", "77"}).out, "PEERIP  NAME  PUBLICIP  PORT  RELAY  REGISTERED\n");  // by name first
  EXPECT_EQ(ctl({"peers", "home", "-json"}).out,
            R"([{"PeerIP":7,"Name":"peer7","PublicIP":"1.2.3.4","Port":456,"Relay":false,"Registered":true},)"
            R"({"PeerIP":200,"Name":"peer200","PublicIP":"1.2.3.4","Port":456,"Relay":false,"Registered":false}])"
            "\n");
}

// Files of the root left open to others (an older release made them with
// the usual umask) are made private by the first command, with one line
// each on standard error, and the commands after it say nothing.
TEST_F(CtlTest, MakesTheRootsFilesPrivateOnce) {
  const std::string root = hub_->root();
  for (const std::string name : {"db.sqlite3", "db.sqlite3-wal", "db.sqlite3-shm"}) {
    ASSERT_EQ(::chmod((root + "/" + name).c_str(), 0644), 0) << name;
  }
  Ran first = ctl({"networks"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, fmt::format("Changed the mode of {0}/db.sqlite3 from 0644 to 0600: it holds secrets\n"
                                   "Changed the mode of {0}/db.sqlite3-wal from 0644 to 0600: it holds secrets\n"
                                   "Changed the mode of {0}/db.sqlite3-shm from 0644 to 0600: it holds secrets\n",
                                   root));
  EXPECT_NE(first.out.find("home"), std::string::npos) << first.out;
  for (const std::string name : {"db.sqlite3", "db.sqlite3-wal", "db.sqlite3-shm"}) {
    struct stat st{};
    ASSERT_EQ(::stat((root + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  Ran again = ctl({"networks"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.out, first.out);
}

// A backup taken while peers register is one committed state of the
// database: every peer, integrity_check passes, and it is private.
TEST_F(CtlTest, BackupUnderRegistrationLoad) {
  std::vector<hub::store::Peer> peers;
  for (int ip = 1; ip <= 40; ip++) peers.push_back(addPeer(static_cast<uint8_t>(ip)));
  std::atomic<bool> stop = false;
  std::atomic<int> answered = 0, failed = 0;
  std::vector<std::thread> load;
  for (int t = 0; t < 4; t++) {
    load.emplace_back([&, t] {
      for (size_t i = t; !stop; i = (i + 4) % peers.size()) {
        auto r = Client(hub_->port())
                     .Post("/peer/init/", kKeys, "application/json",
                           {"Authorization: " + BasicAuth("", peers[i].APIKey)});
        (r.status == 200 ? answered : failed)++;
      }
    });
  }
  while (answered < 20 && failed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::string> files;
  for (int i = 0; i < 3; i++) {
    files.push_back(scratch_.path(fmt::format("backup{}.sqlite3", i)));
    Ran r = ctl({"backup", files.back()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Wrote " + files.back() + "\n");
  }
  stop = true;
  for (auto& th : load) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(answered.load(), 20);

  auto want = QueryColumn(hub_->dbPath(), "SELECT NetworkID || ' ' || PeerIP || ' ' || APIKey FROM peers ORDER BY 1");
  ASSERT_EQ(want.size(), 40u);
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(sqliteutil::CheckIntegrity(f).has_value());
    EXPECT_EQ(QueryColumn(f, "SELECT NetworkID || ' ' || PeerIP || ' ' || APIKey FROM peers ORDER BY 1"), want);
    EXPECT_EQ(QueryColumn(f, "SELECT filename FROM migrations"),
              QueryColumn(hub_->dbPath(), "SELECT filename FROM migrations"));
    struct stat st{};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(CtlTest, ResetPasswordSignsInAndEveryoneElseOut) {
  Browser before(hub_->port());
  ASSERT_EQ(before.SignIn(hub_->password()).status, 303);
  ASSERT_EQ(before.Get("/admin/network/list/").status, 200);

  Ran r = ctl({"reset-password"});
  ASSERT_EQ(r.status, 0) << r.err;
  // 32 characters of password and a line break.
  ASSERT_EQ(r.out.size(), 33u) << r.out;
  std::string pwd = r.out.substr(0, 32);
  EXPECT_EQ(r.err, "");

  EXPECT_EQ(before.Get("/admin/network/list/").status, 303);  // back to the sign-in page
  // The hub object still gives the password from its start. The sign-in answer is not checked; the
  // redirect of the next page shows that no session came of it.
  Browser old(hub_->port());
  old.SignIn(hub_->password());
  EXPECT_EQ(old.Get("/admin/network/list/").status, 303);
  Browser fresh(hub_->port());
  auto signIn = fresh.SignIn(pwd);
  EXPECT_EQ(signIn.status, 303);
  // The redirect target is checked too, since a 303 is also what a page gives to a visitor who is
  // not signed in.
  EXPECT_EQ(signIn.header("Location"), "/");
  EXPECT_EQ(fresh.Get("/admin/network/list/").status, 200);
  // The password is in no log line of the hub.
  for (const auto& line : hub_->lines()) EXPECT_EQ(line.find(pwd), std::string::npos) << line;
}

TEST_F(CtlTest, RotateKeyEndsTheOldKeyAtOnce) {
  hub::store::Peer p = addPeer(7);
  ASSERT_EQ(fetch(p.APIKey).status, 200);
  struct Case {
    const char* network;
    const char* peerIP;
  };
  std::string id = std::to_string(net_.NetworkID);
  const Case kCases[] = {{"home", "7"}, {id.c_str(), "10.1.2.7"}};
  std::string key = p.APIKey;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.peerIP);
    Ran r = ctl({"rotate-key", c.network, c.peerIP});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 33u) << r.out;
    std::string fresh = r.out.substr(0, 32);
    EXPECT_NE(fresh, key);
    EXPECT_EQ(fetch(key).status, 401);
    EXPECT_EQ(fetch(fresh).status, 200);
    key = fresh;
  }
}

// What one root exports, a fresh root imports: the same networks and
// peers, whose keys work on a hub started there.
TEST_F(CtlTest, ExportImportMovesToAFreshRoot) {
  hub::store::Peer a = addPeer(7);
  addPeer(8);
  ASSERT_EQ(Client(hub_->port())
                .Post("/peer/init/", kKeys, "application/json", {"Authorization: " + BasicAuth("", a.APIKey)})
                .status,
            200);
  Ran exported = ctl({"export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  std::string file = scratch_.path("export.json");
  std::ofstream(file) << exported.out;

  sqliteutil::TestDir fresh;
  Ran imported = hubctl(scratch_, {"-root-dir", fresh.dir().string(), "import", file});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "Imported 1 networks and 2 peers\n");
  EXPECT_TRUE(imported.err.starts_with("Setting password: ")) << imported.err;
  EXPECT_EQ(hubctl(scratch_, {"-root-dir", fresh.dir().string(), "export"}).out, exported.out);
  const std::string dump =
      "SELECT NetworkID || Name || hex(Network) FROM networks UNION ALL "
      "SELECT NetworkID || PeerIP || Version || APIKey || Name || hex(PublicIP) || Port || Relay || "
      "hex(PubKey) || hex(PubSignKey) FROM peers";
  EXPECT_EQ(QueryColumn(fresh.path("db.sqlite3"), dump), QueryColumn(hub_->dbPath(), dump));

  // Into a root in use: refused, nothing changes.
  std::string before = DumpDatabase(hub_->dbPath());
  Ran again = ctl({"import", file});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "hubctl: import: the database already holds networks or peers\n");
  EXPECT_EQ(DumpDatabase(hub_->dbPath()), before);

  auto moved = Hub::Start(Hub::Options{.root = fresh.dir().string()});
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(Client((*moved)->port()).Get("/peer/fetch-state/", {"Authorization: " + BasicAuth("", a.APIKey)}).status,
            200);
}

// Writes to out the text of an export as hubctl writes it: networks
// networks of peers peers each, all registered, with identifiers of a
// second long past; a network at a time, so that the test holds little.
void writeExport(std::ostream& out, int networks, int peers) {
  const int64_t base = int64_t{1700000000} << 26;
  std::string text = "{\"Networks\":[";
  for (int i = 0; i < networks; i++) {
    fmt::format_to(std::back_inserter(text), R"({}{{"NetworkID":{},"Name":"n{}","Network":"10.{}.{}.0"}})",
                   i ? "," : "", base + i + 1, i, i / 256, i % 256);
  }
  text += "],\"Peers\":[";
  for (int i = 0; i < networks; i++) {
    for (int j = 1; j <= peers; j++) {
      std::string id = fmt::format("{:010}{:010}", i, j);  // 20 bytes: a unique key
      fmt::format_to(
          std::back_inserter(text),
          R"({}{{"NetworkID":{},"PeerIP":{},"Version":{},"APIKey":"{}","Name":"p{}-{}","PublicIP":"1.2.3.4",)"
          R"("Port":51820,"Relay":{},"PubKey":"{}","PubSignKey":"{}"}})",
          i || j > 1 ? "," : "", base + i + 1, j, base + (int64_t{1} << 26) + i * 256 + j, base::Base32Encode(id), i, j,
          j % 2 ? "true" : "false", base::Base64Encode(id + id), base::Base64Encode(id));
    }
    out << text;
    text.clear();
  }
  out << "]}\n";
}

// Whether the files at a and b hold the same bytes, read a block at a time.
bool sameFiles(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 16), q(1 << 16);
  while (x && y) {
    x.read(p.data(), p.size());
    y.read(q.data(), q.size());
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
  return x.eof() && y.eof();
}

// What import refuses, it refuses with one line naming the record, and
// the root stays as it was: an empty root gets no database, and a hub's
// empty database keeps every byte.
TEST_F(CtlTest, ImportRefusesWhatTheConsoleWouldNot) {
  const std::string net = R"({"NetworkID":1,"Name":"home","Network":"10.1.2.0"})";
  auto peer = [](std::string_view field, std::string_view value) {
    std::map<std::string, std::string> f = {{"NetworkID", "1"},  {"PeerIP", "7"},
                                            {"Version", "2"},    {"APIKey", "\"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567\""},
                                            {"Name", "\"web\""}, {"PublicIP", "\"1.2.3.4\""},
                                            {"Port", "51820"},   {"Relay", "false"},
                                            {"PubKey", "\"\""},  {"PubSignKey", "\"\""}};
    if (!field.empty()) f[std::string(field)] = value;
    std::string out = "{";
    for (const char* k :
         {"NetworkID", "PeerIP", "Version", "APIKey", "Name", "PublicIP", "Port", "Relay", "PubKey", "PubSignKey"}) {
      out += fmt::format("{}\"{}\":{}", out.size() > 1 ? "," : "", k, f[k]);
    }
    return out + "}";
  };
  auto sub = [](std::string s, std::string_view from, std::string_view to) {
    return s.replace(s.find(from), from.size(), to);
  };
  auto file = [&](std::string networks, std::string peers) {
    return fmt::format(R"({{"Networks":[{}],"Peers":[{}]}})", networks, peers);
  };
  // The clock goes on while the test runs: an identifier a minute past it
  // is still one a second later, and the largest it allows is found in the
  // message as "from 1 to " and a number no smaller than now.
  const int64_t latestNow = idgen::Latest();
  const std::string latest = std::to_string(latestNow);
  const std::string later = std::to_string(latestNow + (int64_t{600} << 26));
  struct Case {
    std::string name, text, err;  // err follows "hubctl: import: FILE: "
  };
  auto same = [&](const std::string& got, const std::string& want) {
    if (!want.ends_with("from 1 to \n")) return got == want;
    std::string head = want.substr(0, want.size() - 1);
    if (!got.starts_with(head) || !got.ends_with("\n")) return false;
    return std::stoll(got.substr(head.size())) >= latestNow;
  };
  const Case kCases[] = {
      {"an empty API key", file(net, peer("APIKey", "\"\"")),
       "Peers[0].APIKey: not an API key as the hub makes them (32 characters of A-Z and 2-7)"},
      {"a one-character API key", file(net, peer("APIKey", "\"x\"")),
       "Peers[0].APIKey: not an API key as the hub makes them (32 characters of A-Z and 2-7)"},
      {"an API key of another alphabet", file(net, peer("APIKey", "\"abcdefghijklmnopqrstuvwxyz012345\"")),
       "Peers[0].APIKey: not an API key as the hub makes them (32 characters of A-Z and 2-7)"},
      {"a peer of a network not in the file", file(net, peer("NetworkID", "2")),
       "Peers[0].NetworkID: no network 2 in the file"},
      {"peers and no networks", file("", peer("", "")), "Peers[0].NetworkID: no network 1 in the file"},
      {"a Version of 2^63-1", file(net, peer("Version", "9223372036854775807")),
       "Peers[0].Version: want an integer from 1 to "},
      {"a NetworkID ten minutes past the clock",
       file(R"({"NetworkID":)" + later + R"(,"Name":"home","Network":"10.1.2.0"})", ""),
       "Networks[0].NetworkID: want an integer from 1 to "},
      {"a name the console refuses", file(net, peer("Name", "\"Web Server\"")),
       "Peers[0].Name \"Web Server\": invalid peer name"},
      {"a name with control bytes", file(R"({"NetworkID":1,"Name":"h\u001b[2J","Network":"10.1.2.0"})", ""),
       "Networks[0].Name \"h\\x1b[2J\": invalid network name"},
      {"a public network", file(R"({"NetworkID":1,"Name":"home","Network":"8.8.8.0"})", ""),
       "Networks[0].Network \"8.8.8.0\": non-private IP"},
      {"two peers with one key",
       file(net, peer("", "") + "," + sub(peer("Name", "\"db\""), "\"PeerIP\":7", "\"PeerIP\":8")),
       "Peers[1]: UNIQUE constraint failed: peers.APIKey"},
      {"a text past the longest a form takes", file(net, peer("Name", "\"" + std::string(70000, 'a') + "\"")),
       "Peers[0].Name: longer than 65536 bytes"},
      {"the second of two peers broken", file(net, peer("", "") + "," + peer("Port", "65536")),
       "Peers[1].Port: want an integer from 0 to 65535"},
      {"not UTF-8", file(net, peer("Name", "\"caf\xe9\"")), "not JSON: syntax error"},
      {"networks twice", R"({"Networks":[],"Networks":[],"Peers":[]})", "Networks: given twice"},
  };
  // Into the hub's own root, which holds no network yet.
  ASSERT_TRUE(api_->DeleteNetworkIfEmpty(net_).has_value());
  const std::string before = DumpDatabase(hub_->dbPath());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = scratch_.path("refused.json");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    Ran r = ctl({"import", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_PRED2(same, r.err, "hubctl: import: " + path + ": " + c.err + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(DumpDatabase(hub_->dbPath()), before);
  }
  // Into a root with no database, where each refusal made a database of
  // its own first (a password hashed): a few of the cases, from the file's
  // start to its end.
  sqliteutil::TestDir empty;
  std::string emptyRoot = empty.dir().string();
  for (size_t i : {size_t{0}, size_t{3}, size_t{5}, std::size(kCases) - 1}) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    std::string path = scratch_.path("refused.json");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    Ran r = hubctl(scratch_, {"-root-dir", emptyRoot, "import", path});
    EXPECT_EQ(r.status, 1);
    // No password either, of a database that was not kept.
    EXPECT_PRED2(same, r.err, "hubctl: import: " + path + ": " + c.err + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(emptyRoot)) << listing(emptyRoot);
  }

  // A file larger than the disk has room for is refused before it is read
  // (a sparse file: it takes no room itself).
  std::string huge = scratch_.path("huge.json");
  struct statvfs disk{};
  ASSERT_EQ(::statvfs(emptyRoot.c_str(), &disk), 0);
  const uint64_t room = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
  {
    std::ofstream(huge) << "";
  }
  std::filesystem::resize_file(huge, room + (uint64_t{1} << 30));
  Ran r = hubctl(scratch_, {"-root-dir", emptyRoot, "import", huge});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(
      fmt::format("hubctl: import: {} is {} bytes, more than the ", huge, room + (uint64_t{1} << 30))))
      << r.err;
  EXPECT_TRUE(r.err.ends_with(" bytes free for the store in " + emptyRoot + "\n")) << r.err;
  if (!kSanitized) {
    EXPECT_LT(r.maxRSS, int64_t{64} << 20);  // nothing of it read
  }
  EXPECT_TRUE(std::filesystem::is_empty(emptyRoot));

  // Peers before their networks are taken all the same, and the largest
  // identifier the clock allows is one the hub goes on from.
  std::string reordered = scratch_.path("reordered.json");
  std::ofstream(reordered) << R"({"Peers":[)" << peer("Version", latest) << R"(],"Networks":[)" << net << "]}";
  Ran taken = hubctl(scratch_, {"-root-dir", emptyRoot, "import", reordered});
  EXPECT_EQ(taken.status, 0) << taken.err;
  EXPECT_EQ(taken.out, "Imported 1 networks and 1 peers\n");
  EXPECT_TRUE(taken.err.starts_with("Setting password: ")) << taken.err;
  Ran rotated = hubctl(scratch_, {"-root-dir", emptyRoot, "rotate-key", "home", "7"});
  EXPECT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_GT(std::stoll(QueryColumn(emptyRoot + "/db.sqlite3", "SELECT Version FROM peers")[0]), latestNow);
}

// A large export and its import run in bounded memory (a few dozen MiB
// whatever the file's size), and the import gives every network and peer
// back: its export is the very file it read.
TEST_F(CtlTest, ExportAndImportStreamInBoundedMemory) {
  std::string file = scratch_.path("large.json"), again = scratch_.path("again.json");
  {
    std::ofstream out(file, std::ios::binary);
    writeExport(out, 400, 255);  // 102,000 peers, 30 MB
  }
  sqliteutil::TestDir fresh;
  const std::string root = fresh.dir().string();
  Ran imported = hubctl(scratch_, {"-root-dir", root, "import", file});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "Imported 400 networks and 102000 peers\n");
  Ran listed = hubctl(scratch_, {"-root-dir", root, "networks"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 401);
  EXPECT_NE(listed.out.find("\nn399  10.1.143.0/24  255    "), std::string::npos) << listed.out.substr(0, 200);
  Ran exported = hubctl(scratch_, {"-root-dir", root, "export"}, again);
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.err, "");
  EXPECT_TRUE(sameFiles(file, again)) << "the export differs from the file imported";
  std::printf("%ju bytes: at most resident: import %.1f MiB, networks %.1f MiB, export %.1f MiB\n",
              static_cast<uintmax_t>(std::filesystem::file_size(file)), imported.maxRSS / 1048576.0,
              listed.maxRSS / 1048576.0, exported.maxRSS / 1048576.0);
  if (!kSanitized) {  // the sanitizers' own memory is not the command's
    for (const Ran* r : {&imported, &listed, &exported}) EXPECT_LT(r->maxRSS, int64_t{64} << 20);
  }
}

// Names written to the store by hand (sqlite3) with control bytes and
// bytes that are not UTF-8: the text tables show them escaped, the JSON is
// valid UTF-8 (each invalid byte U+FFFD, noted on standard error), and an
// export of them is a file import reads, refusing the record the console
// would refuse by its name.
TEST_F(CtlTest, NamesOfAnyBytesAreShownEscapedAndExportedAsUTF8) {
  addPeer(7);
  {
    auto db = sqliteutil::DB::Open(hub_->dbPath());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->Exec("UPDATE networks SET Name=?", {std::string("ho\x1b[2J\rme\0x\xff", 12)}).has_value());
    ASSERT_TRUE((*db)->Exec("UPDATE peers SET Name=?", {std::string("caf\xe9\n7  forged  row")}).has_value());
  }
  const std::string id = std::to_string(net_.NetworkID);
  Ran nets = ctl({"networks"});
  EXPECT_EQ(nets.status, 0) << nets.err;
  EXPECT_EQ(nets.out, fmt::format("NAME                    NETWORK      PEERS  NETWORKID\n"
                                  "ho\\x1b[2J\\rme\\x00x\\xff  10.1.2.0/24  1      {}\n",
                                  id));
  Ran peers = ctl({"peers", id});
  EXPECT_EQ(peers.status, 0) << peers.err;
  EXPECT_EQ(peers.out,
            "PEERIP  NAME                     PUBLICIP  PORT  RELAY  REGISTERED\n"
            "7       caf\\xe9\\n7  forged  row  1.2.3.4   456   F      no\n");
  for (const Ran& r : {nets, peers}) {
    for (char c : r.out) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << r.out;
  }

  Ran json = ctl({"networks", "-json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, fmt::format(R"([{{"NetworkID":{},"Name":"ho\u001b[2J\rme\u0000x)"
                                  "\xEF\xBF\xBD"
                                  R"(","Network":"10.1.2.0","Peers":1}}])"
                                  "\n",
                                  id));
  EXPECT_EQ(json.err, "hubctl: networks: [0].Name is not UTF-8: its invalid bytes are written as U+FFFD\n");

  Ran exported = ctl({"export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_TRUE(base::ValidUTF8(exported.out));
  EXPECT_EQ(exported.err,
            "hubctl: export: Networks[0].Name is not UTF-8: its invalid bytes are written as U+FFFD\n"
            "hubctl: export: Peers[0].Name is not UTF-8: its invalid bytes are written as U+FFFD\n");
  std::string file = scratch_.path("odd.json");
  std::ofstream(file, std::ios::binary) << exported.out;
  sqliteutil::TestDir fresh;
  Ran imported = hubctl(scratch_, {"-root-dir", fresh.dir().string(), "import", file});
  EXPECT_EQ(imported.status, 1);
  EXPECT_EQ(imported.err, "hubctl: import: " + file +
                              ": Networks[0].Name \"ho\\x1b[2J\\rme\\x00x\xEF\xBF\xBD\": invalid network name\n");
  EXPECT_TRUE(std::filesystem::is_empty(fresh.dir()));

  // Made right with sqlite3 again, the same export is taken whole.
  {
    auto db = sqliteutil::DB::Open(hub_->dbPath());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->Exec("UPDATE networks SET Name='home'").has_value());
    ASSERT_TRUE((*db)->Exec("UPDATE peers SET Name='cafe'").has_value());
  }
  Ran clean = ctl({"export"});
  std::ofstream(file, std::ios::binary | std::ios::trunc) << clean.out;
  Ran taken = hubctl(scratch_, {"-root-dir", fresh.dir().string(), "import", file});
  EXPECT_EQ(taken.status, 0) << taken.err;
  EXPECT_EQ(hubctl(scratch_, {"-root-dir", fresh.dir().string(), "export"}).out, clean.out);
}

TEST_F(CtlTest, RestoreWaitsForTheHubToStop) {
  addPeer(7);
  std::string file = scratch_.path("backup.sqlite3");
  ASSERT_EQ(ctl({"backup", file}).status, 0);
  addPeer(8);  // after the backup

  std::string before = DumpDatabase(hub_->dbPath());
  Ran refused = ctl({"restore", file});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "hubctl: restore: a hub is running on " + hub_->root() + ": stop it first\n");
  EXPECT_EQ(DumpDatabase(hub_->dbPath()), before);

  std::string root = hub_->root();
  api_.reset();
  hub_.reset();  // SIGKILL: the lock goes with the process

  Ran restored = hubctl(scratch_, {"-root-dir", root, "restore", file});
  ASSERT_EQ(restored.status, 0) << restored.err;
  std::string aside;
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    if (e.path().filename().string().starts_with("db.sqlite3.replaced-")) aside = e.path().string();
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(restored.out,
            "Restored " + root + "/db.sqlite3 from " + file + "; the database it replaced is " + aside + "\n");
  EXPECT_EQ(QueryColumn(aside, "SELECT PeerIP FROM peers ORDER BY 1"), (std::vector<std::string>{"7", "8"}));
  EXPECT_EQ(QueryColumn(root + "/db.sqlite3", "SELECT PeerIP FROM peers ORDER BY 1"), std::vector<std::string>{"7"});

  // Not a database, or not a hub's: refused before anything moves.
  std::ofstream(scratch_.path("junk")) << std::string(4096, 'x');
  std::filesystem::permissions(scratch_.path("junk"),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Ran junk = hubctl(scratch_, {"-root-dir", root, "restore", scratch_.path("junk")});
  EXPECT_EQ(junk.status, 1);
  EXPECT_EQ(junk.err, "hubctl: restore: " + scratch_.path("junk") + ": integrity check: file is not a database\n");

  auto again = Hub::Start(Hub::Options{.root = root});
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(QueryColumn(root + "/db.sqlite3", "SELECT PeerIP FROM peers ORDER BY 1"), std::vector<std::string>{"7"});
}

// A backup changed behind the hub's back is refused with one line, and the
// root directory stays as it was, file for file: a trigger that would pick
// the peers' keys, anything else the migrations do not make, a table of
// another form or missing, migrations this hub does not know or none.
TEST_F(CtlTest, RestoreTakesOnlyWhatTheMigrationsMake) {
  addPeer(7);
  std::string good = scratch_.path("good.sqlite3");
  ASSERT_EQ(ctl({"backup", good}).status, 0);
  std::string root = hub_->root();
  api_.reset();
  hub_.reset();
  const std::string before = DumpDatabase(root + "/db.sqlite3"), files = listing(root);

  struct Case {
    std::string name;
    std::vector<std::string> sql;
    std::string err;  // after "hubctl: restore: FILE "
  };
  const Case kCases[] = {
      {"a trigger on peers",
       {"CREATE TRIGGER keep AFTER UPDATE OF APIKey ON peers BEGIN UPDATE peers SET "
        "APIKey='AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' WHERE NetworkID=NEW.NetworkID AND PeerIP=NEW.PeerIP; END"},
       "is no hub database: it has the trigger \"keep\" of its own"},
      {"a view",
       {"CREATE VIEW keys AS SELECT APIKey FROM peers"},
       "is no hub database: it has the view \"keys\" of its own"},
      {"an index",
       {"CREATE INDEX by_port ON peers(Port)"},
       "is no hub database: it has the index \"by_port\" of its own"},
      {"a table", {"CREATE TABLE notes(x)"}, "is no hub database: it has the table \"notes\" of its own"},
      {"a changed table",
       {"ALTER TABLE peers ADD COLUMN Note TEXT"},
       "is no hub database: it has the table \"peers\" in another form than the migrations make it"},
      {"a missing table", {"DROP TABLE signed_out"}, "is no hub database: it lacks the table \"signed_out\""},
      {"a migration of its own",
       {"INSERT INTO migrations VALUES('2099-01-01-later.sql')"},
       "is no hub database: it records migration \"2099-01-01-later.sql\", which is not one of the migrations"},
      {"no migrations", {"DELETE FROM migrations"}, "is no hub database: it records no migrations"},
      {"no migrations table", {"DROP TABLE migrations"}, "is no hub database: it records no migrations"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string file = scratch_.path("changed.sqlite3");
    std::filesystem::copy_file(good, file, std::filesystem::copy_options::overwrite_existing);
    alter(file, c.sql);
    Ran r = hubctl(scratch_, {"-root-dir", root, "restore", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hubctl: restore: " + file + " " + c.err + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(listing(root), files);
    EXPECT_EQ(DumpDatabase(root + "/db.sqlite3"), before);
  }

  // The schema of an older hub (fewer migrations recorded, exactly what
  // they made) is a hub's: the hub upgrades it when it starts.
  std::string older = scratch_.path("older.sqlite3");
  std::filesystem::copy_file(good, older);
  alter(older, {"DROP TABLE session_keys", "DROP TABLE signed_out",
                "DELETE FROM migrations WHERE filename='2026-12-20-session-keys.sql'"});
  auto recorded = QueryColumn(older, "SELECT filename FROM migrations");
  ASSERT_FALSE(recorded.empty());
  Ran restored = hubctl(scratch_, {"-root-dir", root, "restore", older});
  ASSERT_EQ(restored.status, 0) << restored.err;
  auto again = Hub::Start(Hub::Options{.root = root});
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(QueryColumn(root + "/db.sqlite3", "SELECT PeerIP FROM peers"), std::vector<std::string>{"7"});
}

// The file is opened once, and what is checked is what is put in place: a
// file swapped for another under the same name while restore runs either
// is refused or is the good one, never an unchecked one.
TEST_F(CtlTest, RestoreInstallsTheFileItChecked) {
  addPeer(7);
  std::string good = scratch_.path("good.sqlite3"), evil = scratch_.path("evil.sqlite3");
  ASSERT_EQ(ctl({"backup", good}).status, 0);
  std::filesystem::copy_file(good, evil);
  alter(evil, {"CREATE TRIGGER keep AFTER UPDATE ON peers BEGIN SELECT 1; END"});
  std::string root = hub_->root();
  api_.reset();
  hub_.reset();

  const std::string file = scratch_.path("swapped.sqlite3"), tmp = scratch_.path("swapped.tmp");
  // The file is there from the start; the swapper only ever replaces it.
  ASSERT_EQ(::link(good.c_str(), file.c_str()), 0);
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    for (int i = 0; !stop; i++) {
      ::link((i % 2 == 0 ? good : evil).c_str(), tmp.c_str());
      ::rename(tmp.c_str(), file.c_str());
    }
  });
  int installed = 0, refused = 0;
  for (int round = 0; round < 30; round++) {
    Ran r = hubctl(scratch_, {"-root-dir", root, "restore", file});
    if (r.status == 0) {
      installed++;
      EXPECT_EQ(
          QueryColumn(root + "/db.sqlite3", "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name='keep'"),
          std::vector<std::string>{"0"})
          << "round " << round;
    } else {
      refused++;
      EXPECT_EQ(r.err, "hubctl: restore: " + file + " is no hub database: it has the trigger \"keep\" of its own\n");
    }
    for (const auto& e : std::filesystem::directory_iterator(root)) {
      if (e.path().filename().string().starts_with("db.sqlite3.replaced-")) std::filesystem::remove(e.path());
    }
  }
  stop = true;
  swapper.join();
  std::printf("%d restores installed the good file, %d refused the other\n", installed, refused);
  EXPECT_EQ(installed + refused, 30);
  // Nothing of the copies is left behind.
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".db.sqlite3")) << e.path();
  }
}

TEST_F(CtlTest, AuditPrintsTheTrail) {
  std::string log = hub_->root() + "/audit.log";
  // With no log at all, audit must succeed and print nothing.
  std::filesystem::remove(log);
  Ran none = ctl({"audit"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  // Lines as the hub appends them; hubctl gives them back unchanged.
  const std::string lines = "{\"Action\":\"sign-in\"}\n{\"Action\":\"sign-out\"}\n";
  std::ofstream(log, std::ios::app) << lines;
  Ran some = ctl({"audit"});
  EXPECT_EQ(some.status, 0);
  // Only the end is compared, because the hub is still running and may have written entries of its
  // own before these.
  EXPECT_TRUE(some.out.ends_with(lines)) << some.out;
}

}  // namespace
}  // namespace hubtest
