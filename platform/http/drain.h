// The graceful stop of a listener's connections: the register of the open
// ones, each with what it does when the stop comes.
//
//   // a connection, on its I/O thread, for as long as it is open:
//   httpd::Drain::Hook hook(engine.drain(), executor, [&] { if (idle) stream.close(); });
//   // the listener, once it has stopped accepting:
//   engine.drain().Begin([&] { ...every connection is closed: stop the I/O... });
//   ... later, when that came or the time ran out:
//   int cut = engine.drain().End();
//
// Begin posts each open connection's on_drain to that connection's
// executor, once (a connection opened after Begin gets its call at once),
// and from then on every request loop finishes what its client has sent
// and closes (Draining). A connection idle at that moment closes; one with
// a request under way answers it with "Connection: close"; an HTTP/2
// connection sends GOAWAY and finishes the streams it has. A request held
// to be answered later (a watch) has its holder asked to answer at once
// (HeldRequest::OnStop): over HTTP/1.1 by the connection's hook, over
// HTTP/2 by the session's drain.
// When the last hook goes, the callback given to Begin runs, on the thread
// that destroyed it.
//
// drain.cpp also holds StopRequest (server.h), which starts a listener's
// drain from another thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace httpd {

class Drain {
 public:
  Drain() = default;
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // A connection's entry in the register, made and destroyed on the
  // connection's executor (or after the I/O has stopped). on_drain runs there
  // too, at most once, while the hook lives.
  class Hook {
   public:
    Hook(Drain& drain, boost::asio::any_io_executor executor, std::function<void()> on_drain);
    ~Hook();
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

   private:
    friend class Drain;
    Drain& drain_;
    std::uint64_t id_;
    std::function<void()> on_drain_;
  };

  // Whether the stop has begun: request loops then close after the
  // answers they owe.
  bool Draining() const { return draining_.load(std::memory_order_acquire); }

  // Starts the stop: every open connection's on_drain is posted to its
  // executor; all_closed runs once no connection is left (at once when
  // there is none). Call once.
  void Begin(std::function<void()> all_closed);
  // Ends the wait: all_closed no longer runs. Gives how many connections
  // were still open.
  int End();

 private:
  void Post(std::uint64_t id, const boost::asio::any_io_executor& executor);
  // On a connection's executor: its on_drain, if it is still open.
  void Run(std::uint64_t id);

  struct Entry {
    boost::asio::any_io_executor executor;
    Hook* hook;
  };
  std::atomic<bool> draining_{false};
  mutable std::mutex mu_;  // guards the fields below
  std::uint64_t next_id_ = 0;
  std::unordered_map<std::uint64_t, Entry> open_;
  std::function<void()> all_closed_;
};

}  // namespace httpd
