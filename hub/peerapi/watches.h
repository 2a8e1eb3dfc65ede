// Watched fetches: state fetches held until their network's state changes
// or their wait runs out, then answered from one thread of their own.
//
//   GET /peer/fetch-state/?wait=60  with  If-None-Match: <the current tag>
//
// is held (httpd::HeldRequest: no thread waits for it, and a watch costs
// about what its connection does); a change of the state answers it 200
// with the new state and its tag, the end of its wait 304 with the tag, and
// a client that goes away drops it.
//
// Watches are kept by network. A write of this hub names the network whose
// state it may have changed (Changed(networkID)): the thread reads that
// state once (from the view when it holds it) and answers each watch of the
// network whose tag it no longer is; a network nobody watches costs a look
// into a map. A commit of another process shows in the data version, which
// the thread reads every kPoll while watches are held: then every watched
// network's state is read, once each. Adding or dropping a watch costs the
// same however many are held (hash maps, and deadlines in buckets of
// kGrain).
//
// Every method is safe to call from any thread and never waits for SQLite
// (Add and Changed may run on an I/O thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "hub/service/service.h"
#include "platform/http/http.h"

namespace hub::peerapi {

// The wait of a watched fetch from the query field "wait": seconds from 1 to
// 300, a larger number counting as 300; nothing for no wait (absent, 0, or
// not a number).
std::optional<std::chrono::seconds> ParseWait(std::string_view text);

class Watches {
 public:
  // How often the data version is read while watches are held.
  static constexpr std::chrono::milliseconds kPoll{250};
  // Deadlines fall into buckets this long: a wait ends within it.
  static constexpr std::chrono::milliseconds kGrain{10};

  explicit Watches(service::Service& api);
  // Stop, and the thread ends.
  ~Watches();
  Watches(const Watches&) = delete;
  Watches& operator=(const Watches&) = delete;

  // Holds held until the state of the network has another tag than etag
  // (answered 200 with it) or until wait has passed (304). log writes the
  // access-log line of the answer: its status and body size.
  using LogFn = std::function<void(int status, int64_t size)>;
  void Add(int64_t networkID, std::string etag, std::chrono::seconds wait, std::shared_ptr<httpd::HeldRequest> held,
           LogFn log);
  // The state of the network may have changed: look at its watches at once.
  void Changed(int64_t networkID);
  // Any state may have changed: look at every watched network at once.
  void Changed();
  // Answers every held watch 304 now, and every later Add at once (the
  // server stops).
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Watch {
    int64_t networkID;
    std::string etag;
    Clock::time_point due;  // the end of its wait's bucket
    std::shared_ptr<httpd::HeldRequest> held;
    LogFn log;
  };
  void run();
  // Answers w: with state when it is given, else 304.
  static void answer(Watch& w, const std::shared_ptr<const service::State>& state);
  // The watch id out of every index (mu_ held), when it is still there.
  std::optional<Watch> take(uint64_t id);
  std::optional<Watch> takeLocked(uint64_t id);

  service::Service& api_;
  std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  std::unordered_map<uint64_t, Watch> watches_;  // by a number of their own
  std::unordered_map<int64_t, std::unordered_set<uint64_t>> byNetwork_;
  std::map<Clock::time_point, std::unordered_set<uint64_t>> byDue_;
  std::unordered_set<int64_t> changed_;  // watched networks to look at
  bool all_ = false;                      // look at every watched network
  uint64_t next_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace hub::peerapi
