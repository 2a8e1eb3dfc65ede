/*
 * Turns a peer's stored record and last-seen time into the text fields a console page shows.
 * PeerStatuses calls PeerStatus for each peer, which fetches the last-seen time and the clock and
 * passes both to PeerStatusValue; that one takes all its input as arguments, so it can be tested
 * with fixed times. Times are Unix seconds throughout, and nothing here keeps state.
 */
#include "hub/console/status.h"

#include <openssl/evp.h>

#include <ctime>

#include <fmt/format.h>

#include "hub/service/clock.h"

namespace hub::console {

std::string AgoText(std::optional<int64_t> t, int64_t now) {
  if (!t) return "never";
  int64_t d = now > *t ? now - *t : 0;
  if (d < 60) return fmt::format("{} s ago", d);
  // Division drops the remainder, so an age is never overstated: 150 s reads as 2 min, 3599 s as
  // 59 min.
  if (d < 3600) return fmt::format("{} min ago", d / 60);
  if (d < 86400) return fmt::format("{} h ago", d / 3600);
  return fmt::format("{} d ago", d / 86400);
}

namespace {

// gmtime_r fills the caller's struct, where gmtime would share one static buffer between threads.
std::tm utc(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::string UtcText(int64_t t) {
  std::tm tm = utc(t);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string UtcDatetime(int64_t t) {
  std::tm tm = utc(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string KeyDigest(const store::Bytes& key) {
  if (!key || key->empty()) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A digest that fails gives the same empty text as a missing key, so no partial hash is shown.
  if (EVP_Digest(key->data(), key->size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) fmt::format_to(std::back_inserter(hex), "{:02x}", md[i]);
  return hex;
}

// An empty digest stays empty: substr from 0 is valid on an empty string.
std::string KeyFingerprint(const store::Bytes& key) { return KeyDigest(key).substr(0, 8); }

tmpl::Value PeerStatusValue(const store::Peer& p, std::optional<int64_t> lastSeen, int64_t now) {
  // The shift drops the low 26 bits of Version and leaves its second, so no separate change time
  // is needed.
  int64_t changed = VersionSeconds(p.Version);
  return tmpl::Record{
      {"PeerIP", p.PeerIP},
      {"Name", p.Name},
      {"Registered", p.PubKey.has_value() && !p.PubKey->empty()},
      {"EncKey", KeyFingerprint(p.PubKey)},
      {"SignKey", KeyFingerprint(p.PubSignKey)},
      {"EncDigest", KeyDigest(p.PubKey)},
      {"SignDigest", KeyDigest(p.PubSignKey)},
      {"LastSeen", AgoText(lastSeen, now)},
      {"LastSeenAt", lastSeen ? UtcText(*lastSeen) : std::string()},
      {"LastSeenDatetime", lastSeen ? UtcDatetime(*lastSeen) : std::string()},
      {"Changed", AgoText(changed, now)},
      {"ChangedAt", UtcText(changed)},
      {"ChangedDatetime", UtcDatetime(changed)},
  };
}

tmpl::Value PeerStatus(const service::Service& service, const store::Peer& p) {
  // The clock is read anew for each peer, so in a long list the ages may be reckoned from
  // different seconds.
  return PeerStatusValue(p, service.GetPeerLastSeen(p.NetworkID, p.PeerIP), service::now());
}

tmpl::Value PeerStatuses(const service::Service& service, const std::vector<store::Peer>& peers) {
  std::vector<tmpl::Value> out;
  out.reserve(peers.size());
  for (const auto& p : peers) out.push_back(PeerStatus(service, p));
  return tmpl::Value(std::move(out));
}

}  // namespace hub::console
