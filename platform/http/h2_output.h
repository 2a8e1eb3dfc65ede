// What one write of an HTTP/2 connection sends: frames in a buffer of
// their own, with the larger parts of answer bodies spliced in where they
// are (a state kept in memory, a compiled-in file), not copied, and kept
// alive until the write is done. A plain connection writes the parts with
// one gathering write; over TLS they are copied (TlsWriter::kSplice says
// why).
//
//   out.Append(frame_header);            // copied
//   out.Splice(body.substr(at, n), keep); // sent from where it is
//   out.ForEach([](std::string_view part) { ... });   // in order
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace httpd {

class Http2Output {
 public:
  // Parts shorter than this are copied: a separate piece costs a TLS
  // record of its own.
  static constexpr std::size_t kMinSplice = 2048;

  // splice: whether the writer takes spliced parts as they are (a plain
  // socket's gathering write); else every part is copied.
  explicit Http2Output(bool splice = true) : splice_(splice) {}

  void Append(std::string_view data) { own_.append(data); }
  void Append(std::size_t n, char c) { own_.append(n, c); }
  void Push(char c) { own_.push_back(c); }
  // Sends data from where it is; keep holds what data lives in until the
  // write is done. Short data is copied instead.
  void Splice(std::string_view data, std::shared_ptr<const void> keep) {
    if (!splice_ || data.size() < kMinSplice) return Append(data);
    pieces_.push_back({own_.size(), data, std::move(keep)});
    spliced_ += data.size();
  }

  std::size_t size() const { return own_.size() + spliced_; }
  // Whether any part is spliced in (else ForEach gives one part at most).
  bool spliced() const { return !pieces_.empty(); }
  bool empty() const { return size() == 0; }
  // Forgets the parts and what kept them; the buffer keeps its room.
  void clear() {
    own_.clear();
    pieces_.clear();
    spliced_ = 0;
  }

  // Calls fn with each part in order: runs of copied bytes and spliced
  // pieces.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    std::size_t at = 0;
    for (const Piece& p : pieces_) {
      if (p.at > at) fn(std::string_view(own_).substr(at, p.at - at));
      fn(p.data);
      at = p.at;
    }
    if (own_.size() > at) fn(std::string_view(own_).substr(at));
  }

 private:
  struct Piece {
    std::size_t at;  // goes after own_[0, at)
    std::string_view data;
    std::shared_ptr<const void> keep;
  };
  bool splice_;
  std::string own_;
  std::vector<Piece> pieces_;
  std::size_t spliced_ = 0;
};

}  // namespace httpd
