/*
 * Keeps the register of open connections and carries the stop signal to them. Hooks enter and
 * leave under one mutex, while their callbacks are posted by id to their own executors and looked
 * up again on arrival. StopRequest remembers a stop asked for before a drain is attached.
 */
#include "platform/http/drain.h"

#include <boost/asio/post.hpp>

#include <utility>

#include "platform/http/server.h"

namespace httpd {

Drain::Hook::Hook(Drain& drain, boost::asio::any_io_executor executor, std::function<void()> on_drain)
    : drain_(drain), on_drain_(std::move(on_drain)) {
  // One lock covers both the entry and the look at Draining. Begin sets the flag and walks the
  // register under the same lock, so each hook is posted by exactly one of the two.
  std::lock_guard lock(drain_.mu_);
  id_ = drain_.next_id_++;
  drain_.open_.emplace(id_, Entry{executor, this});
  // Begin has passed this one by: it drains from the start.
  if (drain_.Draining()) drain_.Post(id_, executor);
}

Drain::Hook::~Hook() {
  std::function<void()> done;
  {
    std::lock_guard lock(drain_.mu_);
    drain_.open_.erase(id_);
    if (drain_.open_.empty()) done = std::move(drain_.all_closed_);
  }
  // Called with the lock released, as the callback may itself call End, which takes mu_.
  if (done) done();
}

void Drain::Begin(std::function<void()> all_closed) {
  std::function<void()> done;
  {
    std::lock_guard lock(mu_);
    draining_.store(true, std::memory_order_release);
    for (const auto& [id, entry] : open_) Post(id, entry.executor);
    if (open_.empty()) {
      done = std::move(all_closed);
    } else {
      all_closed_ = std::move(all_closed);
    }
  }
  if (done) done();
}

int Drain::End() {
  std::lock_guard lock(mu_);
  all_closed_ = nullptr;
  return static_cast<int>(open_.size());
}

void Drain::Post(std::uint64_t id, const boost::asio::any_io_executor& executor) {
  // Carries the id, not the Hook pointer: the hook may be gone when this runs, and Run then finds
  // no entry.
  boost::asio::post(executor, [this, id] { Run(id); });
}

void Drain::Run(std::uint64_t id) {
  Hook* hook = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    hook = it->second.hook;
  }
  // This runs on the hook's executor, where alone it is destroyed: it lives
  // on until on_drain returns.
  if (hook->on_drain_) hook->on_drain_();
}

// ---- StopRequest (server.h) ----

void StopRequest::Request() {
  std::lock_guard lock(mu_);
  if (requested_) return;
  requested_ = true;
  if (drain_) drain_();
}

bool StopRequest::requested() const {
  std::lock_guard lock(mu_);
  return requested_;
}

int StopRequest::unfinished() const {
  std::lock_guard lock(mu_);
  return unfinished_;
}

void StopRequest::Attach(std::function<void()> drain) {
  std::lock_guard lock(mu_);
  drain_ = std::move(drain);
  // A stop requested before this point had no drain to call, so it starts here.
  if (requested_) drain_();
}

void StopRequest::Detach(int unfinished) {
  std::lock_guard lock(mu_);
  drain_ = nullptr;
  unfinished_ = unfinished;
}

}  // namespace httpd
