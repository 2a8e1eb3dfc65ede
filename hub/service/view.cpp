#include "hub/service/view.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

namespace hub::service {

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

// An entry of the clock's ring: a peer, or the state of a network.
struct View::Node {
  Node* prev = nullptr;
  Node* next = nullptr;
  std::atomic<bool> used{true};  // set by readers under the shared lock
  bool peer = false;
  uint64_t bytes = 0;  // what the entry counts for against the limit

  void mark() {
    if (!used.load(std::memory_order_relaxed)) used.store(true, std::memory_order_relaxed);
  }
};

// A stored peer in one allocation: its numbers here, its five texts right
// after (APIKey, Name, PublicIP, PubKey, PubSignKey).
struct View::PeerEntry : Node {
  Slot* slot = nullptr;  // its network's
  int64_t version = 0;
  uint16_t port = 0;
  uint8_t peerIP = 0;
  bool relay = false;
  uint8_t present = 0;  // bit i: text i is there (the byte strings may be absent)
  std::array<uint16_t, 5> lengths{};

  std::string_view text(int i) const {
    const char* p = reinterpret_cast<const char*>(this + 1);
    for (int k = 0; k < i; ++k) p += lengths[k];
    return {p, lengths[i]};
  }
  store::Bytes bytesAt(int i) const {
    if (!(present >> i & 1)) return std::nullopt;
    return std::string(text(i));
  }

  // Null when a text is too long to be kept here.
  static PeerEntry* make(const store::Peer& p, Slot* slot) {
    auto bytes = [](const store::Bytes& b) { return b ? std::string_view(*b) : std::string_view(); };
    const std::string_view texts[5] = {p.APIKey, p.Name, bytes(p.PublicIP), bytes(p.PubKey), bytes(p.PubSignKey)};
    size_t total = 0;
    for (auto t : texts) {
      if (t.size() > std::numeric_limits<uint16_t>::max()) return nullptr;
      total += t.size();
    }
    void* mem = ::operator new(sizeof(PeerEntry) + total);
    auto* e = new (mem) PeerEntry();
    e->peer = true;
    e->slot = slot;
    e->version = p.Version;
    e->port = p.Port;
    e->peerIP = p.PeerIP;
    e->relay = p.Relay;
    e->present = static_cast<uint8_t>(3 | (p.PublicIP ? 4 : 0) | (p.PubKey ? 8 : 0) | (p.PubSignKey ? 16 : 0));
    char* out = reinterpret_cast<char*>(e + 1);
    for (int i = 0; i < 5; ++i) {
      e->lengths[i] = static_cast<uint16_t>(texts[i].size());
      std::memcpy(out, texts[i].data(), texts[i].size());
      out += texts[i].size();
    }
    // The set's slot and the network's list of its peers besides.
    e->bytes = sizeof(PeerEntry) + total + 24;
    return e;
  }
  static void destroy(PeerEntry* e) {
    e->~PeerEntry();
    ::operator delete(e);
  }

