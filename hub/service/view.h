// The peers' view of the store, kept in memory: for each network the text of
// its state as a fetch would write it now, with the text's entity tag, and
// for each API key the stored peer that the key gate hands on.
//
//   auto t = view.Check();                          // nullopt: ask the store
//   if (t) if (auto s = view.Network(id)) ...        // from memory
//   ... read the state from the store ...
//   if (t) view.KeepNetwork(id, state, *t);         // kept if still exact
//
//   { auto w = view.Writing({id}, {{id, ip}});  ... write and commit ... }
//
// The view is exact at every moment: what it answers is what a read of the
// store would give at that moment, so the first request that starts after
// a commit has completed sees that commit. The hub tells two kinds of
// commit apart by where they run:
//
// - The hub's own writes of peers and networks run on the connection of
//   sqliteutil::Changes, whose data version their commits leave where it
//   was. Each names, before its transaction begins, the networks and the
//   places (NetworkID, PeerIP) of the peers it may change (Writing): their
//   entries are dropped at once, and until the write has ended, after its
//   transaction is over, none of them is answered from the view or kept in
//   it. Everything else stays.
// - Every other commit (of the handle's pool, of another process on the
//   file: an operator's sqlite3 shell, hubctl) moves that data version.
//   Check, which comes before anything is answered, reads it (30 ns while
//   nothing committed: the log index header, bench/store_bench) and drops
//   everything when it moved. So does a restart of the log by another
//   connection; the hub's own truncating checkpoints run on the Changes
//   connection and do not count.
// Commits that can never change a state or a peer (the browser sessions,
// the admin password) run on the Changes connection and name nothing.
//
// A read of the store that may fill the view begins with Check, whose
// Ticket holds the data version and the number of writes begun and ended so
// far. What it read is kept only if, under the lock that writes take too,
// the version still stands (read again), nothing was dropped since the
// ticket, and no write of that entry is under way or has ended since the
// ticket. Why a kept entry E is never stale when answered, for any commit C
// that changed it:
// - C of another connection moved the version before it completed. If it
//   completed before the version was read again for the keeping, that read
//   shows it and E is refused. Otherwise the first Check that starts after
//   C completed sees the version move and drops everything, under the lock
//   that keeping takes: before the keeping, which is then refused (a drop
//   since the ticket), or after it, which drops E; either way before
//   anything is answered from the view after C.
// - C of a write through the hub lies between its start and its end. A
//   start after E was kept dropped E. A start before: either the write was
//   under way when E was kept (refused), or it had ended before, and then
//   after the ticket (refused) or before it, when C had completed before
//   the read began, which therefore saw C.
// Writes count by stripe: each network and place falls into one of 4096
// by its hash, so a write of one may refuse the keeping of another in its
// stripe (which costs a read again), and never lets a stale one in.
//
// The view holds at most limitBytes (estimated as the bytes of its texts
// and a fixed overhead per entry: states and peers together). Past it,
// what was not used since the clock's hand last passed goes first: every
// entry kept or answered is marked used; the hand goes round, clearing the
// mark of a used entry and dropping one that is not (an approximation of
// least recently used that costs an answer no more than a shared lock).
//
// Every method is safe to call from many threads at once and never waits for
// SQLite (Check and Fetch are called on the I/O threads).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "hub/store/store.h"
#include "lib/sqlcore/change_feed.h"

namespace hub::service {

// A network's state as a fetch answers it.
struct State {
  std::string body;  // the JSON text, final line feed included
  std::string etag;  // its strong entity tag, quotes included
};

// The strong entity tag of a state text: a hash of the bytes alone, so the
// same state has the same tag on every hub and after every restart.
std::string StateTag(std::string_view body);

// Where a peer is: its network and the last byte of its address.
struct Place {
  int64_t networkID = 0;
  uint8_t peerIP = 0;
  bool operator==(const Place&) const = default;
};

class View {
 public:
  // What the view holds at most unless told otherwise: 256 MiB.
  static constexpr uint64_t kDefaultBytes = uint64_t{256} << 20;

  explicit View(sqlcore::ChangeFeed& changes, uint64_t limitBytes = kDefaultBytes);
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // What a read of the store that may be kept began with.
  struct Ticket {
    int64_t version = 0;  // the data version
    uint64_t writes = 0;  // the count of writes begun and ended
  };
  // The data version now, with everything dropped first if it moved since it
  // was last seen. nullopt when the version cannot be read at once or is
  // older than one already seen: answer from the store, keep nothing.
  std::optional<Ticket> Check();

