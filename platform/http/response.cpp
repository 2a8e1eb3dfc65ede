/*
 * Collects a handler's answer in memory and settles the header fields to send with it. The first
 * write or WriteHeader fixes the status and copies the header map; Finish then works on that copy
 * alone. The body lives either in body_ or, uncopied, behind the view in shared_, and body() picks
 * between them. The write variants go through Write with no data first, so that the status and the
 * no-body rule are applied in one place. Reset readies the object for the next request.
 */
#include "platform/http/response.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace httpd {

namespace {

// Vertical tab is left out, unlike in std::isspace; isBinary counts it as binary.
bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// An HTML signature: after leading white space, sig with letters matched
// without case, followed by a blank or '>'.
bool htmlSig(std::string_view data, std::string_view sig) {
  size_t i = 0;
  while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
  // The extra byte is for the terminator: "<p" alone is no match for "<P", "<p>" is. i never
  // passes the size, so the subtraction cannot wrap.
  if (data.size() - i < sig.size() + 1) return false;
  for (size_t k = 0; k < sig.size(); ++k) {
    unsigned char d = static_cast<unsigned char>(data[i + k]);
    unsigned char s = static_cast<unsigned char>(sig[k]);
    // Only the data is raised to upper case, so letters in sig must be upper case already.
    if (std::isalpha(s) ? std::toupper(d) != s : d != s) return false;
  }
  char end = data[i + sig.size()];
  return end == ' ' || end == '>';
}

bool prefix(std::string_view data, std::string_view sig) { return data.substr(0, sig.size()) == sig; }

// Bytes that never occur in text.
bool isBinary(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1b) stay text, and so do bytes from
  // 0x80 up, which lets UTF-8 through.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  static constexpr std::array<std::string_view, 17> kHTML = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (auto sig : kHTML) {
    if (htmlSig(data, sig)) return "text/html; charset=utf-8";
  }
  {
    size_t i = 0;
    while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
    if (prefix(data.substr(i), "<?xml")) return "text/xml; charset=utf-8";
  }
  struct Exact {
    std::string_view sig, type;
  };
  // These match at the very first byte, with no white space skipped. They come before the binary
  // scan, which would take the zero bytes of UTF-16 text for binary data. Signatures holding a
  // zero byte at the front need an explicit length, or the view would end there.
  static constexpr Exact kExact[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  };
  for (const auto& e : kExact) {
    if (prefix(data, e.sig)) return e.type;
  }
  // Empty data passes this test and counts as plain text.
  if (std::none_of(data.begin(), data.end(), [](char c) { return isBinary(static_cast<unsigned char>(c)); })) {
    return "text/plain; charset=utf-8";
  }
  return "application/octet-stream";
}

bool BodyAllowedForStatus(int status) { return !(status >= 100 && status <= 199) && status != 204 && status != 304; }

void BufferedResponse::WriteHeader(int status) {
  // The first status stands. Changes to Header() after it do not reach sent_.
  if (status_ != 0) return;
  status_ = status;
  sent_ = header_;
}

base::Result<size_t> BufferedResponse::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowedForStatus(status_)) {
    return base::Fail("http: request method or response status code does not allow body");
  }
  if (shared_.set && !data.empty()) {
    // More after a shared body: from now on the body is a copy of its own.
    body_ = shared_.view;
    // Only after the copy, since this may free the string that the view points into.
    shared_.reset();
  }
  body_.append(data);
  return data.size();
}

base::Result<size_t> BufferedResponse::WriteString(std::string data) {
  if (!body().empty()) return Write(data);
  // Status and the body rule as for Write; then data is the body.
  if (auto none = Write({}); !none) return none;
  // An empty shared body may still be set here, and body() would go on showing it instead of
  // body_.
  shared_.reset();
  body_ = std::move(data);
  return body_.size();
}

base::Result<size_t> BufferedResponse::WriteShared(std::shared_ptr<const std::string> body) {
  if (!this->body().empty()) return Write(*body);
  if (auto none = Write({}); !none) return none;
  // The view stays good after the move below: moving the pointer does not move the string. body
  // must not be null.
  shared_.view = *body;
  shared_.keep = std::move(body);
  shared_.set = true;
  return shared_.view.size();
}

base::Result<size_t> BufferedResponse::WriteStatic(std::string_view body) {
  if (!this->body().empty()) return Write(body);
  if (auto none = Write({}); !none) return none;
  shared_.reset();
  // Nothing owns these bytes here, so they must outlive the response.
  shared_.view = body;
  shared_.set = true;
  return shared_.view.size();
}

void BufferedResponse::Finish() {
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowedForStatus(status_)) {
    sent_.Del("Content-Length");
    sent_.Del("Content-Type");
    sent_.Del("Transfer-Encoding");
    return;
  }
  const std::string_view b = body();
  if (!sent_.Has("Content-Type") && !b.empty()) {
    sent_.Set("Content-Type", std::string(DetectContentType(b)));
  }
  // A HEAD answer without a body gets no length, as "0" would claim that GET has an empty body
  // too. With 5 bytes written it gets "5".
  if (!sent_.Has("Content-Length") && (!head_ || !b.empty())) {
    sent_.Set("Content-Length", std::to_string(b.size()));
  }
}

void BufferedResponse::Reset(bool head) {
  // The handler may share the hold, so dropping held_ alone would not end it.
  if (held_) held_->Cancel();
  held_.reset();
  head_ = head;
  holdable_ = false;
  status_ = 0;
  header_.Clear();
  sent_.Clear();
  if (body_.capacity() > 64 * 1024) {
    std::string().swap(body_);  // a large body's room is not kept for the next
  } else {
    body_.clear();
  }
  shared_.reset();
}

BufferedResponse::~BufferedResponse() {
  if (held_) held_->Cancel();
}

std::shared_ptr<HeldRequest> BufferedResponse::Hold() {
  // One hold per request, and only after AllowHold; Reset withdraws that permission.
  if (!holdable_ || held_) return nullptr;
  held_ = std::make_shared<HeldAnswer>(*this);
  return held_;
}

}  // namespace httpd
