/*
 * Drives Audit through its public methods on a log in a test directory and reads the file back.
 * The fixture pins the service clock, so the time in a line is known and whole lines can be
 * compared as text. Besides the fields of each action, the tests cover the file's mode, the
 * cutting of a torn last line, a path that cannot be opened, and two writers at once.
 */
#include "hub/service/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "hub/service/clock.h"
#include "hub/service/service.h"
#include "lib/sqliteutil/test_dir.h"

namespace hub::service {
namespace {

namespace json = boost::json;

std::vector<std::string> readLines(const std::string& path) {
  // getline also returns a last line that has no line feed, so this cannot tell a whole line from
  // a torn one; the test of torn lines reads the raw text instead.
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class AuditTest : public ::testing::Test {
 protected:
  // 2025-12-20T17:30:00Z
  void SetUp() override {
    SetClockForTesting([] { return 1766251800; });
  }
  // The clock is shared by the whole process, so without this later tests would run at the fixed
  // time.
  void TearDown() override { SetClockForTesting({}); }
  sqliteutil::TestDir dir_;
};

TEST_F(AuditTest, EachActionIsOneLineOfItsFields) {
  // The name holds quotes and a line feed, which must be escaped for the record to stay on one
  // line. The address has an explicit length because its last byte is zero.
  store::Network n{7, "net \"one\"\n", std::string("\x0a\x01\x02\x00", 4)};
  store::Peer p;
  p.NetworkID = 7;
  p.PeerIP = 9;
  p.Name = "laptop";
  // The API key and both public keys hold marker words that the loop at the end looks for and must
  // not find.
  p.APIKey = "SECRETAPIKEYSECRETAPIKEYSECRETAP";
  p.PubKey = "enc-key-bytes";
  p.PubSignKey = "sign-key-bytes";
  p.PublicIP = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01";
  p.Port = 456;
  p.Relay = true;

  std::string path = RootFile(dir_.dir().string() + "/", kAuditFile);
  EXPECT_EQ(path, dir_.path("audit.log"));
  Audit audit(path);
  ASSERT_FALSE(audit.error()) << audit.error().text();
  const std::string t = R"({"Time":"2025-12-20T17:30:00Z",)";
  struct Case {
    std::function<void()> act;
    std::string want;
  } cases[] = {
      {[&] { audit.SignIn("127.0.0.1:4000", true); },
       R"("Action":"sign-in","Client":"127.0.0.1:4000","Success":true})"},
      {[&] { audit.SignIn("[::1]:4000", false); }, R"("Action":"sign-in","Client":"[::1]:4000","Success":false})"},
      {[&] { audit.SignOut("c"); }, R"("Action":"sign-out","Client":"c"})"},
      {[&] { audit.PasswordChange("c", {}); }, R"("Action":"password-change","Client":"c","Success":true})"},
      {[&] { audit.PasswordChange("c", base::Error::New("password is too short")); },
       R"("Action":"password-change","Client":"c","Success":false,"Error":"password is too short"})"},
      {[&] { audit.NetworkCreate("c", n); },
       R"("Action":"network-create","Client":"c","NetworkID":7,"Name":"net \"one\"\n","Network":"10.1.2.0"})"},
      {[&] { audit.NetworkEdit("c", n); },
       R"("Action":"network-edit","Client":"c","NetworkID":7,"Name":"net \"one\"\n","Network":"10.1.2.0"})"},
      {[&] { audit.NetworkDelete("c", n); },
       R"("Action":"network-delete","Client":"c","NetworkID":7,"Name":"net \"one\"\n","Network":"10.1.2.0"})"},
      {[&] { audit.PeerCreate("c", p); },
       R"("Action":"peer-create","Client":"c","NetworkID":7,"PeerIP":9,"Name":"laptop","PublicIP":"2001:db8::1","Port":456,"Relay":true})"},
      {[&] { audit.PeerEdit("c", p); },
       R"("Action":"peer-edit","Client":"c","NetworkID":7,"PeerIP":9,"Name":"laptop","PublicIP":"2001:db8::1","Port":456,"Relay":true})"},
      {[&] { audit.PeerDelete("c", p); },
       R"("Action":"peer-delete","Client":"c","NetworkID":7,"PeerIP":9,"Name":"laptop"})"},
      {[&] { audit.PeerRotateKey("hubctl", p); },
       R"("Action":"peer-rotate-key","Client":"hubctl","NetworkID":7,"PeerIP":9,"Name":"laptop"})"},
      {[&] { audit.PeerRegister("c", p, true); },
       R"("Action":"peer-register","Client":"c","NetworkID":7,"PeerIP":9,"Name":"laptop","First":true})"},
      // A name written to the store by hand, not UTF-8: the line still is.
      {[&] {
         // 0xe9 opens a three-byte UTF-8 sequence that 0x1b cannot continue, so it becomes U+FFFD,
         // the bytes EF BF BD. 0x1b is valid by itself and is only escaped by JSON. The expected
         // text is in pieces because a raw string does not read \x escapes.
         store::Peer odd = p;
         odd.Name = "caf\xe9\x1b";
         audit.PeerRegister("c", odd, false);
       },
       R"("Action":"peer-register","Client":"c","NetworkID":7,"PeerIP":9,"Name":"caf)"
       "\xEF\xBF\xBD"
       R"(\u001b","First":false})"},
  };
  // The actions run in table order, so line i of the file belongs to case i.
  for (const auto& c : cases) c.act();
  auto lines = readLines(path);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i], t + cases[i].want);
    EXPECT_EQ(lines[i].find("SECRET"), std::string::npos);
    EXPECT_EQ(lines[i].find("key-bytes"), std::string::npos);
    EXPECT_NO_THROW(json::parse(lines[i]));
  }
}

