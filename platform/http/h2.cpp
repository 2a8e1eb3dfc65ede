#include "platform/http/h2.h"

#include <nghttp2/nghttp2.h>

#include <fmt/format.h>
#include <boost/asio/bind_executor.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "platform/base/log.h"
#include "platform/http/head.h"
#include "platform/http/held.h"
#include "platform/http/wire.h"

namespace httpd {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kMaxConcurrentStreams = 100;
constexpr int32_t kStreamWindow = 1 << 20;      // what a client may send on one stream before our WINDOW_UPDATE
constexpr int32_t kConnectionWindow = 4 << 20;  // the same for all streams together
constexpr std::size_t kMaxDrain = 256 * 1024;   // read and dropped after the end, at most
constexpr std::size_t kSpareRequests = 16;      // requests of closed streams kept for new ones
// How often requests that wait for the answer budget look for room.
constexpr std::chrono::milliseconds kBudgetRetry{50};
// Resets by the client: a burst of kResetBurst, then kResetRate a second.
constexpr double kResetBurst = 200;
constexpr double kResetRate = 100;

std::string_view text(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace

// One stream: its request while it arrives and is served, and its answer
// while it is sent.
struct Http2Stream : std::enable_shared_from_this<Http2Stream> {
  int32_t id = 0;
  Exchange ex;
  std::string authority, host_field;
  std::size_t header_bytes = 0;
  std::size_t body_read = 0;  // of the answer's body: framed
  std::size_t body_sent = 0;  // and written to the output
  std::size_t own_unsent = 0;  // of an answer body of its own (not shared): counted in the queue's budget
  int reject = 0;             // the status to answer with instead of running the handler
  std::uint64_t limit = 0;    // the body bytes its route reads
  bool complete = false;      // the request has arrived in full
  bool answered = false;      // an answer or a reset was submitted
  bool closed = false;        // nghttp2 has closed the stream
  bool stop_upload = false;   // reset the request's rest once the answer is sent
  bool sending = false;       // the answer is submitted and not yet all sent
  bool waiting = false;       // the handler held the request: the session waits for its answer
  bool stalled = false;       // reset for a body that made no progress
  bool on_pool = false;       // its request is with the worker pool
  Clock::time_point progress;  // the request's last header or body bytes
  BodyReservation reserved;    // its body's share of the budget

  // Cancels a held request that has no answer yet (nothing otherwise).
  void CancelHeld() {
    if (ex.response && ex.response->held()) ex.response->held()->Cancel();
  }
  // Asks the holder of a held request to answer it at once.
  void StopHeld() {
    if (ex.response && ex.response->held()) ex.response->held()->Stop();
  }
};

struct Http2Session::Impl : std::enable_shared_from_this<Impl> {
  Impl(Dispatcher& d, const ServerOptions& o, const ConnInfo& i, asio::any_io_executor s)
      : dispatcher(d),
        options(o),
        info(i),
        strand(s),
        timer(s),
        write_guard(s),
        idle_since(Clock::now()),
        last_input(idle_since) {}
  ~Impl() {
    if (ng) nghttp2_session_del(ng);
  }

  bool Start();
  void Receive(std::string_view data);
  void Fatal(uint32_t code);
  void Dispatch(const std::shared_ptr<Http2Stream>& st);
  void Run(const std::shared_ptr<Http2Stream>& st);
  void Answered(const std::shared_ptr<Http2Stream>& st);
  void AnswerError(Http2Stream& st, int status);
  void Submit(Http2Stream& st);
  void Reset(Http2Stream& st, uint32_t code);
  bool CountReset();
  Clock::time_point Deadline() const;
  void CheckDeadline();
  bool Sending() const;
  void Discard(Http2Stream& st);
  bool Room() const;
  void Resume();
  void ForgetOwn(Http2Stream& st);
  void Wake() { timer.cancel(); }

  // Callbacks of nghttp2; user_data is the Impl.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len,
                         void* user);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t ReadBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* data_flags,
                          nghttp2_data_source* source, void* user);
  static int SendBody(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* source, void* user);

