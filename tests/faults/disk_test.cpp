// A full disk under the root directory: writes fail with a clean 500,
// reads, new visitors and the process go on, and once space is back writes succeed again
// without a restart. A full disk under the audit trail leaves it whole
// lines only.
#include "tests/support/fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "lib/sqliteutil/test_dir.h"
#include "platform/base/encoding.h"

namespace hubtest {
namespace {

// A small tmpfs mounted on a directory for as long as the object lives.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, std::string_view size) : path_(path) {
    std::filesystem::create_directory(path_);
    std::string options = fmt::format("size={},mode=0700", size);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (error_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
  }
  // Why mounting failed; empty when it worked.
  const std::string& error() const { return error_; }
  int64_t freeBytes() const {
    struct statvfs st{};
    if (::statvfs(path_.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  }

 private:
  std::string path_;
  std::string error_;
};

// Writes a file of zeros that leaves about leave bytes free on disk.
void fill(const std::string& path, const SmallDisk& disk, int64_t leave) {
  std::ofstream out(path, std::ios::binary);
  std::string block(64 * 1024, '\0');
  while (disk.freeBytes() > leave + static_cast<int64_t>(block.size())) out.write(block.data(), block.size());
  out.flush();
}

// Writes zeros to path until the disk takes no more.
void fillUp(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string block(64 * 1024, '\0');
  for (size_t size = block.size(); size > 0;) {
    if (::write(fd, block.data(), size) < static_cast<ssize_t>(size)) size /= 2;
  }
  ::close(fd);
}

TEST(DiskTest, FullDiskFailsWritesCleanlyAndRecovers) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for the root directory needs root";
  sqliteutil::TestDir dir;
  std::string root = dir.path("root");
  SmallDisk disk(root, "16m");
  if (!disk.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs for the root directory: " << disk.error();

  auto keep = [](std::string_view l) { return !PlainAccessLine(l); };
  auto started = HubProcess::Start({.root = root, .keep = keep});
  ASSERT_TRUE(started) << started.error().text();
  auto& hub = **started;
  Fixture fx;
  {
    auto service = hub::service::Service::New(hub.dbPath());
    ASSERT_TRUE(service) << service.error().text();
    fx = MakeNetwork(**service, "disk", 1);
  }
  const std::string auth = AuthHeader(fx.peers[0].APIKey);
  Conn peer(hub.port());
  auto registerKeys = [&](std::string_view tag) {
    return peer.Do(hubtest::MakeRequest("POST", "/peer/init/", {auth, "Content-Type: application/json"},
                                        InitBody(fmt::format("enc-{}", tag), fmt::format("sign-{}", tag))));
  };
  auto fetch = [&] { return peer.Do(hubtest::MakeRequest("GET", "/peer/fetch-state/", {auth})); };
  ASSERT_EQ(registerKeys("before").status, 200);

  hubtest::Browser admin(hub.port());
  ASSERT_EQ(admin.SignIn(hub.password()).status, 303);
  ASSERT_EQ(admin.Get("/admin/network/create/").status, 200);

  // Fill the disk, then let new networks use up the rest.
  const std::string filler = root + "/filler";
  fill(filler, disk, 256 * 1024);
  hubtest::Response refused;
  int stored = 0;
  for (int i = 0; i < 4000; ++i) {
    auto r = admin.Post("/admin/network/create/", {{"Name", fmt::format("full{}", i)},
                                                   {"Network", fmt::format("172.{}.{}.0", 16 + i / 256, i % 256)}});
    if (r.status != 303) {
      refused = r;
      break;
    }
    ++stored;
  }
  ASSERT_NE(refused.status, 0) << "the disk never filled up: " << refused.error << ", free " << disk.freeBytes();
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "database or disk is full\n");

  // A new visitor still gets the sign-in page and a session: it takes no
  // room until it signs in.
  hubtest::Client visitor(hub.port());
  auto page = visitor.Get("/sign-in/");
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.headerAll("Set-Cookie").size(), 1u);

