// The service's construction and its two kinds of write: the quiet ones
// (sessions, the password) and those that may change a state.
#include "hub/service/service.h"

#include <array>
#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "hub/service/clock.h"
#include "lib/idgen/idgen.h"
#include "lib/sqliteutil/backup.h"
#include "lib/sqliteutil/migrate.h"
#include "platform/base/log.h"

namespace hub::service {

base::Result<std::unique_ptr<Service>> Service::New(const std::string& dbPath, uint64_t viewBytes) {
  return New(dbPath, store::migrations, viewBytes);
}

base::Result<std::unique_ptr<Service>> Service::New(const std::string& dbPath, const base::FileTree& tree,
                                                    uint64_t viewBytes) {
  auto db = sqliteutil::DB::Open(dbPath + "?_journal=WAL");
  if (!db) return base::Fail(db.error());
  auto snapshot = [&](std::string_view migration) -> base::Result<void> {
    std::string copy = fmt::format("{}.before-{}", dbPath, migration);
    if (auto ok = sqliteutil::Backup(**db, copy); !ok) {
      return base::Fail(
          base::Wrap(fmt::format("Failed to copy the database before migration {}: {}", migration, ok.error().text()),
                     ok.error()));
    }
    base::StdLog().Printf("Copied the database to {} before migration {}", copy, migration);
    return {};
  };
  if (auto ok = sqliteutil::Migrate(**db, tree, snapshot); !ok) return base::Fail(ok.error());
  // Identifiers count on from the largest stored one, so that a Version or
  // NetworkID made now is larger than every one made before, even by a run
  // that ended within this second or whose clock was ahead.
  // Both are read without a scan (the tallies keep the largest Version).
  auto last = store::GetLargestID(**db);
  if (!last) return base::Fail(last.error());
  idgen::Seen(*last);
  auto a = std::make_unique<Service>(std::move(*db), viewBytes);
  if (auto ok = a->ensurePassword(); !ok) return base::Fail(ok.error());
  if (auto ok = a->ensureSessionKey(); !ok) return base::Fail(ok.error());
  if (auto ok = a->loadLastSeen(); !ok) return base::Fail(ok.error());
  return a;
}

Service::~Service() { StopHousekeeping(); }

namespace {

std::atomic<uint64_t> serviceSerials{0};

}  // namespace

Service::Service(std::unique_ptr<sqliteutil::DB> db, uint64_t viewBytes)
    : db_(std::move(db)), serial_(++serviceSerials) {
  auto changes = sqliteutil::Changes::Open(*db_);
  if (!changes) {
    base::StdLog().Printf("Failed to open the change watch, answering every peer from the store: {}",
                          changes.error().text());
    return;
  }
  changes_ = std::move(*changes);
  view_ = std::make_unique<View>(*changes_, viewBytes);
}

base::Result<void> Service::ReadConfig() {
  if (auto c = store::GetConfig(*db_, 1); !c) return base::Fail(c.error());
  return {};
}

base::Result<store::Counts> Service::GetCounts() { return store::GetCounts(*db_); }

base::Result<void> Service::quietTx(const TxFn& fn, sqliteutil::TxKind kind) {
  return changes_ ? changes_->WithTx(fn, kind) : sqliteutil::WithTx(*db_, fn, kind);
}

base::Result<void> Service::stateWrite(int64_t networkID, std::optional<uint8_t> peerIP, const TxFn& fn) {
  if (!peerIP) return stateWrite(networkID, std::span<const Place>(), fn);
  const Place place{networkID, *peerIP};
  return stateWrite(networkID, std::span<const Place>(&place, 1), fn);
}

base::Result<void> Service::stateWrite(int64_t networkID, std::span<const Place> places, const TxFn& fn) {
  base::Result<void> r;
  if (view_) {
    auto writing = view_->Writing(std::span<const int64_t>(&networkID, 1), places);
    r = changes_->WithTx(fn, sqliteutil::TxKind::kImmediate);
  } else {
    r = sqliteutil::WithTx(*db_, fn, sqliteutil::TxKind::kImmediate);
  }
  if (onStateChange_) onStateChange_();
  if (onNetworkChange_) onNetworkChange_(networkID);
  return r;
}

}  // namespace hub::service
