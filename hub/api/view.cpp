#include "hub/api/view.h"

#include <openssl/sha.h>

#include <mutex>

namespace api {

std::string StateTag(std::string_view body) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), md);
  // 128 of the 256 bits: far beyond any chance of two states meeting, in 34
  // bytes of header.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (int i = 0; i < 16; i++) {
    tag += kHex[md[i] >> 4];
    tag += kHex[md[i] & 15];
  }
  tag += '"';
  return tag;
}

std::optional<int64_t> View::Check() {
  auto v = changes_.Version();
  if (!v) return std::nullopt;
  int64_t seen = seen_.load(std::memory_order_acquire);
  if (*v == seen) return v;
  // The version only grows: an older one was read before another caller
  // saw the newer one, and what the view holds now may be newer than it.
  if (*v < seen) return std::nullopt;
  std::unique_lock lock(mu_);
  seen = seen_.load(std::memory_order_relaxed);
  if (*v < seen) return std::nullopt;
  if (*v > seen) {
    peers_.clear();
    networks_.clear();
    seen_.store(*v, std::memory_order_release);
  }
  return v;
}

std::shared_ptr<const db::Peer> View::Peer(std::string_view apiKey) const {
  std::shared_lock lock(mu_);
  auto it = peers_.find(apiKey);
  return it == peers_.end() ? nullptr : it->second;
}

std::shared_ptr<const State> View::Network(int64_t networkID) const {
  std::shared_lock lock(mu_);
  auto it = networks_.find(networkID);
  return it == networks_.end() ? nullptr : it->second;
}

bool View::stands(int64_t version) {
  auto now = changes_.Version();
  return now && *now == version;
}

void View::KeepPeer(const db::Peer& peer, int64_t version) {
  if (!stands(version)) return;
  std::unique_lock lock(mu_);
  if (seen_.load(std::memory_order_relaxed) != version) return;
  peers_.insert_or_assign(peer.APIKey, std::make_shared<const db::Peer>(peer));
}

void View::KeepNetwork(int64_t networkID, std::shared_ptr<const State> state, int64_t version) {
  if (!stands(version)) return;
  std::unique_lock lock(mu_);
  if (seen_.load(std::memory_order_relaxed) != version) return;
  networks_.insert_or_assign(networkID, std::move(state));
}

}  // namespace api