  void HeadersDone(Http2Stream& st, bool end);

  Dispatcher& dispatcher;
  const ServerOptions options;
  const ConnInfo info;
  asio::any_io_executor strand;
  asio::steady_timer timer;
  asio::steady_timer write_guard;
  nghttp2_session* ng = nullptr;

  std::map<int32_t, std::shared_ptr<Http2Stream>> streams;  // open streams
  // What the bodies of this connection's requests take of the budget, and
  // the most they may take: an eighth of it.
  std::uint64_t body_bytes = 0;
  const std::uint64_t body_share = options.body_budget / 8;
  std::vector<int32_t> ready;  // complete requests of the current Receive, dispatched after it
  std::vector<Request> spare_requests;  // of closed streams, for new ones
  int in_flight = 0;           // requests on the worker pool, reset streams' included
  // What this connection holds of the answer budget: the bodies of its own
  // of answers submitted and not yet framed, and the output being written.
  // While it holds kConnAnswerBytes, or the budget is spent, complete
  // requests wait in deferred, in arrival order, before their handlers run.
  BudgetShare queued{dispatcher.answer_budget()};
  std::size_t writing = 0;  // the output under way, counted in queued
  std::deque<int32_t> deferred;

  double reset_tokens = kResetBurst;
  Clock::time_point reset_refill = Clock::now();

  Clock::time_point idle_since;  // when the last stream closed
  Clock::time_point last_input;
  bool ended = false;   // the session is over: nothing more is read into it or sent
  bool broken = false;  // a protocol failure: only the GOAWAY is still sent
  bool draining = false;  // the server stops: held requests are asked to answer at once
  bool input_ended = false;
  bool output_failed = false;
  bool writer_done = false;
  Clock::time_point write_deadline = Clock::time_point::max();
  std::size_t drained = 0;
  Http2Output* output = nullptr;  // where TakeOutput collects, while it runs
  std::size_t output_limit = 0;   // and how much it collects
  // Submit's buffers for an answer's header fields: their text, each
  // one's name start, value start and value end in it, and the nv array.
  std::string head_text;
  std::vector<std::array<std::size_t, 3>> head_spans;
  std::vector<nghttp2_nv> head_nv;
};

