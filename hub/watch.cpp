/*
 * Keeps waiting fetches in one map and answers them with 200 when their network's tag moves, or
 * 304 otherwise. Add files a watch; the thread in run sleeps until a deadline, a poll or a nudge
 * from Add, Changed or Stop, then takes out what is due. Whoever removes a watch from the map
 * under mu_ is the one to answer or drop it, so a cancel, an expiry, a change and a stop never
 * handle the same watch twice. Answers are written with mu_ released.
 */
#include "hub/watch.h"

#include <charconv>
#include <vector>

#include "platform/base/log.h"

namespace hub {

std::optional<std::chrono::seconds> ParseWait(std::string_view text) {
  // Digits only, because from_chars alone would accept the sign of "-1" and read "5s" as 5.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // On overflow from_chars leaves n at 0, so this test must come before n < 1, or a huge number
  // would count as no wait.
  if (ec == std::errc::result_out_of_range || n > 300) return std::chrono::seconds(300);
  if (ec != std::errc() || n < 1) return std::nullopt;
  return std::chrono::seconds(n);
}

void SendState(httpd::ResponseWriter& w, std::shared_ptr<const api::State> state) {
  w.Header().Set("Content-Type", "application/json");
  const std::string& body = state->body;
  // The pointer handed on shares ownership of the whole state but points at its body, so the text
  // stays alive for as long as the writer holds it.
  if (auto written = w.WriteShared(std::shared_ptr<const std::string>(std::move(state), &body)); !written) {
    base::StdLog().Printf("Failed to send JSON: {}", written.error().text());
  }
}

// thread_ is the last member declared, so the mutex, map and flags that run uses exist before it
// starts.
Watches::Watches(api::API& api) : api_(api), thread_([this] { run(); }) {}

Watches::~Watches() {
  Stop();
  thread_.join();
}

void Watches::Add(int64_t networkID, std::string etag, std::chrono::seconds wait,
                  std::shared_ptr<httpd::HeldRequest> held, LogFn log) {
  // held is copied, not moved, since the callbacks below are still to be set on it.
  Watch w{networkID, std::move(etag), std::chrono::steady_clock::now() + wait, held, std::move(log)};
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    answer(w, nullptr);
    return;
  }
  uint64_t id = next_++;
  watches_.emplace(id, std::move(w));
  api_.State_Counters().watches.fetch_add(1, std::memory_order_relaxed);
  // The state may have changed since the caller read its tag.
  changed_ = true;
  // Released before the callbacks are set: both go through take, which locks mu_ itself. They
  // carry the id, not a pointer, so one that fires after the watch has left the map finds nothing
  // and does nothing.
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
  auto it = watches_.find(id);
  if (it == watches_.end()) return std::nullopt;
  Watch w = std::move(it->second);
  watches_.erase(it);
  api_.State_Counters().watches.fetch_sub(1, std::memory_order_relaxed);
  return w;
}

void Watches::Changed() {
  {
    std::lock_guard lock(mu_);
    // The flag outlasts the notify, so a change that comes while the thread is busy answering is
    // seen at its next wait.
    changed_ = true;
  }
  wake_.notify_one();
}

void Watches::Stop() {
  std::unordered_map<uint64_t, Watch> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Emptying the map in one step leaves nothing for run or a second Stop to answer again.
    all.swap(watches_);
  }
  wake_.notify_one();
  api_.State_Counters()
      .watches.fetch_sub(static_cast<int64_t>(all.size()), std::memory_order_relaxed);
  for (auto& [id, w] : all) answer(w, nullptr);
}

void Watches::answer(Watch& w, const std::shared_ptr<const api::State>& state) {
  int status = state ? 200 : 304;
  int64_t size = 0;
  // The callback fills in size, which the log line below reads once Answer has returned. A request
  // that refuses the answer gets no log line.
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
  std::optional<int64_t> seen;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // The earliest end of a wait, or the next look at the data version.
    auto now = std::chrono::steady_clock::now();
    auto until = now + std::chrono::hours(1);
    if (!watches_.empty()) until = now + kPoll;
    // A watch with 100 ms left shortens the 250 ms poll to 100 ms.
    for (const auto& [id, w] : watches_) until = std::min(until, w.deadline);
    wake_.wait_until(lock, until, [&] { return stopping_ || changed_; });
    if (stopping_) break;
    bool told = changed_;
    changed_ = false;
    if (watches_.empty()) continue;

    // What is due, taken out under the lock and answered outside it.
    now = std::chrono::steady_clock::now();
    std::vector<Watch> expired;
    std::erase_if(watches_, [&](auto& kv) {
      if (kv.second.deadline > now) return false;
      expired.push_back(std::move(kv.second));
      return true;
    });
    // Read before the states: a commit that lands in between leaves an older version in seen, so
    // the next poll looks again instead of missing it.
    auto version = api_.State_Version();
    // A new watch, a write of this hub, or any commit: compare the tags.
    bool look = told || !version || version != seen;
    std::vector<int64_t> networks;
    if (look) {
      for (const auto& [id, w] : watches_) networks.push_back(w.networkID);
      // Watches on networks 7, 3, 7 become 3, 7, so each state is fetched once.
      std::sort(networks.begin(), networks.end());
      networks.erase(std::unique(networks.begin(), networks.end()), networks.end());
    }
    lock.unlock();
    auto& counters = api_.State_Counters();
    counters.watches.fetch_sub(static_cast<int64_t>(expired.size()), std::memory_order_relaxed);
    for (auto& w : expired) answer(w, nullptr);
    // The states now, read from the store where the view lost them.
    std::unordered_map<int64_t, std::shared_ptr<const api::State>> states;
    bool complete = true;
    for (int64_t n : networks) {
      auto s = api_.Network_State(n);
      if (s) states.emplace(n, std::move(*s));
      else complete = false;
    }
    lock.lock();
    // After a failed fetch seen stays as it was, so the next poll tries again; the watches of that
    // network stay held meanwhile.
    if (look && complete) seen = version;
    std::vector<Watch> woken;
    // The map may have changed while unlocked, so the tags are compared against what it holds now.
    // A watch added meanwhile has set changed_, which starts another round at once.
    std::erase_if(watches_, [&](auto& kv) {
      auto it = states.find(kv.second.networkID);
      if (it == states.end() || it->second->etag == kv.second.etag) return false;
      woken.push_back(std::move(kv.second));
      return true;
    });
    if (woken.empty()) continue;
    lock.unlock();
    counters.watches.fetch_sub(static_cast<int64_t>(woken.size()), std::memory_order_relaxed);
    for (auto& w : woken) answer(w, states[w.networkID]);
    lock.lock();
  }
}

}  // namespace hub
