/*
 * Checks the status texts against one fixed second, 1798219805, which is 2026-12-25 17:30:05 UTC,
 * so no result depends on the real clock. The helpers for ages, times and key digests are tested
 * first, each by itself, and then the whole record through PeerStatusValue, which needs no
 * service.
 */
#include "hub/console/status.h"

#include <gtest/gtest.h>

#include <string>

namespace hub::console {
namespace {

TEST(PeerStatus, AgoText) {
  // The cases sit on both sides of the minute and hour limits, where a wrong comparison would
  // show, and include a time 30 s ahead, which must read as 0 s.
  constexpr int64_t kNow = 1'798'219'805;
  const struct {
    std::optional<int64_t> t;
    std::string want;
  } kCases[] = {
      {std::nullopt, "never"},           {kNow, "0 s ago"},        {kNow + 30, "0 s ago"},
      {kNow - 59, "59 s ago"},           {kNow - 60, "1 min ago"}, {kNow - 150, "2 min ago"},
      {kNow - 3599, "59 min ago"},       {kNow - 3600, "1 h ago"}, {kNow - 86399, "23 h ago"},
      {kNow - 86400 * 3 - 5, "3 d ago"},
  };
  for (const auto& c : kCases) {
    // Names the failing case by its expected text, since all cases share one EXPECT.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(AgoText(c.t, kNow), c.want);
  }
}

TEST(PeerStatus, Times) {
  EXPECT_EQ(UtcText(1'798'219'805), "2026-12-25 17:30:05 UTC");
  EXPECT_EQ(UtcDatetime(1'798'219'805), "2026-12-25T17:30:05Z");
  EXPECT_EQ(UtcText(0), "1970-01-01 00:00:00 UTC");
  // The low bits 0x12345 lie below bit 26 and must vanish in the shift.
  EXPECT_EQ(VersionSeconds((int64_t{1'798'219'805} << 26) | 0x12345), 1'798'219'805);
}

TEST(PeerStatus, KeyFingerprint) {
  EXPECT_EQ(KeyFingerprint(std::nullopt), "");
  EXPECT_EQ(KeyFingerprint(std::string()), "");
  EXPECT_EQ(KeyFingerprint(std::string("enc")), "5fb2ab76");
  // The key is 32 raw bytes of value 1, not text: the digest covers the bytes as they are.
  EXPECT_EQ(KeyFingerprint(std::string(32, '\x01')), "72cd6e84");
  // The fingerprint is the digest's start; sha256("enc"), as sha256sum gives it.
  EXPECT_EQ(KeyDigest(std::string("enc")), "5fb2ab76ed9bda034b192c48c7069359252fccda168d925acc0ae7d316c0b53e");
  EXPECT_EQ(KeyDigest(std::nullopt), "");
  EXPECT_EQ(KeyDigest(std::string()), "");
}

TEST(PeerStatus, Record) {
  constexpr int64_t kNow = 1'798'219'805;
  store::Peer p;
  p.PeerIP = 7;
  p.Name = "alpha";
  // Built the way VersionSeconds takes it apart: 120 s before kNow, so Changed reads 2 min ago and
  // the time 17:28:05.
  p.Version = (kNow - 120) << 26;
  // The keys are present but empty, which must count as unregistered just like absent ones.
  p.PubKey = std::string();
  p.PubSignKey = std::string();
  auto fresh = PeerStatusValue(p, std::nullopt, kNow);
  EXPECT_FALSE(fresh.Field("Registered")->AsBool());
  EXPECT_EQ(fresh.Field("EncKey")->AsText(), "");
  EXPECT_EQ(fresh.Field("LastSeen")->AsText(), "never");
  EXPECT_EQ(fresh.Field("LastSeenAt")->AsText(), "");
  EXPECT_EQ(fresh.Field("Changed")->AsText(), "2 min ago");
  EXPECT_EQ(fresh.Field("ChangedDatetime")->AsText(), "2026-12-25T17:28:05Z");

  // Only the encryption key is set: that alone makes the peer registered, while the signing key's
  // fields stay empty.
  p.PubKey = "enc";
  auto registered = PeerStatusValue(p, kNow - 5, kNow);
  EXPECT_TRUE(registered.Field("Registered")->AsBool());
  EXPECT_EQ(registered.Field("EncKey")->AsText(), "5fb2ab76");
  EXPECT_EQ(registered.Field("SignKey")->AsText(), "");
  EXPECT_EQ(registered.Field("EncDigest")->AsText().substr(0, 8), "5fb2ab76");
  EXPECT_EQ(registered.Field("EncDigest")->AsText().size(), 64u);
  EXPECT_EQ(registered.Field("SignDigest")->AsText(), "");
  EXPECT_EQ(registered.Field("LastSeen")->AsText(), "5 s ago");
  EXPECT_EQ(registered.Field("LastSeenAt")->AsText(), "2026-12-25 17:30:00 UTC");
  EXPECT_EQ(registered.Field("PeerIP")->AsUint(), 7u);
}

}  // namespace
}  // namespace hub::console