bool Http2Session::Impl::Start() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, &OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, &OnFrameSend);
  nghttp2_session_callbacks_set_send_data_callback(cb, &SendBody);
  int rv = nghttp2_session_server_new(&ng, cb, this);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) {
    ng = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX))},
  };
  if (nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  return nghttp2_session_set_local_window_size(ng, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
}

void Http2Session::Impl::Receive(std::string_view data) {
  last_input = Clock::now();
  if (ended || broken) {
    drained += data.size();
    return;
  }
  ssize_t rv = nghttp2_session_mem_recv(ng, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  // Requests completed by this input, unless the same input reset them:
  // a stream opened and reset at once costs no handler run.
  std::vector<int32_t> done;
  done.swap(ready);
  if (rv < 0) {
    // Bad client magic, a flood, or a callback that gave up (too many
    // resets, with its own GOAWAY queued already).
    Fatal(NGHTTP2_PROTOCOL_ERROR);
  } else {
    for (int32_t id : done) {
      auto it = streams.find(id);
      if (it != streams.end() && !it->second->answered) Dispatch(it->second);
    }
  }
  Wake();
}

// The connection cannot go on: GOAWAY with code (unless one is queued
// already), and nothing more is read into the session.
void Http2Session::Impl::Fatal(uint32_t code) {
  nghttp2_session_terminate_session(ng, code);
  for (auto& [id, st] : streams) st->answered = true;
  broken = true;
}

void Http2Session::Impl::Dispatch(const std::shared_ptr<Http2Stream>& st) {
  if (st->reject != 0) return AnswerError(*st, st->reject);
  if (!Room() || !deferred.empty()) {
    deferred.push_back(st->id);
    return;
  }
  Run(st);
}

// Answers the request from memory, or hands it to the worker pool.
void Http2Session::Impl::Run(const std::shared_ptr<Http2Stream>& st) {
  if (dispatcher.AnswerOnIo(st->ex)) {
    st->answered = true;
    return Answered(st);
  }
  if (in_flight >= static_cast<int>(kMaxConcurrentStreams)) return Reset(*st, NGHTTP2_REFUSED_STREAM);
  ++in_flight;
  st->answered = true;  // from here on the answer is the pool's
  st->on_pool = true;
  dispatcher.Dispatch(st->ex, asio::bind_executor(strand, [self = shared_from_this(), st] {
                        st->on_pool = false;
                        if (--self->in_flight == 0 && self->streams.empty()) self->idle_since = Clock::now();
                        self->Discard(*st);  // the handler is done with the body
                        self->Answered(st);
                        if (!self->ended) self->Wake();  // to send the answer, or to set the idle deadline
                      }));
}

void Http2Session::Impl::Answered(const std::shared_ptr<Http2Stream>& sp) {
  Http2Stream& st = *sp;
  if (ended || st.closed) return st.CancelHeld();
  if (st.ex.panicked) {
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  const std::shared_ptr<HeldAnswer> held = st.ex.response->held();
  if (held && !held->answered()) {
    // Held: the answer comes back to the strand once it is written. The
    // stream's close (a reset) or the session's end cancels it.
    if (!st.waiting) {
      st.waiting = true;
      // The answer needs nothing more of the request while it waits.
      ReleaseHeldRequest(st.ex.request);
      std::string().swap(st.authority);
      std::string().swap(st.host_field);
      held->Attach([self = shared_from_this(), sp] {
        asio::post(self->strand, [self, sp] {
          self->Answered(sp);
          if (!self->ended) self->Wake();
        });
      });
      if (draining) held->Stop();
    }
    return;
  }
  Submit(st);
}

// Answers without the handler, with the text the HTTP/1.1 side sends.
void Http2Session::Impl::AnswerError(Http2Stream& st, int status) {
  st.answered = true;
  st.stop_upload = !st.complete;
  st.ex.response.emplace(st.ex.request.method == "HEAD");
  BufferedResponse& r = *st.ex.response;
  r.Header().Set("Content-Type", "text/plain; charset=utf-8");
  if (status == 503) r.Header().Set("Retry-After", "1");
  r.WriteHeader(status);
  (void)r.Write(fmt::format("{} {}", status, StatusText(status)));
  r.Finish();
  Submit(st);
}

void Http2Session::Impl::Reset(Http2Stream& st, uint32_t code) {
  st.answered = true;
  nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st.id, code);
}

void Http2Session::Impl::Submit(Http2Stream& st) {
  const BufferedResponse& r = *st.ex.response;
  const bool send_body = SendsBody(r);
  const std::string_view body = r.body();

  // Names and values first, into the session's buffer (reused from answer
  // to answer), then the nv array pointing into it: nghttp2 copies both
  // while submitting.
  head_text.clear();
  head_spans.clear();
  auto add = [this](std::string_view name, std::string_view value) {
    const std::size_t start = head_text.size();
    for (char c : name) head_text.push_back(LowerASCII(c));
    const std::size_t value_start = head_text.size();
    AppendFieldValue(head_text, value);
    head_spans.push_back({start, value_start, head_text.size()});
  };
  char status[16];
  const char* status_end = fmt::format_to(status, "{:03}", r.status());
  add(":status", std::string_view(status, static_cast<std::size_t>(status_end - status)));
  ForEachHeadField(r, Wire::kHttp2, add);

  head_nv.clear();
  auto* base = reinterpret_cast<uint8_t*>(head_text.data());
  for (const auto& [name, value, end] : head_spans) {
    head_nv.push_back({base + name, base + value, value - name, end - value, NGHTTP2_NV_FLAG_NONE});
  }

  nghttp2_data_provider provider{};
  provider.source.ptr = &st;
  provider.read_callback = &ReadBody;
  st.body_read = st.body_sent = 0;
  int rv = nghttp2_submit_response(ng, st.id, head_nv.data(), head_nv.size(),
                                   send_body && !body.empty() ? &provider : nullptr);
  if (rv != 0) nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
  st.sending = true;
  if (rv == 0 && send_body && !r.body_shared()) {
    st.own_unsent = body.size();
    queued.Force(st.own_unsent);
  }
  // nghttp2 has the head: the stream keeps the body, and of the request
  // what the access log and a reset still read.
  st.ex.response->ReleaseHeader();
  ReleaseHeldRequest(st.ex.request);
}

// Whether the connection may take another answer into its queue.
bool Http2Session::Impl::Room() const {
  const ByteBudget* budget = queued.budget();
  return queued.bytes() < kConnAnswerBytes && !(budget && budget->Full());
}

// Runs the requests that waited for room, while there is room.
void Http2Session::Impl::Resume() {
  while (!deferred.empty() && Room() && !ended && !broken) {
    const int32_t id = deferred.front();
    deferred.pop_front();
    auto it = streams.find(id);
    if (it != streams.end() && !it->second->answered) Run(it->second);
  }
}

// The stream's own answer bytes will not be framed: they leave the budget.
void Http2Session::Impl::ForgetOwn(Http2Stream& st) {
  queued.Sub(st.own_unsent);
  st.own_unsent = 0;
}

// Takes one token for a reset by the client; false when none is left.
bool Http2Session::Impl::CountReset() {
  auto now = Clock::now();
  double seconds = std::chrono::duration<double>(now - reset_refill).count();
  reset_refill = now;
  reset_tokens = std::min(kResetBurst, reset_tokens + seconds * kResetRate);
  if (reset_tokens < 1) return false;
  reset_tokens -= 1;
  return true;
}

// Whether a stream waits for window to send its answer in.
bool Http2Session::Impl::Sending() const {
  return std::any_of(streams.begin(), streams.end(), [](const auto& s) { return s.second->sending; });
}

// The next time something is due: the idle end of a connection without
// streams; for each request still arriving, the end of io_timeout since its
// own last bytes (however many other frames, PINGs among them, come
// meanwhile); for answers waiting for window, io_timeout since any input.
Clock::time_point Http2Session::Impl::Deadline() const {
  if (ended) return Clock::time_point::max();
  if (streams.empty() && in_flight == 0) return idle_since + options.idle_timeout;
  Clock::time_point due = Clock::time_point::max();
  for (const auto& [id, st] : streams) {
    if (!st->complete && !st->stalled) due = std::min(due, st->progress + options.io_timeout);
  }
  if (Sending()) due = std::min(due, last_input + options.io_timeout);
  // Requests waiting for the budget that other connections give back.
  if (!deferred.empty()) due = std::min(due, Clock::now() + kBudgetRetry);
  return due;
}

void Http2Session::Impl::CheckDeadline() {
  if (ended || broken) return;
  Resume();
  const Clock::time_point now = Clock::now();
  if (streams.empty() && in_flight == 0) {
    if (now >= idle_since + options.idle_timeout) nghttp2_session_terminate_session(ng, NGHTTP2_NO_ERROR);
    return;
  }
  for (auto& [id, st] : streams) {
    if (st->complete || st->stalled || now < st->progress + options.io_timeout) continue;
    // A body that makes no progress: its stream goes, the connection stays.
    st->stalled = true;
    Discard(*st);
    if (!st->answered) Reset(*st, NGHTTP2_CANCEL);
    else if (nghttp2_session_get_stream_remote_close(ng, st->id) == 0) {
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    }
  }
  if (Sending() && now >= last_input + options.io_timeout) nghttp2_session_terminate_session(ng, NGHTTP2_NO_ERROR);
}

// Drops what the stream's request body holds, and its share of the budget.
void Http2Session::Impl::Discard(Http2Stream& st) {
  body_bytes -= std::min(body_bytes, st.reserved.bytes());
  st.reserved.Release();
  std::string().swap(st.ex.request.body);
}

int Http2Session::Impl::OnBeginHeaders(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<Impl*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<Http2Stream>();
  st->id = frame->hd.stream_id;
  st->progress = Clock::now();
  st->reserved.Use(self.dispatcher.budget());
  Request& r = st->ex.request;
  if (!self.spare_requests.empty()) {
    r = std::move(self.spare_requests.back());
    self.spare_requests.pop_back();
  }
  ResetRequest(r, self.info);
  r.proto = "HTTP/2.0";
  r.proto_major = 2;
  r.proto_minor = 0;
  nghttp2_session_set_stream_user_data(ng, st->id, st.get());
  self.streams.emplace(st->id, std::move(st));
  return 0;
}

int Http2Session::Impl::OnHeader(nghttp2_session* ng, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                                 const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto& self = *static_cast<Impl*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
    return 0;  // trailers are dropped
  auto* st = static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(ng, frame->hd.stream_id));
  if (!st || st->reject != 0) return 0;
  st->header_bytes += namelen + valuelen + 32;
  if (st->header_bytes > self.options.max_header_bytes) {
    st->reject = 431;
    return 0;
  }
  std::string_view n = text(name, namelen), v = text(value, valuelen);
  Request& r = st->ex.request;
  if (n == ":method") {
    r.method.assign(v);
  } else if (n == ":path") {
    r.target.assign(v);
  } else if (n == ":authority") {
    st->authority.assign(v);
  } else if (n.starts_with(':')) {
    // :scheme, and the :protocol of extended CONNECT, which is not offered
  } else {
    if (n == "host" && st->host_field.empty()) st->host_field.assign(v);
    r.header.Add(std::string(n), std::string(v));
  }
  return 0;
}

// The request's header block is complete: fills in what follows from the
// pseudo-header fields. end: the block ended the stream, so no body comes.
void Http2Session::Impl::HeadersDone(Http2Stream& st, bool end) {
  Request& r = st.ex.request;
  r.host = st.authority.empty() ? st.host_field : st.authority;
  if (st.reject != 0) return;
  if (r.method == "CONNECT") {
    r.target = st.authority;
    return;
  }
  std::string_view path = r.target, query;
  if (size_t q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  r.raw_path.assign(path);
  r.raw_query.assign(query);
  if (!UnescapePath(path, r.path)) {
    st.reject = 400;
    return;
  }
  // A declared length over the limit is refused before the body comes.
  std::string_view length = r.header.Get("content-length");
  std::optional<std::uint64_t> declared;
  if (!length.empty() && length.size() < 20) {
    std::uint64_t n = 0;
    for (char c : length) n = n * 10 + static_cast<std::uint64_t>(c >= '0' && c <= '9' ? c - '0' : 0);
    if (n > options.max_body_bytes) st.reject = 413;
    declared = n;
  } else if (length.size() >= 20) {
    st.reject = 413;
  }
  // A body longer than its route reads is not read: the request goes to
  // its handler at once, and the rest of its stream is reset after the
  // answer. Without a body, its route is not looked up for that.
  if (end) return;
  st.limit = options.body_limit ? std::min(options.body_limit(r), options.max_body_bytes) : options.max_body_bytes;
  if (st.reject == 0 && declared && *declared > st.limit) r.body_too_large = true;
}

int Http2Session::Impl::OnFrameRecv(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<Impl*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_RST_STREAM:
      if (!self.CountReset()) {
        nghttp2_session_terminate_session(ng, NGHTTP2_ENHANCE_YOUR_CALM);
        return NGHTTP2_ERR_CALLBACK_FAILURE;  // read no further
      }
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      break;
    default:
      return 0;
  }
  auto* st = static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(ng, frame->hd.stream_id));
  if (!st) return 0;
  bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    self.HeadersDone(*st, end);
    // A refused request is answered at once, without waiting for its body.
    if (st->reject != 0 && !end && !st->answered) self.AnswerError(*st, st->reject);
    if (st->ex.request.body_too_large && !end && !st->answered) {
      st->stop_upload = true;
      self.ready.push_back(st->id);
    }
  }
  if (frame->hd.type == NGHTTP2_DATA) st->progress = Clock::now();
  if (end) {
    st->complete = true;
    if (!st->answered) self.ready.push_back(st->id);
  }
  return 0;
}