  // A registration is refused with SQLite's text and changes nothing; the
  // state is still served from what is stored.
  auto full = registerKeys("full");
  EXPECT_EQ(full.status, 500) << full.error;
  EXPECT_EQ(full.body, "database or disk is full\n");
  auto state = fetch();
  EXPECT_EQ(state.status, 200) << state.error << state.body;
  EXPECT_NE(state.body.find(base::Base64Encode("enc-before")), std::string::npos) << state.body;
  EXPECT_TRUE(hub.Running());

  // Space comes back: the same process writes again.
  std::filesystem::remove(filler);
  auto created = admin.Post("/admin/network/create/", {{"Name", "after"}, {"Network", "172.31.255.0"}});
  EXPECT_EQ(created.status, 303) << created.body;
  auto again = registerKeys("after");
  EXPECT_EQ(again.status, 200) << again.body;
  state = fetch();
  EXPECT_NE(state.body.find(base::Base64Encode("enc-after")), std::string::npos) << state.body;
  EXPECT_EQ(hubtest::QueryColumn(hub.dbPath(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(hub.Running());
  std::printf("%d networks stored before the disk was full\n", stored);
  hub.Kill();
}

// The audit trail on a disk that fills up while the store has room (the
// file is a link into a small tmpfs): a line the disk takes only part of is
// cut back off, so the file is whole JSON lines, and the lines after the
// space came back start on a line of their own.
TEST(DiskTest, FullDiskLeavesTheAuditTrailWholeLines) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for the audit trail needs root";
  sqliteutil::TestDir dir;
  std::string small = dir.path("small");
  SmallDisk disk(small, "256k");
  if (!disk.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs for the audit trail: " << disk.error();
  std::string root = dir.path("root");
  std::filesystem::create_directory(root);
  std::filesystem::create_symlink(small + "/audit.log", root + "/audit.log");

  auto keep = [](std::string_view l) { return !PlainAccessLine(l); };
  auto started = HubProcess::Start({.root = root, .keep = keep});
  ASSERT_TRUE(started) << started.error().text();
  auto& hub = **started;
  hubtest::Browser admin(hub.port());
  ASSERT_EQ(admin.SignIn(hub.password()).status, 303);
  ASSERT_EQ(admin.Get("/admin/network/create/").status, 200);

  fillUp(small + "/filler");
  // Each new network is one line of about 120 bytes: what is left of the
  // file's last page takes a few dozen of them, the first that does not fit
  // tears, and none after it is written.
  int made = 0;
  auto create = [&] {
    int i = made++;
    auto r = admin.Post("/admin/network/create/", {{"Name", fmt::format("audit{}", i)},
                                                   {"Network", fmt::format("10.{}.{}.0", i / 256, i % 256)}});
    EXPECT_EQ(r.status, 303) << r.body;
  };
  auto failures = [&] {
    int n = 0;
    for (const auto& l : hub.lines()) n += l.find("Failed to write audit log: ") != std::string::npos;
    return n;
  };
  for (int i = 0; i < 200 && failures() < 3; ++i) create();
  ASSERT_GE(failures(), 3) << "the audit trail never filled its disk";
  auto whole = [&](std::string_view when) {
    SCOPED_TRACE(when);
    std::ifstream in(root + "/audit.log", std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_TRUE(text.empty() || text.back() == '\n') << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    std::vector<std::string> names;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      std::string line = text.substr(at, end - at);
      at = end + 1;
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      EXPECT_FALSE(ec) << "not one JSON object: " << line;
      if (!ec && v.is_object() && v.as_object().contains("Name")) {
        names.push_back(std::string(v.as_object().at("Name").as_string()));
      }
    }
    return names;
  };
  auto during = whole("on the full disk");
  ASSERT_FALSE(during.empty());
  EXPECT_LT(during.size(), static_cast<size_t>(made));

  std::filesystem::remove(small + "/filler");
  create();
  auto after = whole("after space came back");
  ASSERT_EQ(after.size(), during.size() + 1);
  EXPECT_EQ(after.back(), fmt::format("audit{}", made - 1));
  EXPECT_TRUE(hub.Running());
  std::printf("%zu of %d lines written on the full disk\n", during.size(), made - 1);
  hub.Kill();
}

}  // namespace
}  // namespace hubtest
