#include <boost/asio/execution_context.hpp>
#include <boost/beast/http/error.hpp>

#include <time.h>

#include <cstring>

#include "platform/http/http1.h"

#include "platform/base/log.h"

namespace httpd {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// How long a busy connection that waits for its next request keeps what
// its last one took: a client that sends again within this keeps reusing
// it; one that waits longer gives it back.
constexpr auto kTrimAfter = std::chrono::milliseconds(250);

// Now, as closely as deadlines and idle times need it (a few milliseconds),
// for much less than a precise reading: the same clock as Clock, read at
// its last tick.
Clock::time_point coarseNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

// ---- Http1Input ----

void Http1Input::Consume(std::size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

std::span<char> Http1Input::Space(std::size_t min_room) {
  min_room = std::max<std::size_t>(min_room, 1);
  if (cap_ - end_ < min_room && begin_ > 0) {
    // The consumed bytes at the front make room.
    std::memmove(heap_.get(), heap_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (cap_ - end_ < min_room && cap_ < max_) {
    std::size_t cap = std::max(cap_, kFirst);
    while (cap - end_ < min_room && cap < max_) cap = std::min(cap * 2, max_);
    auto grown = std::make_unique<char[]>(cap);
    if (end_ > 0) std::memcpy(grown.get(), heap_.get(), end_);
    heap_ = std::move(grown);
    cap_ = cap;
  }
  return {heap_.get() + end_, cap_ - end_};
}

void Http1Input::Shrink() {
  if (!empty()) return;
  heap_.reset();
  cap_ = 0;
}

// ---- The idle list ----

namespace http1detail {

class IdleList final : public asio::execution_context::service {
 public:
  using key_type = IdleList;
  static asio::execution_context::id id;

  explicit IdleList(asio::io_context& io) : service(io), io_(io) {}

  // The list of the I/O context that executor runs on, or null when that
  // is no io_context.
  static IdleList* Of(const asio::any_io_executor& executor) {
    const auto* io = executor.target<asio::io_context::executor_type>();
    return io ? &asio::use_service<IdleList>(io->context()) : nullptr;
  }

  // At the back: the list is in the order the connections went idle.
  void Add(Http1Session* s) {
    s->idle_list_ = this;
    s->idle_prev_ = tail_;
    s->idle_next_ = nullptr;
    (tail_ ? tail_->idle_next_ : head_) = s;
    tail_ = s;
    if (!armed_) {
      if (!timer_) timer_ = std::make_unique<asio::steady_timer>(io_);
      Arm();
    }
  }

  void Remove(Http1Session* s) {
    (s->idle_prev_ ? s->idle_prev_->idle_next_ : head_) = s->idle_next_;
    (s->idle_next_ ? s->idle_next_->idle_prev_ : tail_) = s->idle_prev_;
    s->idle_list_ = nullptr;
    s->idle_prev_ = s->idle_next_ = nullptr;
    // Nothing left to trim: the timer would only keep the I/O context busy.
    if (!head_ && armed_) {
      armed_ = false;
      timer_->cancel();
    }
  }

 private:
  void shutdown() override {
    for (Http1Session* s = head_; s;) {
      Http1Session* next = s->idle_next_;
      s->idle_list_ = nullptr;
      s->idle_prev_ = s->idle_next_ = nullptr;
      s = next;
    }
    head_ = tail_ = nullptr;
    armed_ = false;
    timer_.reset();
  }

  void Arm() {
    armed_ = true;
    timer_->expires_after(kTrimAfter);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      if (ec || !armed_) return;
      armed_ = false;
      const auto now = coarseNow();
      while (head_ && now - head_->idle_since_ >= kTrimAfter) {
        Http1Session* s = head_;
        Remove(s);
        // A read under way into the input buffer keeps it.
        s->Trim(/*input=*/s->reads_when_readable_);
      }
      if (head_ && !armed_) Arm();
    });
  }

  asio::io_context& io_;
  Http1Session* head_ = nullptr;
  Http1Session* tail_ = nullptr;
  std::unique_ptr<asio::steady_timer> timer_;
  bool armed_ = false;
};

asio::execution_context::id IdleList::id;

void Task::promise_type::unhandled_exception() noexcept {
  try {
    throw;
  } catch (const std::exception& x) {
    base::StdLog().Printf("http: connection failed: {}", x.what());
  } catch (...) {
  }
}

}  // namespace http1detail

// ---- Http1Session ----

Http1Session::Http1Session(Engine& engine, const ConnInfo& info, ConnTicket* ticket,
                           const asio::any_io_executor& executor)
    : engine_(engine),
      opts_(engine.options()),
      info_(info),
      ticket_(ticket),
      idle_home_(http1detail::IdleList::Of(executor)),
      in_(std::max<std::size_t>(engine.options().max_header_bytes, 64 * 1024)),
      queued_(engine.answer_budget()),
      started_(coarseNow()) {}

Http1Session::~Http1Session() {
  if (idle_list_) idle_list_->Remove(this);
  if (held_) held_->Cancel();  // nothing once answered
}

void Http1Session::Enter(ConnTicket::Phase phase) {
  if (ticket_) ticket_->Enter(phase);
}

Http1Session::Step Http1Session::Next() {
  for (;;) {
    switch (state_) {
      case State::kHeader:
        ParseHeader();
        if (state_ != State::kHeader) continue;
        deadline_ = served_ == 0 || reading_header_ ? started_ + opts_.header_timeout
                                                    : idle_since_ + opts_.idle_timeout;
        return Step::kRead;
      case State::kBody:
        ParseBody();
        if (state_ != State::kBody) continue;
        return Step::kRead;
      case State::kReserve:
        if (reserve_tries_ > 0 && x_->reserved.Add(declared_)) {
          StartBody();
          continue;
        }
        if (reserve_tries_++ == 20) {
          Fail(503);
          continue;
        }
        return Step::kReserve;
      case State::kContinue:
        return Step::kContinue;
      case State::kRun:
        // While the answers that wait for their clients take the whole
        // budget, no new answer is made: the request waits its turn.
        if (queued_.budget() && queued_.budget()->Full()) {
          return Step::kReserve;
        }
        return Step::kRun;
      case State::kHold:
        return Step::kHold;
      case State::kAnswer:
      case State::kError:
        deadline_ = coarseNow() + opts_.io_timeout;
        return Step::kWrite;
      case State::kLinger:
        return Step::kLinger;
      case State::kClosed:
        return Step::kClose;
    }
  }
}

std::span<char> Http1Session::ReadSpace() { return in_.Space(state_ == State::kBody ? 16 * 1024 : 1); }

void Http1Session::Received(std::size_t n) {
  in_.Commit(n);
  if (idle_) LeaveIdle();
  if (state_ == State::kHeader && !reading_header_) {
    reading_header_ = true;
    // A later request's header time runs from its first bytes.
    if (served_ > 0) started_ = coarseNow();
  }
}

void Http1Session::InputEnded() {
  input_ended_ = true;
  if (idle_) LeaveIdle();
  // A held request whose client went is cancelled.
  if (state_ == State::kHold && held_) held_->Cancel();
}

void Http1Session::ParseHeader() {
  // Nothing to parse yet: an idle connection keeps nothing of a request.
  if (in_.empty() && !input_ended_ && !(x_ && x_->parser && x_->parser->got_some())) return;
  if (!x_) x_ = std::make_unique<Work>();
  if (!x_->parser) {
    ResetRequest(x_->ex.request, info_);
    x_->parser.emplace(x_->ex.request, opts_);
  }
  RequestParser& p = *x_->parser;
  boost::beast::error_code ec = http::error::need_more;
  if (!in_.empty()) {
    std::size_t used = p.put(asio::const_buffer(in_.data().data(), in_.size()), ec);
    in_.Consume(used);
  }
  if (ec == http::error::need_more) {
    if (!input_ended_) {
      if (reading_header_) Enter(ConnTicket::Phase::kHeader);
      return;
    }
    // The client stopped sending before a whole header came.
    if (p.got_some()) {
      p.put_eof(ec);
    } else {
      ec = http::error::end_of_stream;
    }
  }
  if (ec) return Fail(ReadFailureStatus(ec, p, in_.data()));
  HeaderDone();
}

void Http1Session::HeaderDone() {
  RequestParser& p = *x_->parser;
  Request& req = x_->ex.request;
  Enter(ConnTicket::Phase::kBusy);
  in_request_ = true;
  reading_header_ = false;
  keep_alive_ = p.keep_alive();
  cut_ = false;
  reserve_tries_ = 0;
  x_->reserved.Use(&engine_.body_budget());
  if (p.is_done()) {
    state_ = State::kRun;
    return;
  }
  // The body is read only as far as its route allows, and only within the
  // budget of all bodies in flight.
  body_limit_ = engine_.BodyLimitFor(req);
  const auto declared = p.content_length();
  if (declared && *declared > body_limit_) {
    cut_ = true;
  } else if (declared) {
    declared_ = *declared;
    if (!x_->reserved.Add(declared_)) {
      state_ = State::kReserve;
      return;
    }
  } else {
    p.body_limit(body_limit_);
    p.CountBody(&x_->reserved);  // chunked: taken as it comes
  }
  if (cut_) {
    req.body_too_large = true;
    std::string().swap(req.body);
    x_->reserved.Release();
    state_ = State::kRun;
    return;
  }
  StartBody();
}

void Http1Session::StartBody() {
  deadline_ = coarseNow() + opts_.io_timeout;  // for the whole body
  state_ = x_->parser->wants_continue() ? State::kContinue : State::kBody;
}

void Http1Session::ParseBody() {
  RequestParser& p = *x_->parser;
  p.eager(true);
  while (!p.is_done()) {
    boost::beast::error_code ec = http::error::need_more;
    if (!in_.empty()) {
      std::size_t used = p.put(asio::const_buffer(in_.data().data(), in_.size()), ec);
      in_.Consume(used);
    }
    if (ec == http::error::need_more) {
      if (!input_ended_) return;
      ec = {};
      p.put_eof(ec);
      if (!ec) break;
    }
    if (ec == http::error::body_limit && body_limit_ < opts_.max_body_bytes) {
      // A chunked body longer than its route reads: not read further, and
      // the connection closes after the answer.
      Request& req = x_->ex.request;
      req.body_too_large = true;
      std::string().swap(req.body);
      x_->reserved.Release();
      state_ = State::kRun;
      return;
    }
    if (ec) return Fail(ReadFailureStatus(ec, p, in_.data()));
  }
  state_ = State::kRun;
}

void Http1Session::Fail(int status) {
  if (status == 0) {
    state_ = State::kClosed;
    return;
  }
  out_.clear();
  AppendErrorAnswer(out_, status);
  rest_ = {};
  state_ = State::kError;
}

void Http1Session::Ran() {
  x_->reserved.Release();  // the handler is done with the body
  Exchange& ex = x_->ex;
  if (ex.panicked) {
    state_ = State::kClosed;
    return;
  }
  if (std::shared_ptr<HeldAnswer> held = ex.response->held()) {
    held_ = std::move(held);
    // What the answer needs of the request is kept with the answer to
    // come; the rest goes, and so does the output buffer, while the
    // request waits (for minutes, as a rule).
    held_proto_minor_ = ex.request.proto_minor;
    keep_alive_ = keep_alive_ && !ex.request.body_too_large;
    held_response_ = std::make_unique<BufferedResponse>();
    held_->MoveResponse(*held_response_);
    x_.reset();
    std::string().swap(out_);
    in_.Shrink();
    state_ = State::kHold;
    // A request held after the drain began still answers at once.
    if (engine_.drain().Draining()) held_->Stop();
    return;
  }
  PrepareAnswer();
}

void Http1Session::Closed() { state_ = State::kClosed; }

bool Http1Session::HoldReads() const { return !input_ended_ && in_.size() < opts_.max_header_bytes; }

void Http1Session::Answered() {
  const bool answered = held_->answered();
  if (!answered) held_->Cancel();
  held_.reset();
  if (!answered) {
    state_ = State::kClosed;
    return;
  }
  PrepareAnswer();
}

void Http1Session::PrepareAnswer() {
  const BufferedResponse& r = held_response_ ? *held_response_ : *x_->ex.response;
  const int proto_minor = held_response_ ? held_proto_minor_ : x_->ex.request.proto_minor;
  const bool too_large = !held_response_ && x_->ex.request.body_too_large;
  // A drain lets the requests already in the input be answered first.
  close_after_ = too_large || ClosesAfter(keep_alive_, r) || (engine_.drain().Draining() && in_.empty());
  out_.clear();
  rest_ = AppendAnswer(out_, r, proto_minor, close_after_);
  rest_shared_ = r.body_shared();
  state_ = State::kAnswer;
}

std::array<asio::const_buffer, 2> Http1Session::Output() const {
  if (state_ == State::kContinue) return {asio::buffer(kContinueAnswer), asio::const_buffer()};
  return {asio::buffer(out_), asio::buffer(rest_.data(), rest_.size())};
}

void Http1Session::WriteWaits() {
  if (state_ != State::kAnswer || queued_.bytes() > 0) return;
  queued_.Force(out_.size() + (rest_shared_ ? 0 : rest_.size()));
}

void Http1Session::Wrote(bool ok) {
  queued_.Release();
  switch (state_) {
    case State::kContinue:
      state_ = ok ? State::kBody : State::kClosed;
      return;
    case State::kError:
      state_ = ok ? State::kLinger : State::kClosed;
      return;
    default:
      break;
  }
  if (!ok) {
    state_ = State::kClosed;
    return;
  }
  if (close_after_) {
    state_ = State::kLinger;
    return;
  }
  NextRequest();
}

void Http1Session::NextRequest() {
  ++served_;
  in_request_ = false;
  rest_ = {};
  // The answer is sent: a shared body goes at once.
  if (held_response_) {
    held_response_.reset();
  } else {
    x_->ex.response->Reset(false);
    x_->parser.reset();
  }
  state_ = State::kHeader;
  if (!in_.empty()) {
    // A pipelined request is here already: its header time runs from now.
    reading_header_ = true;
    started_ = coarseNow();
    return;
  }
  if (engine_.drain().Draining()) {
    state_ = State::kLinger;
    return;
  }
  EnterIdle();
}

void Http1Session::EnterIdle() {
  idle_ = true;
  idle_since_ = coarseNow();
  Enter(ConnTicket::Phase::kIdle);
  // A connection whose client sends again at once keeps what its requests
  // take for a moment; any other gives it back now.
  if (hot_ && idle_home_) {
    idle_home_->Add(this);
  } else {
    Trim();
  }
}

void Http1Session::LeaveIdle() {
  idle_ = false;
  hot_ = coarseNow() - idle_since_ < kTrimAfter;
  if (idle_list_) idle_list_->Remove(this);
}

void Http1Session::Trim(bool input) {
  if (in_request_ || !in_.empty()) return;
  x_.reset();
  if (input) in_.Shrink();
  std::string().swap(out_);
}

bool Http1Session::Drain() {
  if (held_) {
    held_->Stop();
    return false;
  }
  return state_ == State::kHeader && !in_request_ && in_.empty();
}

bool Http1Session::Evictable() const { return state_ == State::kHeader && !in_request_; }

template void StartHttp1<PlainSocket>(Engine&, PlainSocket&, const ConnInfo&, ConnTicket*, void (*)(void*), void*);

}  // namespace httpd
