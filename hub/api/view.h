// The peers' view of the store, kept in memory: for each network the text of
// its state as a fetch would write it now, with the text's entity tag, and
// for each API key the stored peer that the key gate hands on.
//
// The view is exact at every moment. What it holds was read from the store
// while the data version of sqliteutil::Changes stood still, and is kept
// only as long as it stands still: before anything is answered from it,
// Check reads the version again (30 ns while nothing committed,
// bench/store_bench), and a version that moved, by any commit of another
// connection of this hub or of another process (an operator's sqlite3
// shell), drops everything, so that the first request that starts after a
// commit is answered from the store.
// Commits that can never change a state or a peer (the browser sessions,
// the admin password) run on the Changes connection and leave the view as
// it is.
//
//   auto v = view.Check();                        // nullopt: ask the store
//   if (v) if (auto s = view.Network(id)) ...      // from memory
//   ... read the state from the store ...
//   if (v) view.KeepNetwork(id, state, *v);       // kept if nothing moved
//
// Every method is safe to call from many threads at once and never waits for
// SQLite (Check may be called on an I/O thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "hub/api/db/db.h"
#include "lib/sqliteutil/changes.h"

namespace api {

// A network's state as a fetch answers it.
struct State {
  std::string body;  // the JSON text, final line feed included
  std::string etag;  // its strong entity tag, quotes included
};

// The strong entity tag of a state text: a hash of the bytes alone, so the
// same state has the same tag on every hub and after every restart.
std::string StateTag(std::string_view body);

class View {
 public:
  explicit View(sqliteutil::Changes& changes) : changes_(changes) {}

  // The data version now, with the view emptied first if the version moved
  // since it was last seen. nullopt when the version cannot be read at once
  // or is older than one already seen: answer from the store.
  std::optional<int64_t> Check();

  // The peer with this API key, or null when the view does not hold it.
  // Call after Check: what is held was read at the version Check saw or at
  // a later one, and either is the store as it is during the request.
  std::shared_ptr<const db::Peer> Peer(std::string_view apiKey) const;
  // The state of the network, or null when the view does not hold it.
  std::shared_ptr<const State> Network(int64_t networkID) const;

  // Keep what was read from the store after Check gave version, when the
  // version still stands: the read then saw that very database.
  void KeepPeer(const db::Peer& peer, int64_t version);
  void KeepNetwork(int64_t networkID, std::shared_ptr<const State> state, int64_t version);

 private:
  // Whether the version is still the one everything held was read at.
  bool stands(int64_t version);

  sqliteutil::Changes& changes_;
  std::atomic<int64_t> seen_{-1};  // the version the maps were read at
  mutable std::shared_mutex mu_;   // guards the two maps
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::shared_ptr<const db::Peer>, KeyHash, std::equal_to<>> peers_;  // by APIKey
  std::unordered_map<int64_t, std::shared_ptr<const State>> networks_;
};

}  // namespace api
