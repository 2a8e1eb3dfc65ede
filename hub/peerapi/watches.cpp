#include "hub/peerapi/watches.h"

#include <charconv>
#include <vector>

#include "hub/peerapi/answers.h"

namespace hub::peerapi {

std::optional<std::chrono::seconds> ParseWait(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc::result_out_of_range || n > 300) return std::chrono::seconds(300);
  if (ec != std::errc() || n < 1) return std::nullopt;
  return std::chrono::seconds(n);
}

Watches::Watches(service::Service& api) : api_(api), thread_([this] { run(); }) {}

Watches::~Watches() {
  Stop();
  thread_.join();
}

void Watches::Add(int64_t networkID, std::string etag, std::chrono::seconds wait,
                  std::shared_ptr<httpd::HeldRequest> held, LogFn log) {
  // The end of the wait, rounded up to the end of its bucket.
  const auto grain = std::chrono::duration_cast<Clock::duration>(kGrain);
  const auto since = (Clock::now() + wait).time_since_epoch();
  const auto due = Clock::time_point((since + grain - Clock::duration(1)) / grain * grain);
  Watch w{networkID, std::move(etag), due, held, std::move(log)};
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    answer(w, nullptr);
    return;
  }
  uint64_t id = next_++;
  watches_.emplace(id, std::move(w));
  byNetwork_[networkID].insert(id);
  byDue_[due].insert(id);
  api_.GetStateCounters().watches.fetch_add(1, std::memory_order_relaxed);
  // The state may have changed since the caller read its tag.
  changed_.insert(networkID);
  lock.unlock();
  // A watch whose client went away goes without an answer; one the server
  // stops is answered 304 at once.
  held->OnCancel([this, id] { (void)take(id); });
  held->OnStop([this, id] {
    if (auto w = take(id)) answer(*w, nullptr);
  });
  wake_.notify_one();
}

std::optional<Watches::Watch> Watches::take(uint64_t id) {
  std::lock_guard lock(mu_);
  return takeLocked(id);
}

std::optional<Watches::Watch> Watches::takeLocked(uint64_t id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return std::nullopt;
  Watch w = std::move(it->second);
  watches_.erase(it);
  if (auto n = byNetwork_.find(w.networkID); n != byNetwork_.end()) {
    n->second.erase(id);
    if (n->second.empty()) byNetwork_.erase(n);
  }
  if (auto d = byDue_.find(w.due); d != byDue_.end()) {
    d->second.erase(id);
    if (d->second.empty()) byDue_.erase(d);
  }
  api_.GetStateCounters().watches.fetch_sub(1, std::memory_order_relaxed);
  return w;
}

void Watches::Changed(int64_t networkID) {
  {
    std::lock_guard lock(mu_);
    if (!byNetwork_.contains(networkID)) return;
    changed_.insert(networkID);
  }
  wake_.notify_one();
}

void Watches::Changed() {
  {
    std::lock_guard lock(mu_);
    all_ = true;
  }
  wake_.notify_one();
}

void Watches::Stop() {
  std::unordered_map<uint64_t, Watch> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    all.swap(watches_);
    byNetwork_.clear();
    byDue_.clear();
    changed_.clear();
  }
  wake_.notify_one();
  api_.GetStateCounters().watches.fetch_sub(static_cast<int64_t>(all.size()), std::memory_order_relaxed);
  for (auto& [id, w] : all) answer(w, nullptr);
}

void Watches::answer(Watch& w, const std::shared_ptr<const service::State>& state) {
  int status = state ? 200 : 304;
  int64_t size = 0;
  bool sent = w.held->Answer([&](httpd::ResponseWriter& rw) {
    rw.Header().Set("ETag", state ? state->etag : w.etag);
    if (!state) {
      rw.WriteHeader(304);
      return;
    }
    SendState(rw, state);
    size = static_cast<int64_t>(state->body.size());
  });
  if (sent && w.log) w.log(status, size);
}

void Watches::run() {
  // The data version at the last look at every watched network.
  std::optional<int64_t> seen;
  auto nextPoll = Clock::now();
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // The earliest end of a wait, or the next look at the data version.
    auto now = Clock::now();
    auto until = now + std::chrono::hours(1);
    if (!watches_.empty()) until = std::min(until, nextPoll);
    if (!byDue_.empty()) until = std::min(until, byDue_.begin()->first);
    wake_.wait_until(lock, until, [&] { return stopping_ || all_ || !changed_.empty(); });
    if (stopping_) break;

    // What is due, taken out under the lock and answered outside it.
    now = Clock::now();
    std::vector<Watch> expired;
    while (!byDue_.empty() && byDue_.begin()->first <= now) {
      std::unordered_set<uint64_t> ids = std::move(byDue_.begin()->second);
      byDue_.erase(byDue_.begin());
      for (uint64_t id : ids) {
        if (auto w = takeLocked(id)) expired.push_back(std::move(*w));
      }
    }
    auto watched = [&] {
      std::vector<int64_t> all;
      all.reserve(byNetwork_.size());
      for (const auto& [n, ids] : byNetwork_) all.push_back(n);
      return all;
    };
    // The networks that a write of this hub changed, or every one.
    std::vector<int64_t> networks;
    bool everyOne = all_;
    if (everyOne) {
      networks = watched();
    } else {
      for (int64_t n : changed_) {
        if (byNetwork_.contains(n)) networks.push_back(n);
      }
    }
    all_ = false;
    changed_.clear();
    const bool poll = !watches_.empty() && now >= nextPoll;
    lock.unlock();
    for (auto& w : expired) answer(w, nullptr);
    // A commit of another process: every watched network. A version that
    // cannot be read at once (a write of this hub holds the connection, or
    // SQLite a lock) is read again soon.
    std::optional<int64_t> version;
    if (poll) {
      version = api_.GetStateVersion();
      nextPoll = now + (version ? kPoll : kPoll / 5);
      if (version && version != seen) {
        everyOne = true;
        lock.lock();
        networks = watched();
        lock.unlock();
      }
    }
    // Each state once, from the view where it holds it.
    std::unordered_map<int64_t, std::shared_ptr<const service::State>> states;
    bool complete = true;
    for (int64_t n : networks) {
      auto s = api_.GetNetworkState(n);
      if (s) states.emplace(n, std::move(*s));
      else complete = false;
    }
    if (poll && everyOne && complete && version) seen = version;
    lock.lock();
    std::vector<std::pair<Watch, std::shared_ptr<const service::State>>> woken;
    std::vector<uint64_t> ids;
    for (const auto& [n, state] : states) {
      auto it = byNetwork_.find(n);
      if (it == byNetwork_.end()) continue;
      ids.clear();
      for (uint64_t id : it->second) {
        if (watches_.at(id).etag != state->etag) ids.push_back(id);
      }
      for (uint64_t id : ids) woken.emplace_back(std::move(*takeLocked(id)), state);
    }
    if (woken.empty()) continue;
    lock.unlock();
    for (auto& [w, state] : woken) answer(w, state);
    lock.lock();
  }
}

}  // namespace hub::peerapi