  // After Check: what the view holds is what the store holds during the
  // request. Each marks what it gives as used.
  // The peer with this API key, when the view holds it.
  std::optional<store::Peer> Peer(std::string_view apiKey);
  // The state of the network, or null when the view does not hold it.
  std::shared_ptr<const State> Network(int64_t networkID);
  // The place of the peer with this key and its network's state, when the
  // view holds both: all that a fetch needs, under one lock.
  struct Found {
    Place place;
    std::shared_ptr<const State> state;
  };
  std::optional<Found> Fetch(std::string_view apiKey);

  // Keep what was read from the store after Check gave ticket, if it is
  // still exact (see above).
  void KeepPeer(const store::Peer& peer, const Ticket& ticket);
  void KeepNetwork(int64_t networkID, std::shared_ptr<const State> state, const Ticket& ticket);

  // A write through the hub that may change the states of networks and the
  // peers at places: under way from Writing until the object is destroyed,
  // which must come after its transaction is over.
  class Write {
   public:
    Write(Write&& other) noexcept : view_(std::exchange(other.view_, nullptr)), stripes_(std::move(other.stripes_)) {}
    Write& operator=(Write&&) = delete;
    ~Write();

   private:
    friend class View;
    Write(View* view, std::vector<uint32_t> stripes) : view_(view), stripes_(std::move(stripes)) {}
    View* view_;
    std::vector<uint32_t> stripes_;
  };
  [[nodiscard]] Write Writing(std::initializer_list<int64_t> networks, std::initializer_list<Place> places) {
    return Writing(std::span<const int64_t>(networks.begin(), networks.size()),
                   std::span<const Place>(places.begin(), places.size()));
  }
  [[nodiscard]] Write Writing(std::span<const int64_t> networks, std::span<const Place> places);

  // Another writer committed a change of the network (a notification of a
  // shared store, which comes after the commit): its state and its peers
  // go, and a read that began before this is not kept, as if a write of
  // the network and every place in it had just ended.
  void Changed(int64_t networkID);

  // Holds at most limitBytes from now on, dropping what no longer fits.
  void SetLimit(uint64_t limitBytes);

  // What the view holds and has dropped for want of room.
  struct Stats {
    uint64_t bytes = 0;      // the estimate that limitBytes bounds
    uint64_t limit = 0;
    uint64_t evictions = 0;  // entries dropped for room since the start
    uint64_t peers = 0;
    uint64_t states = 0;
    uint64_t drops = 0;      // times everything went for another connection's commit
  };
  Stats stats() const;

 private:
  struct Node;
  struct PeerEntry;
  struct Slot;
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    size_t operator()(const PeerEntry* e) const;
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(const PeerEntry* a, const PeerEntry* b) const { return a == b; }
    bool operator()(std::string_view key, const PeerEntry* e) const;
    bool operator()(const PeerEntry* e, std::string_view key) const { return (*this)(key, e); }
  };
  struct Stripe {
    uint32_t pending = 0;  // writes under way
    uint64_t last = 0;     // the write count at the last start or end
  };
  static constexpr uint32_t kStripes = 4096;
  static uint32_t stripeOf(int64_t networkID);
  static uint32_t stripeOf(const Place& place);

  // Whether the version is still the one the ticket saw.
  bool stands(int64_t version);
  // Under the lock held exclusively: whether what a read with ticket saw of
  // the entry of stripe may be kept.
  bool keepable(const Ticket& ticket, uint32_t stripe) const;
  // Ends a write (Write's destructor).
  void ended(const std::vector<uint32_t>& stripes);
  // The rest under the lock held exclusively.
  void dropAll();
  Slot& slot(int64_t networkID);
  void dropPeer(PeerEntry* e);
  void dropState(Slot& s);
  void eraseIfEmpty(Slot& s);
  void link(Node* n);
  void unlink(Node* n);
  void makeRoom();

  sqlcore::ChangeFeed& changes_;
  std::atomic<int64_t> seen_{-1};     // the version everything held was read at
  std::atomic<uint64_t> writes_{0};   // writes begun and ended (changed under mu_)
  std::atomic<uint64_t> evictions_{0};
  std::atomic<uint64_t> drops_{0};
  mutable std::shared_mutex mu_;      // guards everything below
  boost::unordered_flat_set<PeerEntry*, KeyHash, KeyEqual> peers_;  // by APIKey
  std::unordered_map<int64_t, std::unique_ptr<Slot>> networks_;  // what is held of each network
  uint64_t limit_;
  Node* hand_ = nullptr;  // the clock: every entry held, in a ring
  uint64_t bytes_ = 0;
  uint64_t states_ = 0;
  std::array<Stripe, kStripes> stripes_{};
};

}  // namespace hub::service