int Http2Session::Impl::OnDataChunk(nghttp2_session* ng, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                                    void* user) {
  auto& self = *static_cast<Impl*>(user);
  auto* st = static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(ng, stream_id));
  if (!st) return 0;
  st->progress = Clock::now();
  if (st->answered || st->ex.request.body_too_large) return 0;  // dropped as it comes
  std::string& body = st->ex.request.body;
  if (body.size() + len > st->limit) {
    self.Discard(*st);
    if (st->limit < self.options.max_body_bytes) {
      // Longer than its route reads: served without it, as above.
      st->ex.request.body_too_large = true;
      st->stop_upload = true;
      self.ready.push_back(st->id);
      return 0;
    }
    st->reject = 413;
    self.AnswerError(*st, 413);
    return 0;
  }
  if (self.body_bytes + len > self.body_share || !st->reserved.Add(len)) {
    // No room in the budget: the request is refused, and may come again.
    self.Discard(*st);
    self.AnswerError(*st, 503);
    return 0;
  }
  self.body_bytes += len;
  body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int Http2Session::Impl::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  auto& self = *static_cast<Impl*>(user);
  auto it = self.streams.find(stream_id);
  if (it == self.streams.end()) return 0;
  it->second->closed = true;
  it->second->CancelHeld();
  self.ForgetOwn(*it->second);
  if (!it->second->answered) self.Discard(*it->second);
  // A request still on the pool keeps its stream alive until it is done;
  // otherwise the next stream reuses the request's room (not its body's),
  // while a write under way may still send the answer's last bytes.
  if (!it->second->on_pool && self.spare_requests.size() < kSpareRequests) {
    Request& r = it->second->ex.request;
    std::string().swap(r.body);
    self.spare_requests.push_back(std::move(r));
  }
  self.streams.erase(it);
  if (self.streams.empty() && self.in_flight == 0) self.idle_since = Clock::now();
  return 0;
}

