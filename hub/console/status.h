// What the console shows of a peer beside its record: whether it has
// registered, with short fingerprints of its two keys; when it was last
// heard from; and when its record last changed. The record's Version holds
// that second: identifiers are Unix seconds shifted left by 26 (idgen).
//
//   auto status = PeerStatus(ctx.service, peer);
//   // {"Registered": true, "EncKey": "3f2a9c1e", "LastSeen": "2 min ago", ...}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hub/service/service.h"
#include "hub/store/records.h"
#include "platform/tmpl/value.h"

namespace hub::console {

// How long before now the second t was, in the largest whole unit: "12 s
// ago", "2 min ago", "5 h ago", "3 d ago"; "never" without t. A t after now
// (a clock set back) reads as "0 s ago".
std::string AgoText(std::optional<int64_t> t, int64_t now);

// The second t in UTC as "2026-12-20 17:30:05 UTC", and as the machine
// form of an HTML time element, "2026-12-20T17:30:05Z".
std::string UtcText(int64_t t);
std::string UtcDatetime(int64_t t);

// The SHA-256 of a key's bytes in hexadecimal, whole (64 digits), and its
// first 8 digits as the console shows it; both empty for an absent or empty
// key.
std::string KeyDigest(const store::Bytes& key);
std::string KeyFingerprint(const store::Bytes& key);

// The second of a Version.
inline int64_t VersionSeconds(int64_t version) { return version >> 26; }

// The page record of a peer's status: PeerIP, Name, Registered (a
// registered encryption key), EncKey and SignKey (fingerprints, empty when
// not set), EncDigest and SignDigest (the whole digests the fingerprints
// begin), LastSeen and Changed (AgoText), LastSeenAt and ChangedAt
// (UtcText, empty when never) and LastSeenDatetime and ChangedDatetime
// (UtcDatetime).
tmpl::Value PeerStatusValue(const store::Peer& p, std::optional<int64_t> lastSeen, int64_t now);

// The status of p now, with its last-seen time from service; and the same
// for each of peers, as a list.
tmpl::Value PeerStatus(const service::Service& service, const store::Peer& p);
tmpl::Value PeerStatuses(const service::Service& service, const std::vector<store::Peer>& peers);

}  // namespace hub::console
