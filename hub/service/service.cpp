// The service's construction and its two kinds of write: the quiet ones
// (sessions, the password) and those that may change a state.
#include "hub/service/service.h"

#include <atomic>

#include "hub/store/pg_backend.h"
#include "hub/store/sqlite_backend.h"
#include "platform/base/log.h"

namespace hub::service {

base::Result<std::unique_ptr<Service>> Service::New(const std::string& dbPath, uint64_t viewBytes) {
  return New(dbPath, store::migrations, viewBytes);
}

base::Result<std::unique_ptr<Service>> Service::New(const std::string& dbPath, const base::FileTree& tree,
                                                    uint64_t viewBytes) {
  auto backend = store::SqliteBackend::Open(dbPath, tree);
  if (!backend) return base::Fail(backend.error());
  return Start(std::move(*backend), viewBytes);
}

base::Result<std::unique_ptr<Service>> Service::NewOnPostgres(const std::string& url, uint64_t viewBytes) {
  auto backend = store::PgBackend::Open(url);
  if (!backend) return base::Fail(backend.error());
  return Start(std::move(*backend), viewBytes);
}

// The password, the session key and the stored last-seen times must all be in place before a
// caller gets the service. On a failure the half-started service is destroyed here. The
// housekeeping thread is not started; that takes a call of StartHousekeeping.
base::Result<std::unique_ptr<Service>> Service::Start(std::unique_ptr<store::Backend> backend, uint64_t viewBytes) {
  auto a = std::make_unique<Service>(std::move(backend), viewBytes);
  if (auto ok = a->ensurePassword(); !ok) return base::Fail(ok.error());
  if (auto ok = a->ensureSessionKey(); !ok) return base::Fail(ok.error());
  if (auto ok = a->loadLastSeen(); !ok) return base::Fail(ok.error());
  return a;
}

// The thread uses this object's members, so it has to be joined before they are destroyed.
Service::~Service() { StopHousekeeping(); }

namespace {

// Serials begin at 1, so the 0 in an unused entry of NotePeerSeen's per-thread table matches no
// service. Those tables can outlive a service, and the serial keeps a later one from taking over
// its entries.
std::atomic<uint64_t> serviceSerials{0};

}  // namespace

Service::Service(std::unique_ptr<store::Backend> backend, uint64_t viewBytes)
    : backend_(std::move(backend)), serial_(++serviceSerials) {
  // A backend without a change feed leaves view_ null, and reads then go to the store.
  if (sqlcore::ChangeFeed* feed = backend_->Feed()) view_ = std::make_unique<View>(*feed, viewBytes);
}

Service::Service(std::unique_ptr<sqliteutil::DB> db, uint64_t viewBytes)
    : Service(std::make_unique<store::SqliteBackend>(std::move(db)), viewBytes) {}

sqliteutil::DB& Service::database() {
  auto* sqlite = dynamic_cast<store::SqliteBackend*>(backend_.get());
  if (sqlite == nullptr) base::Panic("the store is not SQLite");
  return sqlite->database();
}

base::Result<void> Service::ReadConfig() {
  if (auto c = store::GetConfig(reads(), 1); !c) return base::Fail(c.error());
  return {};
}

base::Result<store::Counts> Service::GetCounts() { return store::GetCounts(reads()); }

// Without a peerIP the view is told of the network and no places. The single Place lives on this
// stack frame, which outlasts the call that uses the span.
base::Result<void> Service::stateWrite(int64_t networkID, std::optional<uint8_t> peerIP, const TxFn& fn) {
  if (!peerIP) return stateWrite(networkID, std::span<const Place>(), fn);
  const Place place{networkID, *peerIP};
  return stateWrite(networkID, std::span<const Place>(&place, 1), fn);
}

base::Result<void> Service::stateWrite(int64_t networkID, std::span<const Place> places, const TxFn& fn) {
  base::Result<void> r;
  {
    // Opened before the transaction and closed by the end of this block, so the write is over for
    // the view when the callbacks run. The callbacks are called whether or not the transaction
    // succeeded.
    std::optional<View::Write> writing;
    if (view_) writing.emplace(view_->Writing(std::span<const int64_t>(&networkID, 1), places));
    r = backend_->StateTx(fn);
  }
  if (onStateChange_) onStateChange_();
  if (onNetworkChange_) onNetworkChange_(networkID);
  return r;
}

}  // namespace hub::service