int Http2Session::Impl::OnFrameSend(nghttp2_session* ng, const nghttp2_frame* frame, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  auto* st = static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(ng, frame->hd.stream_id));
  // The answer is out before the request's body: tell the client to stop
  // sending it, which is no error.
  if (st && st->stop_upload && nghttp2_session_get_stream_remote_close(ng, st->id) == 0) {
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

// The body's DATA frames are not copied into the session: ReadBody only
// says how much the next frame carries, and SendBody writes the frame's
// header and that part of the body straight to the output.
ssize_t Http2Session::Impl::ReadBody(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* data_flags,
                                     nghttp2_data_source* source, void*) {
  auto& st = *static_cast<Http2Stream*>(source->ptr);
  const std::string_view body = st.ex.response->body();
  size_t n = std::min(length, body.size() - st.body_read);
  st.body_read += n;
  *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (st.body_read == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int Http2Session::Impl::SendBody(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                                 nghttp2_data_source* source, void* user) {
  auto& self = *static_cast<Impl*>(user);
  auto& st = *static_cast<Http2Stream*>(source->ptr);
  Http2Output& out = *self.output;
  // The output holds what one write takes: the frame waits for the next.
  if (out.size() >= self.output_limit) return NGHTTP2_ERR_WOULDBLOCK;
  const std::string_view body = st.ex.response->body();
  const size_t pad = frame->data.padlen;  // the pad length byte and the padding
  out.Append(std::string_view(reinterpret_cast<const char*>(framehd), 9));
  if (pad > 0) out.Push(static_cast<char>(pad - 1));
  // The stream keeps the body until the write is done.
  out.Splice(body.substr(st.body_sent, length), st.shared_from_this());
  if (pad > 1) out.Append(pad - 1, '\0');
  st.body_sent += length;
  const std::size_t own = std::min(length, st.own_unsent);
  st.own_unsent -= own;
  self.queued.Sub(own);
  return 0;
}

// ---- Http2Session ----

Http2Session::Http2Session(Dispatcher& dispatcher, const ServerOptions& options, const ConnInfo& info,
                           asio::any_io_executor strand)
    : impl_(std::make_shared<Impl>(dispatcher, options, info, strand)) {
  if (!impl_->Start()) {
    base::StdLog().Printf("http2: cannot start a session for {}", info.remote_addr);
    impl_->ended = true;
  }
}

Http2Session::~Http2Session() {
  impl_->ended = true;
  for (auto& [id, st] : impl_->streams) st->CancelHeld();
  impl_->streams.clear();
}

void Http2Session::Receive(std::string_view data) { impl_->Receive(data); }

void Http2Session::InputEnded() {
  impl_->input_ended = true;
  impl_->Wake();
}

bool Http2Session::input_ended() const { return impl_->input_ended; }

bool Http2Session::WantsInput() const {
  const Impl& m = *impl_;
  if (m.input_ended) return false;
  if (m.ended || m.broken) return m.drained < kMaxDrain;
  return true;
}

void Http2Session::TakeOutput(Http2Output& out, std::size_t limit) {
  Impl& m = *impl_;
  // The last output has been written by now.
  m.queued.Sub(m.writing);
  m.writing = 0;
  if (m.ended || m.output_failed) return;
  m.output = &out;
  m.output_limit = limit;
  const std::size_t had = out.size();
  while (out.size() < limit) {
    const uint8_t* p = nullptr;
    ssize_t n = nghttp2_session_mem_send(m.ng, &p);
    if (n < 0) {
      m.output_failed = true;  // nghttp2 cannot go on
      break;
    }
    if (n == 0) break;
    out.Append(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)));
  }
  m.output = nullptr;
  m.writing = out.size() - had;
  m.queued.Force(m.writing);
}

void Http2Session::OutputFailed() { impl_->output_failed = true; }

bool Http2Session::Finished() {
  Impl& m = *impl_;
  if (!m.ended && !m.output_failed && !m.input_ended) {
    bool want_write = nghttp2_session_want_write(m.ng) != 0;
    if (want_write || (!m.broken && nghttp2_session_want_read(m.ng))) return false;
  }
  m.ended = true;
  return true;
}

Clock::time_point Http2Session::Deadline() const { return impl_->Deadline(); }

void Http2Session::CheckDeadline() { impl_->CheckDeadline(); }

void Http2Session::Drain() {
  Impl& m = *impl_;
  if (m.ended || m.broken) return;
  m.draining = true;
  for (auto& [id, st] : m.streams) {
    if (st->waiting) st->StopHeld();
  }
  nghttp2_submit_goaway(m.ng, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(m.ng), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  m.Wake();
}

asio::steady_timer& Http2Session::wake() { return impl_->timer; }

void Http2Session::WriteStarted() {
  impl_->write_deadline = Clock::now() + impl_->options.io_timeout;
  impl_->write_guard.cancel();
}

void Http2Session::WriteEnded() {
  Impl& m = *impl_;
  m.write_deadline = Clock::time_point::max();
  m.write_guard.cancel();
  m.queued.Sub(m.writing);
  m.writing = 0;
  m.Resume();
}

void Http2Session::WriterDone() {
  impl_->writer_done = true;
  impl_->write_guard.cancel();
}

bool Http2Session::writer_done() const { return impl_->writer_done; }

Clock::time_point Http2Session::WriteDeadline() const { return impl_->write_deadline; }

asio::steady_timer& Http2Session::guard() { return impl_->write_guard; }

template boost::asio::awaitable<void> ServeHttp2<boost::beast::tcp_stream>(Engine&, boost::beast::tcp_stream&,
                                                                           const ConnInfo&);

}  // namespace httpd
