// The housekeeping thread: a small write-ahead log, expired sessions
// swept, and a look at what other processes wrote.
#include "hub/service/service.h"

#include <algorithm>
#include <bitset>
#include <chrono>
#include <unordered_map>

#include "platform/base/log.h"

namespace hub::service {

void Service::StopHousekeeping() {
  if (!housekeeper_.joinable()) return;
  {
    std::lock_guard guard(housekeeping_mu_);
    stopping_ = true;
  }
  housekeeping_cv_.notify_all();
  housekeeper_.join();
  if (auto n = WriteLastSeen(); !n) {
    base::StdLog().Printf("Failed to write last-seen times: {}", n.error().text());
  }
}

void Service::TidyLog() { backend_->Tidy(); }

void Service::StartHousekeeping(std::chrono::milliseconds sweepEvery, std::chrono::milliseconds seenEvery) {
  // Another hub's commit on a shared store: the view drops what it names,
  // and the network's watchers are told, as after a write of this hub.
  backend_->Follow([this](int64_t networkID) {
    if (view_) view_->Changed(networkID);
    if (onNetworkChange_) onNetworkChange_(networkID);
  });
  housekeeper_ = std::thread([this, sweepEvery, seenEvery] { housekeep(sweepEvery, seenEvery); });
}

void Service::housekeep(std::chrono::milliseconds sweepEvery, std::chrono::milliseconds seenEvery) {
  using Clock = std::chrono::steady_clock;
  const auto tick = std::min({sweepEvery, seenEvery, std::chrono::milliseconds(kLogCheckPeriod)});
  auto nextSweep = Clock::now();
  auto nextSeenWrite = Clock::now() + seenEvery;
  std::unique_lock guard(housekeeping_mu_);
  while (!stopping_) {
    guard.unlock();
    TidyLog();
    LookForOutsideWrites();
    if (Clock::now() >= nextSweep) {
      if (auto n = DeleteExpiredSessions(); !n) {
        base::StdLog().Printf("Failed to delete expired sessions: {}", n.error().text());
      }
      nextSweep = Clock::now() + sweepEvery;
    }
    if (Clock::now() >= nextSeenWrite) {
      if (auto n = WriteLastSeen(); !n) {
        base::StdLog().Printf("Failed to write last-seen times: {}", n.error().text());
      }
      nextSeenWrite = Clock::now() + seenEvery;
    }
    guard.lock();
    housekeeping_cv_.wait_for(guard, tick, [this] { return stopping_; });
  }
}

void Service::LookForOutsideWrites() {
  if (!view_) return;
  // A commit of another process shows here even while no peer asks.
  (void)view_->Check();
  const uint64_t drops = view_->stats().drops;
  const auto now = std::chrono::steady_clock::now();
  if (drops == outsideSeen_ || now < nextOutsideLook_) return;
  outsideSeen_ = drops;
  nextOutsideLook_ = now + kOutsideLookPeriod;
  if (auto list = ListNetworks()) {
    std::unordered_map<int64_t, std::string> names;
    for (auto& n : *list) names.emplace(n.NetworkID, std::move(n.Name));
    std::lock_guard lock(namesMu_);
    names_ = std::move(names);
  }
  for (int64_t networkID : lastSeen_.Networks()) {
    std::bitset<256> present;
    auto rows = reads().Query("SELECT PeerIP FROM peers WHERE NetworkID = $1", {networkID});
    if (!rows) return;
    while (rows->Next()) {
      uint8_t ip = 0;
      if (rows->Scan(ip)) present.set(ip);
    }
    if (rows->Err()) return;
    lastSeen_.Keep(networkID, present);
  }
}

}  // namespace hub::service
