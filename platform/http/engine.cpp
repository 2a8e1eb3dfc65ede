#include "platform/http/engine.h"

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <time.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/base/cpus.h"
#include "platform/base/log.h"
#include "platform/http/poller.h"

namespace httpd {

namespace {

ServerOptions resolveThreads(ServerOptions o) {
  int cpus = base::UsableCpus();
  if (o.io_threads <= 0) o.io_threads = std::clamp(cpus, 1, kMaxIoThreads);
  if (o.workers <= 0) o.workers = std::max(4, 2 * cpus);
  return o;
}

}  // namespace

Engine::Engine(Handler handler, ServerOptions options)
    : handler_(std::move(handler)),
      options_(resolveThreads(options)),
      body_budget_(options_.body_budget),
      answer_budget_(options_.answer_budget),
      pool_(options_.workers) {
  for (int i = 0; i < options_.io_threads; ++i) {
    // One thread runs each context, but workers post to it.
    io_.push_back(std::make_unique<boost::asio::io_context>(1));
    // Its descriptors (epoll, eventfd, timerfd) are made now, not with its
    // first connection: an engine at rest holds all it will hold.
    {
      boost::asio::steady_timer first(*io_.back());
    }
    (void)Poller::Of(*io_.back());
  }
}

Engine::~Engine() {
  stopping_ = true;
  StopIo();
  pool_.Join();
  std::lock_guard lock(admit_mu_);
  waiting_.clear();
}

void Engine::Prepare(Exchange& ex) {
  ex.panicked = false;
  // A connection's next request reuses the storage of its last answer.
  if (ex.response && !ex.response->held()) {
    ex.response->Reset(ex.request.method == "HEAD");
  } else {
    ex.response.emplace(ex.request.method == "HEAD");
  }
  ex.response->AllowHold();
}

namespace {

// Runs handler for ex and finishes the answer, unless the handler held it
// (then the held answer's Answer finishes it). A throw is logged and marks
// the exchange as panicked; handler's result is given on.
template <class F>
bool runLogged(Exchange& ex, F&& handler) noexcept {
  auto panic = [&](std::string_view what) {
    ex.panicked = true;
    try {
      base::StdLog().Printf("http: panic serving {}: {}", ex.request.remote_addr, what);
    } catch (...) {
    }
  };
  try {
    if (!handler()) {
      // Not this handler's request after all: a hold it took goes.
      if (ex.response->held()) ex.response->held()->Cancel();
      return false;
    }
    if (ex.response->held()) return true;
    ex.response->Finish();
    int status = ex.response->status();
    if (status < 100 || status > 999) panic(fmt::format("invalid WriteHeader code {}", status));
  } catch (const std::exception& e) {
    panic(e.what());
  } catch (...) {
    panic("unknown exception");
  }
  if (ex.panicked && ex.response->held()) ex.response->held()->Cancel();
  return true;
}

}  // namespace

void Engine::Run(Exchange& ex) noexcept {
  runLogged(ex, [&] {
    handler_(*ex.response, ex.request);
    return true;
  });
}

bool Engine::AnswerOnIo(Exchange& ex) {
  if (!options_.io_handler) return false;
  Prepare(ex);
  return runLogged(ex, [&] { return options_.io_handler(*ex.response, ex.request); });
}

void Engine::Admit(Admitted go) {
  {
    std::lock_guard lock(admit_mu_);
    if (work_.load() >= kMaxWork || !waiting_.empty()) {
      waiting_.push_back(std::move(go));
      return;
    }
    work_.fetch_add(1);
  }
  go();
}

void Engine::GivePlace() {
  Admitted next;
  {
    std::lock_guard lock(admit_mu_);
    if (waiting_.empty() || stopping_.load()) {
      work_.fetch_sub(1);
      return;
    }
    // The place goes to the first request that waits for one.
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  next();
}

std::uint64_t Engine::BodyLimitFor(const Request& r) const {
  if (!options_.body_limit) return options_.max_body_bytes;
  return std::min(options_.body_limit(r), options_.max_body_bytes);
}

namespace {

// Coarse monotonic time in nanoseconds: cheap enough for every request.
std::int64_t coarseNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

std::optional<ConnTicket> Engine::CountConnection(const std::string& address) {
  std::lock_guard lock(conns_mu_);
  int& n = conns_[address];
  if (n >= options_.max_conns_per_addr) {
    if (n == 0) conns_.erase(address);
    return std::nullopt;
  }
  ++n;
  open_.fetch_add(1, std::memory_order_relaxed);
  ConnTicket ticket(this, address);
  ticket.Enter(ConnTicket::Phase::kHeader);
  return ticket;
}

void Engine::Uncount(const std::string& address) {
  open_.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lock(conns_mu_);
  auto it = conns_.find(address);
  if (it != conns_.end() && --it->second <= 0) conns_.erase(it);
}

ConnTicket::~ConnTicket() {
  if (engine_) engine_->Uncount(address_);
}

void ConnTicket::Enter(Phase phase) {
  since_.store(coarseNow(), std::memory_order_relaxed);
  phase_.store(static_cast<std::uint8_t>(phase), std::memory_order_relaxed);
}

ConnTicket::Hook::Hook(ConnTicket& ticket, const boost::asio::any_io_executor& executor, std::function<void()> close)
    : ticket_(ticket), io_(nullptr), close_(std::move(close)) {
  if (const auto* io = executor.target<boost::asio::io_context::executor_type>()) io_ = &io->context();
  Engine* e = ticket_.engine_;
  if (!e || !io_) {
    id_ = 0;
    return;
  }
  std::lock_guard lock(e->evict_mu_);
  id_ = ++e->next_hook_;
  e->evictable_.emplace(id_, this);
}

ConnTicket::Hook::~Hook() {
  Engine* e = ticket_.engine_;
  if (!e || id_ == 0) return;
  std::lock_guard lock(e->evict_mu_);
  e->evictable_.erase(id_);
}

bool Engine::MakeRoom(std::size_t at_least, std::chrono::milliseconds min_idle) {
  using Phase = ConnTicket::Phase;
  struct Candidate {
    int rank;  // 0: waits for a header, 1: idle
    std::int64_t since;
    std::uint64_t id;
    boost::asio::io_context* io;
  };
  std::vector<Candidate> chosen;
  {
    std::lock_guard lock(evict_mu_);
    if (evictable_.empty()) return false;
    const std::int64_t now = coarseNow();
    const std::int64_t idle_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(min_idle).count();
    chosen.reserve(evictable_.size());
    for (const auto& [id, hook] : evictable_) {
      if (hook->chosen_) continue;
      auto phase = static_cast<Phase>(hook->ticket_.phase_.load(std::memory_order_relaxed));
      std::int64_t since = hook->ticket_.since_.load(std::memory_order_relaxed);
      if (phase == Phase::kHeader) {
        chosen.push_back({0, since, id, hook->io_});
      } else if (phase == Phase::kIdle && now - since >= idle_ns) {
        chosen.push_back({1, since, id, hook->io_});
      }
    }
  }
  if (chosen.empty()) return false;
  // A few at a time, so that a flood at the bound does not look through
  // every connection for each new one.
  const std::size_t n = std::min(chosen.size(),
                                 std::max<std::size_t>(at_least, static_cast<std::size_t>(open_connections()) / 256));
  // Hooks are numbered in the order their connections started: among those
  // that entered their phase in the same tick of the coarse clock, the
  // first one is the oldest.
  auto older = [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.since != b.since ? a.since < b.since : a.id < b.id;
  };
  std::nth_element(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(n - 1), chosen.end(), older);
  {
    std::lock_guard lock(evict_mu_);
    for (std::size_t i = 0; i < n; ++i) {
      auto it = evictable_.find(chosen[i].id);
      if (it != evictable_.end()) it->second->chosen_ = true;
    }
  }
  evicting_.fetch_add(static_cast<int>(n), std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i) {
    boost::asio::post(*chosen[i].io, [this, id = chosen[i].id] { RunEvict(id); });
  }
  return true;
}

void Engine::RunEvict(std::uint64_t id) {
  ConnTicket::Hook* hook = nullptr;
  {
    std::lock_guard lock(evict_mu_);
    auto it = evictable_.find(id);
    if (it != evictable_.end()) {
      hook = it->second;
      hook->chosen_ = false;
    }
  }
  // This runs on the hook's executor, where alone it is destroyed: it
  // lives on until close returns.
  if (hook && hook->close_) hook->close_();
  evicting_.fetch_sub(1, std::memory_order_relaxed);
}

bool Engine::Admit() {
  // The connections chosen to make room count as gone already.
  if (options_.max_conns <= 0 || open_connections() - evicting() <= options_.max_conns) return true;
  return MakeRoom();
}

boost::asio::io_context& Engine::NextIo() {
  return *io_[next_io_.fetch_add(1, std::memory_order_relaxed) % io_.size()];
}

void Engine::StopIo() {
  for (auto& io : io_) io->stop();
}

void Engine::RunIo() {
  // Each I/O thread has a CPU of its own, and the last CPU is kept free of
  // background work (see platform/base/cpus.h).
  const std::vector<int> cpus = base::ReserveIoCpus(options_.io_threads);
  // A context without a connection yet has no work, and would return at
  // once: each runs until StopIo.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> busy;
  for (auto& io : io_) busy.push_back(boost::asio::make_work_guard(*io));
  auto run = [this, &cpus](int i) {
    if (i < static_cast<int>(cpus.size())) (void)base::PinThread({cpus[i]});
    for (;;) {
      try {
        io_[i]->run();
        return;
      } catch (const std::exception& e) {
        base::StdLog().Printf("http: {}", e.what());
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 1; i < options_.io_threads; ++i) threads.emplace_back(run, i);
  // The calling thread is one of them for a while: it gets its own CPUs
  // back afterwards.
  const std::vector<int> callers = base::UsableCpuList();
  run(0);
  (void)base::PinThread(callers);
  for (auto& t : threads) t.join();
}

}  // namespace httpd