TEST_F(AuditTest, FileHasMode0600AndKeepsEarlierLines) {
  std::string path = dir_.path("audit.log");
  std::ofstream(path) << "earlier\n";
  ::chmod(path.c_str(), 0644);
  {
    Audit audit(path);
    audit.SignOut("c");
  }
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier");

  std::string fresh = dir_.path("fresh.log");
  {
    Audit audit(fresh);
  }
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// A line an earlier writer left without its end (killed in the middle of
// a write) is cut off when the file is opened, so the next line starts on a
// line of its own; whole lines stay, however long.
TEST_F(AuditTest, OpeningCutsATornLastLine) {
  // Both lengths exceed the 4096 bytes read at a time when Audit looks back for a line feed. With
  // 9001 whole bytes and 5000 torn ones, the first read covers 9905 to 14001 and finds none; the
  // second starts at 5809 and finds it at 9000, so 9001 bytes are kept.
  const std::string longLine = std::string(9000, 'x') + "\n";
  struct Case {
    std::string name, before, kept;
  } kCases[] = {
      {"torn after whole lines", "one\ntwo\n{\"Time\":\"2026", "one\ntwo\n"},
      {"torn after a long line", longLine + std::string(5000, 'y'), longLine},
      {"torn only", std::string(5000, 'y'), ""},
      {"whole", "one\n", "one\n"},
      {"empty", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.path("torn.log");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.before;
    {
      Audit audit(path);
      ASSERT_FALSE(audit.error());
      audit.SignOut("c");
    }
    std::ifstream in(path, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    // The test must stop here on failure, as substr below throws when the text is shorter than
    // kept.
    ASSERT_TRUE(text.starts_with(c.kept));
    EXPECT_TRUE(text.substr(c.kept.size()).starts_with("{\"Time\":")) << text.substr(c.kept.size(), 40);
    EXPECT_TRUE(text.ends_with("\"Action\":\"sign-out\",\"Client\":\"c\"}\n"));
  }
}

TEST_F(AuditTest, UnopenableFileIsAnErrorAndWritesNothing) {
  // Opening creates a missing file but not a missing directory, so this open fails.
  Audit audit(dir_.path("missing/audit.log"));
  ASSERT_TRUE(audit.error());
  EXPECT_NE(audit.error().text().find("missing/audit.log: No such file or directory"), std::string::npos)
      << audit.error().text();
  audit.SignOut("c");  // no crash, no file
  EXPECT_FALSE(std::filesystem::exists(dir_.path("missing")));
}

// Two writers on the file, as the hub and hubctl are, each from many
// threads: every line arrives whole.
TEST_F(AuditTest, ConcurrentLinesStayWhole) {
  std::string path = dir_.path("audit.log");
  // Each Audit has its own mutex and its own open of the file. The mutex keeps apart the threads
  // that share one Audit; the file lock keeps the two Audits apart, even within one process.
  Audit a(path), b(path);
  store::Peer p;
  p.Name = std::string(3000, 'n');  // lines longer than a pipe's atomic write
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads write through a and even ones through b, so 8 threads of 200 lines make 1600.
      for (int i = 0; i < 200; ++i) (t % 2 ? a : b).PeerEdit(fmt::format("t{}", t), p);
    });
  }
  for (auto& t : threads) t.join();
  auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& line : lines) {
    // parse throws on a line broken by another, which fails the test; the length check catches a
    // name that lost or gained bytes.
    auto v = json::parse(line);
    ASSERT_EQ(v.at("Name").as_string().size(), 3000u);
  }
}

}  // namespace
}  // namespace hub::service