  store::Peer unpack(int64_t networkID) const {
    store::Peer p;
    p.NetworkID = networkID;
    p.PeerIP = peerIP;
    p.Version = version;
    p.APIKey = text(0);
    p.Name = text(1);
    p.PublicIP = bytesAt(2);
    p.Port = port;
    p.Relay = relay;
    p.PubKey = bytesAt(3);
    p.PubSignKey = bytesAt(4);
    return p;
  }
};

// What the view holds of one network: its state, and its peers.
struct View::Slot {
  struct StateNode : Node {
    Slot* slot = nullptr;
  } node;  // in the ring while state is held
  int64_t id = 0;
  std::shared_ptr<const State> state;
  std::vector<PeerEntry*> peers;
};

namespace {

// The slot, its map entry and its unique_ptr.
constexpr uint64_t kSlotOverhead = 96;
// The control block and the State of a state's allocation.
constexpr uint64_t kStateOverhead = 48;

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

size_t View::KeyHash::operator()(const PeerEntry* e) const { return (*this)(e->text(0)); }

bool View::KeyEqual::operator()(std::string_view key, const PeerEntry* e) const { return key == e->text(0); }

uint32_t View::stripeOf(int64_t networkID) {
  return static_cast<uint32_t>(mix(static_cast<uint64_t>(networkID)) % kStripes);
}

uint32_t View::stripeOf(const Place& place) {
  uint64_t h = mix(static_cast<uint64_t>(place.networkID)) ^ (uint64_t{place.peerIP} + 1) * 0x9e3779b97f4a7c15ULL;
  return static_cast<uint32_t>(mix(h) % kStripes);
}

View::View(sqlcore::ChangeFeed& changes, uint64_t limitBytes) : changes_(changes), limit_(limitBytes) {}

void View::SetLimit(uint64_t limitBytes) {
  std::unique_lock lock(mu_);
  limit_ = limitBytes;
  makeRoom();
}

View::~View() {
  std::unique_lock lock(mu_);
  dropAll();
}

std::optional<View::Ticket> View::Check() {
  auto v = changes_.Version();
  if (!v) return std::nullopt;
  uint64_t writes = writes_.load(std::memory_order_acquire);
  int64_t seen = seen_.load(std::memory_order_acquire);
  if (*v == seen) return Ticket{*v, writes};
  // The version only grows: an older one was read before another caller
  // saw the newer one, and what the view holds now may be newer than it.
  if (*v < seen) return std::nullopt;
  std::unique_lock lock(mu_);
  seen = seen_.load(std::memory_order_relaxed);
  if (*v < seen) return std::nullopt;
  if (*v > seen) {
    dropAll();
    // The first version seen is no commit of anyone's.
    if (seen >= 0) drops_.fetch_add(1, std::memory_order_relaxed);
    seen_.store(*v, std::memory_order_release);
  }
  return Ticket{*v, writes_.load(std::memory_order_relaxed)};
}

std::optional<store::Peer> View::Peer(std::string_view apiKey) {
  std::shared_lock lock(mu_);
  auto it = peers_.find(apiKey);
  if (it == peers_.end()) return std::nullopt;
  (*it)->mark();
  return (*it)->unpack((*it)->slot->id);
}

std::shared_ptr<const State> View::Network(int64_t networkID) {
  std::shared_lock lock(mu_);
  auto it = networks_.find(networkID);
  if (it == networks_.end() || !it->second->state) return nullptr;
  it->second->node.mark();
  return it->second->state;
}

std::optional<View::Found> View::Fetch(std::string_view apiKey) {
  std::shared_lock lock(mu_);
  auto it = peers_.find(apiKey);
  if (it == peers_.end()) return std::nullopt;
  PeerEntry* e = *it;
  Slot* s = e->slot;
  if (!s->state) return std::nullopt;
  e->mark();
  s->node.mark();
  return Found{Place{s->id, e->peerIP}, s->state};
}

bool View::stands(int64_t version) {
  auto now = changes_.Version();
  return now && *now == version;
}

bool View::keepable(const Ticket& ticket, uint32_t stripe) const {
  const Stripe& s = stripes_[stripe];
  return seen_.load(std::memory_order_relaxed) == ticket.version && s.pending == 0 && s.last <= ticket.writes;
}

void View::KeepPeer(const store::Peer& peer, const Ticket& ticket) {
  if (!stands(ticket.version)) return;
  std::unique_lock lock(mu_);
  if (!keepable(ticket, stripeOf(Place{peer.NetworkID, peer.PeerIP}))) return;
  if (peers_.find(std::string_view(peer.APIKey)) != peers_.end()) return;
  Slot& s = slot(peer.NetworkID);
  // A key held for the same place was read before this one: this read is
  // the later, and the store holds one peer at a place.
  for (PeerEntry* old : s.peers) {
    if (old->peerIP == peer.PeerIP) {
      dropPeer(old);
      break;
    }
  }
  PeerEntry* e = PeerEntry::make(peer, &s);
  if (!e || e->bytes > limit_) {
    if (e) PeerEntry::destroy(e);
    eraseIfEmpty(s);
    return;
  }
  peers_.insert(e);
  s.peers.push_back(e);
  link(e);
  bytes_ += e->bytes;
  makeRoom();
}

void View::KeepNetwork(int64_t networkID, std::shared_ptr<const State> state, const Ticket& ticket) {
  if (!stands(ticket.version)) return;
  const uint64_t bytes = state->body.capacity() + state->etag.capacity() + kStateOverhead;
  std::unique_lock lock(mu_);
  if (bytes > limit_ || !keepable(ticket, stripeOf(networkID))) return;
  Slot& s = slot(networkID);
  if (s.state) return;
  s.state = std::move(state);
  s.node.bytes = bytes;
  link(&s.node);
  bytes_ += bytes;
  ++states_;
  makeRoom();
}

View::Write View::Writing(std::span<const int64_t> networks, std::span<const Place> places) {
  std::vector<uint32_t> stripes;
  stripes.reserve(networks.size() + places.size());
  std::unique_lock lock(mu_);
  const uint64_t n = writes_.fetch_add(1, std::memory_order_acq_rel) + 1;
  auto start = [&](uint32_t stripe) {
    stripes.push_back(stripe);
    stripes_[stripe].pending++;
    stripes_[stripe].last = n;
  };
  for (int64_t id : networks) {
    start(stripeOf(id));
    if (auto it = networks_.find(id); it != networks_.end()) {
      Slot& s = *it->second;
      dropState(s);
      eraseIfEmpty(s);
    }
  }
  for (const Place& p : places) {
    start(stripeOf(p));
    if (auto it = networks_.find(p.networkID); it != networks_.end()) {
      Slot& s = *it->second;
      auto e = std::find_if(s.peers.begin(), s.peers.end(), [&](PeerEntry* x) { return x->peerIP == p.peerIP; });
      if (e != s.peers.end()) dropPeer(*e);
      eraseIfEmpty(s);
    }
  }
  return Write(this, std::move(stripes));
}

void View::Changed(int64_t networkID) {
  std::unique_lock lock(mu_);
  const uint64_t n = writes_.fetch_add(1, std::memory_order_acq_rel) + 1;
  stripes_[stripeOf(networkID)].last = n;
  for (int ip = 0; ip < 256; ip++) stripes_[stripeOf(Place{networkID, static_cast<uint8_t>(ip)})].last = n;
  if (auto it = networks_.find(networkID); it != networks_.end()) {
    Slot& s = *it->second;
    dropState(s);
    while (!s.peers.empty()) dropPeer(s.peers.back());
    eraseIfEmpty(s);
  }
}

View::Write::~Write() {
  if (view_) view_->ended(stripes_);
}

void View::ended(const std::vector<uint32_t>& stripes) {
  std::unique_lock lock(mu_);
  const uint64_t n = writes_.fetch_add(1, std::memory_order_acq_rel) + 1;
  for (uint32_t stripe : stripes) {
    stripes_[stripe].pending--;
    stripes_[stripe].last = n;
  }
}

View::Stats View::stats() const {
  std::shared_lock lock(mu_);
  return Stats{bytes_,        limit_,  evictions_.load(std::memory_order_relaxed),
               peers_.size(), states_, drops_.load(std::memory_order_relaxed)};
}

void View::dropAll() {
  for (PeerEntry* e : peers_) PeerEntry::destroy(e);
  peers_.clear();
  networks_.clear();
  hand_ = nullptr;
  bytes_ = 0;
  states_ = 0;
}

View::Slot& View::slot(int64_t networkID) {
  auto [it, fresh] = networks_.try_emplace(networkID);
  if (fresh) {
    it->second = std::make_unique<Slot>();
    it->second->id = networkID;
    it->second->node.slot = it->second.get();
    bytes_ += kSlotOverhead;
  }
  return *it->second;
}

void View::dropPeer(PeerEntry* e) {
  unlink(e);
  peers_.erase(e);
  auto& list = e->slot->peers;
  auto at = std::find(list.begin(), list.end(), e);
  *at = list.back();
  list.pop_back();
  bytes_ -= e->bytes;
  PeerEntry::destroy(e);
}

void View::dropState(Slot& s) {
  if (!s.state) return;
  unlink(&s.node);
  bytes_ -= s.node.bytes;
  s.state.reset();
  --states_;
}

void View::eraseIfEmpty(Slot& s) {
  if (s.state || !s.peers.empty()) return;
  bytes_ -= kSlotOverhead;
  networks_.erase(s.id);
}

void View::link(Node* n) {
  n->used.store(true, std::memory_order_relaxed);
  if (!hand_) {
    n->prev = n->next = n;
    hand_ = n;
    return;
  }
  // Just behind the hand: the last it comes to.
  n->next = hand_;
  n->prev = hand_->prev;
  hand_->prev->next = n;
  hand_->prev = n;
}

void View::unlink(Node* n) {
  if (n->next == n) {
    hand_ = nullptr;
  } else {
    if (hand_ == n) hand_ = n->next;
    n->prev->next = n->next;
    n->next->prev = n->prev;
  }
  n->prev = n->next = nullptr;
}

void View::makeRoom() {
  // Every turn clears a mark or drops an entry, and no mark is set while
  // the lock is held: the loop ends within two rounds of the ring.
  while (bytes_ > limit_ && hand_) {
    Node* n = hand_;
    hand_ = n->next;
    if (n->used.load(std::memory_order_relaxed)) {
      n->used.store(false, std::memory_order_relaxed);
      continue;
    }
    evictions_.fetch_add(1, std::memory_order_relaxed);
    if (n->peer) {
      auto* e = static_cast<PeerEntry*>(n);
      Slot& s = *e->slot;
      dropPeer(e);
      eraseIfEmpty(s);
    } else {
      Slot& s = *static_cast<Slot::StateNode*>(n)->slot;
      dropState(s);
      eraseIfEmpty(s);
    }
  }
}

}  // namespace hub::service
