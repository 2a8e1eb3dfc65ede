// The buffered answer behind every request.
//
// BufferedResponse is the ResponseWriter that the server hands to a handler
// (and that tests use to look at an answer). It keeps the status, the header
// map as it stood when the status was written, and the whole body; Finish
// then gives the status and header fields to send: a Content-Type sniffed
// from the body's first bytes when the handler set none, and a
// Content-Length for the body.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/held.h"
#include "platform/http/http.h"

namespace httpd {

// The content type of data from its first 512 bytes: HTML gives
// "text/html; charset=utf-8", other text "text/plain; charset=utf-8",
// unknown binary data "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

// Whether a response with this status may carry a body (not 1xx, 204, 304).
bool BodyAllowedForStatus(int status);

class BufferedResponse final : public ResponseWriter {
 public:
  // head: the request was HEAD, so the body is counted but never sent.
  explicit BufferedResponse(bool head = false) : head_(head) {}
  // A held answer that is still unanswered is cancelled: whoever frees the
  // response (a connection that closes, a server that stops before the
  // connection came back from its handler), no Answer writes into it after.
  ~BufferedResponse() override;
  // A moved response takes its hold along (the one moved from has none).
  BufferedResponse(BufferedResponse&&) = default;
  BufferedResponse& operator=(BufferedResponse&&) = default;

  // Makes this the fresh response to another request (head as for the
  // constructor), keeping the storage of its header maps and body; a held
  // answer must have been answered or cancelled before.
  void Reset(bool head);

  HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override;
  base::Result<size_t> Write(std::string_view data) override;
  // Takes data as the body when nothing was written before.
  base::Result<size_t> WriteString(std::string data) override;
  // Keeps body as the body when nothing was written before: the writers
  // send it from there, and nothing of it is copied.
  base::Result<size_t> WriteShared(std::shared_ptr<const std::string> body) override;
  // Keeps a view of body as the body when nothing was written before.
  base::Result<size_t> WriteStatic(std::string_view body) override;
  // Null unless the server allowed it (AllowHold).
  std::shared_ptr<HeldRequest> Hold() override;

  // The server's side: the answer may be held, and is held once held() is
  // set; then Answer, not the handler's return, finishes it.
  void AllowHold() { holdable_ = true; }
  const std::shared_ptr<HeldAnswer>& held() const { return held_; }

  // Fixes the answer to send: the status (200 when nothing was written), the
  // header fields with Content-Type and Content-Length filled in.
  void Finish();

  bool wrote_header() const { return status_ != 0; }
  // The status sent (0 until WriteHeader or Write).
  int status() const { return status_; }
  // The header fields as sent: the handler's map at WriteHeader time, and
  // after Finish the added fields too.
  const HeaderMap& sent_header() const { return sent_; }
  // The body: the shared or static one when WriteShared or WriteStatic
  // gave it, else what was written.
  std::string_view body() const { return shared_.set ? shared_.view : std::string_view(body_); }
  // Whether the body is shared with other answers or static (nothing of it
  // is this answer's own).
  bool body_shared() const { return shared_.set; }
  bool head() const { return head_; }
  // Frees the header maps once the answer's head is sent: what is left is
  // the status and the body.
  void ReleaseHeader() {
    header_ = HeaderMap();
    sent_ = HeaderMap();
  }

 private:
  bool head_;
  bool holdable_ = false;
  std::shared_ptr<HeldAnswer> held_;
  int status_ = 0;
  HeaderMap header_;
  HeaderMap sent_;
  std::string body_;
  // The body when WriteShared or WriteStatic gave it and nothing else was
  // written, and what keeps it (nothing for static bytes).
  struct SharedBody {
    bool set = false;
    std::string_view view;
    std::shared_ptr<const std::string> keep;
    void reset() { *this = SharedBody(); }
  } shared_;
};

}  // namespace httpd
