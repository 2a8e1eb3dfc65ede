// Every network and peer at once: the walk of an export and the import
// into an empty store.
#include "hub/service/service.h"

#include <algorithm>

#include "hub/service/errors.h"
#include "lib/idgen/idgen.h"

namespace hub::service {

base::Result<void> Service::WalkContents(const std::function<base::Result<void>(const store::Network&)>& network,
                                         const std::function<base::Result<void>(const store::Peer&)>& peer) {
  return backend_->SnapshotTx([&](store::TX& tx) -> base::Result<void> {
    for (auto& [n, err] :
         store::IterateNetworks(tx, "SELECT NetworkID,Name,Network FROM networks ORDER BY NetworkID ASC")) {
      if (err) return base::Fail(err);
      if (auto ok = network(n); !ok) return ok;
    }
    for (auto& [p, err] : store::IterateEveryPeer(tx)) {
      if (err) return base::Fail(err);
      if (auto ok = peer(p); !ok) return ok;
    }
    return {};
  });
}

base::Result<Contents> Service::GetContents() {
  Contents c;
  auto r = WalkContents(
      [&](const store::Network& n) -> base::Result<void> {
        c.networks.push_back(n);
        return {};
      },
      [&](const store::Peer& p) -> base::Result<void> {
        c.peers.push_back(p);
        return {};
      });
  if (!r) return base::Fail(r.error());
  return c;
}

namespace {

// The records of an import, inserted into the transaction tx.
class Importer final : public Service::ContentsSink {
 public:
  explicit Importer(store::TX& tx) : tx_(tx), latest_(idgen::Latest()) {}

  base::Result<void> Network(store::Network& n) override {
    if (!inRange(n.NetworkID)) return base::Fail(ErrInvalidID);
    if (auto ok = store::InsertNetwork(tx_, n); !ok) return ok;
    largest_ = std::max(largest_, n.NetworkID);
    return {};
  }

  base::Result<void> Peer(store::Peer& p) override {
    if (!inRange(p.Version)) return base::Fail(ErrInvalidID);
    if (!idgen::IsToken(p.APIKey)) return base::Fail(ErrInvalidAPIKey);
    // A peer's network is looked up once for the run of its peers (an
    // export lists them by network).
    if (p.NetworkID != network_) {
      auto found = store::GetNetwork(tx_, p.NetworkID);
      if (!found) return base::Fail(found.error() == store::ErrNoRows ? ErrNoSuchNetwork : found.error());
      network_ = p.NetworkID;
    }
    if (auto ok = store::InsertPeer(tx_, p); !ok) return ok;
    largest_ = std::max(largest_, p.Version);
    return {};
  }

  int64_t largest() const { return largest_; }

 private:
  bool inRange(int64_t id) const { return id >= 1 && id <= latest_; }

  store::TX& tx_;
  const int64_t latest_;
  int64_t network_ = 0;  // a NetworkID known to be stored; 0: none yet
  int64_t largest_ = 0;
};

}  // namespace

base::Result<void> Service::ImportContents(const std::function<base::Result<void>(ContentsSink&)>& fill) {
  return backend_->ImportTx([&](store::TX& tx) -> base::Result<void> {
    bool used = false;
    if (auto ok = tx.QueryRow("SELECT EXISTS(SELECT 1 FROM networks) OR EXISTS(SELECT 1 FROM peers)").Scan(used); !ok) {
      return ok;
    }
    if (used) return base::Fail(ErrNotEmpty);
    Importer importer(tx);
    if (auto filled = fill(importer); !filled) return filled;
    // Identifiers made from now on count on from the largest.
    return backend_->SeenID(tx, importer.largest());
  });
}

base::Result<void> Service::InsertContents(Contents& c) {
  return ImportContents([&](ContentsSink& sink) -> base::Result<void> {
    for (auto& n : c.networks) {
      if (auto ok = sink.Network(n); !ok) return ok;
    }
    for (auto& p : c.peers) {
      if (auto ok = sink.Peer(p); !ok) return ok;
    }
    return {};
  });
}

}  // namespace hub::service
