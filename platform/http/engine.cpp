#include "platform/http/engine.h"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/base/cpus.h"
#include "platform/base/log.h"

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
    { boost::asio::steady_timer first(*io_.back()); }
  }
}

Engine::~Engine() {
  stopping_ = true;
  StopIo();
  pool_.Join();
  idle_.Clear();
  std::lock_guard lock(admit_mu_);
  waiting_.clear();
}

void Engine::Prepare(Exchange& ex) {
  ex.panicked = false;
  ex.response.emplace(ex.request.method == "HEAD");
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

struct IdleConns::Entry {
  Close close;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  std::list<Handle>::iterator at;
  bool listed = false;
};

IdleConns::Handle IdleConns::Add(Close close) {
  auto h = std::make_shared<Entry>();
  h->close = std::move(close);
  std::lock_guard lock(mu_);
  h->at = list_.insert(list_.end(), h);
  h->listed = true;
  return h;
}

void IdleConns::Remove(const Handle& h) {
  if (!h) return;
  std::lock_guard lock(mu_);
  if (!h->listed) return;
  list_.erase(h->at);
  h->listed = false;
}

void IdleConns::Clear() {
  std::list<Handle> gone;
  {
    std::lock_guard lock(mu_);
    for (auto& h : list_) h->listed = false;
    gone.swap(list_);
  }
  for (auto& h : gone) h->close = nullptr;
}

bool IdleConns::CloseOldest(std::chrono::milliseconds min_idle) {
  Handle oldest;
  {
    std::lock_guard lock(mu_);
    if (list_.empty() || std::chrono::steady_clock::now() - list_.front()->since < min_idle) return false;
    oldest = std::move(list_.front());
    list_.pop_front();
    oldest->listed = false;
  }
  oldest->close();
  return true;
}

std::uint64_t Engine::BodyLimitFor(const Request& r) const {
  if (!options_.body_limit) return options_.max_body_bytes;
  return std::min(options_.body_limit(r), options_.max_body_bytes);
}

std::optional<ConnTicket> Engine::CountConnection(const std::string& address) {
  std::lock_guard lock(conns_mu_);
  int& n = conns_[address];
  if (n >= options_.max_conns_per_addr) {
    if (n == 0) conns_.erase(address);
    return std::nullopt;
  }
  ++n;
  return ConnTicket(this, address);
}

void Engine::Uncount(const std::string& address) {
  std::lock_guard lock(conns_mu_);
  auto it = conns_.find(address);
  if (it != conns_.end() && --it->second <= 0) conns_.erase(it);
}

ConnTicket::~ConnTicket() {
  if (engine_) engine_->Uncount(address_);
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
