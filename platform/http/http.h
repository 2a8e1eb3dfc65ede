// The HTTP request and response types that handlers, gates and the access
// log are written against. They do not depend on the protocol: the HTTP/1.1
// and HTTP/2 connections both build a Request, run the Handler on the worker
// pool with a buffered ResponseWriter, and send what it wrote.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace httpd {

// Header fields in arrival order. Names compare without regard to ASCII case
// and keep the spelling they were added with. A map that is cleared keeps
// its fields' storage for the next ones (a connection's request, reused
// for each request it reads, allocates nothing for its fields once warm).
class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;

  HeaderMap() = default;
  HeaderMap(const HeaderMap& other) : fields_(other.fields_) {}
  HeaderMap(HeaderMap&&) noexcept = default;
  // Copies other's fields into this map's storage.
  HeaderMap& operator=(const HeaderMap& other);
  HeaderMap& operator=(HeaderMap&&) noexcept = default;

  // The first value of name, or empty text.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of name with value.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  // Add for text that is not kept elsewhere (a parser's view of its input):
  // copied into storage that an earlier Clear left.
  void Append(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear();
  // Frees the storage that Clear keeps.
  void Release();

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
  std::vector<Field> spare_;  // cleared fields, whose strings keep their storage
};

// A parsed query or form: each field with its values in arrival order.
// Names compare exactly, letter case included. Finding a name costs one
// hash of it, so a form of many long names is read in time linear in its
// size.
class Values {
 public:
  using Field = std::pair<std::string, std::vector<std::string>>;

  void Add(std::string name, std::string value);
  // The first value of name, or empty text.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of name, or nullptr when the field is absent.
  const std::vector<std::string>* Find(std::string_view name) const;
  // Adds each of other's values after this one's values of the same name.
  void Append(const Values& other);
  bool empty() const { return fields_.empty(); }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  // The positions in fields_ of the names with each hash.
  std::unordered_multimap<size_t, size_t> index_;
  std::vector<Field> fields_;
};

struct Request {
  std::string method;       // as sent, letter case kept
  std::string target;       // the request-target as sent
  std::string path;         // the target's path, percent-decoded
  std::string raw_path;     // the target's path as sent
  std::string raw_query;    // the text after '?', without it, as sent
  std::string proto;        // "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0"
  int proto_major = 1;
  int proto_minor = 1;
  HeaderMap header;
  std::string host;         // the Host header, or the :authority of HTTP/2
  std::string remote_addr;  // "127.0.0.1:41000", "[::1]:41000"
  bool tls = false;
  // The whole request body. A form parse that reads the body empties it.
  std::string body;
  // The body was longer than the request's route reads (ServerOptions::
  // body_limit): none of it was read, body is empty, and the connection
  // closes after the answer (an HTTP/2 stream is reset).
  bool body_too_large = false;

  // Filled by ParseForm (form.h): the query and body fields combined, and
  // the body fields alone.
  bool form_parsed = false;
  Values form;
  Values post_form;

  bool ProtoAtLeast(int major, int minor) const {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }
};

// Frees what a request's target, header, body and form take, keeping its
// method, protocol, remote address and flags: for a request whose handler
// held it (HeldRequest), as its answer needs no more of it while it waits.
void ReleaseHeldRequest(Request& r);

class ResponseWriter;

// A request that its handler answers later, from any thread, holding no
// thread meanwhile: the connection keeps the request and waits (an HTTP/1.1
// connection watching for its client to close, an HTTP/2 stream for its
// reset), and a watcher costs what its request does. A handler holds the
// request with w.Hold(), writes nothing to w, and returns; whoever has the
// HeldRequest then answers it exactly once, or learns that it is gone:
//
//   void watch(httpd::ResponseWriter& w, httpd::Request& r) {
//     std::shared_ptr<httpd::HeldRequest> held = w.Hold();
//     if (!held) return answerNow(w, r);       // a writer that cannot wait
//     held->OnCancel([id = watchers.Add(held)] { watchers.Drop(id); });
//   }
//   // later, on any thread:
//   held->Answer([&](httpd::ResponseWriter& w) { (void)w.Write(state); });
class HeldRequest {
 public:
  virtual ~HeldRequest() = default;
  // Writes the answer through write on the calling thread (which must not
  // block long: the connection waits) and sends it. False, with write not
  // called, when the request is gone or was answered already.
  virtual bool Answer(const std::function<void(ResponseWriter&)>& write) = 0;
  // fn runs once when the request goes without an answer: its client
  // closed the connection or reset the stream, or the server stops. It runs
  // on an I/O thread or the stopping thread, must not block, and never runs
  // once Answer has returned true; set after the cancel, it runs at once.
  virtual void OnCancel(std::move_only_function<void()> fn) = 0;
  // fn runs once when the server begins a graceful stop while the request
  // is held, for the holder to answer it at once (a watch with what it has
  // now); set during the stop, it runs at once. Without it, a held request
  // waits for its answer until the stop's grace is over. It runs as
  // OnCancel's fn does, and never once the request is answered or gone.
  virtual void OnStop(std::move_only_function<void()> fn) {}
};

// Where a handler writes its answer. The server buffers the whole answer
// and sends it when the handler returns, with a Content-Length.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header map of the answer; changes after the first WriteHeader or
  // Write have no effect on what is sent.
  virtual HeaderMap& Header() = 0;
  // Sets the status; only the first call counts, later ones are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends data to the body, sending status 200 first if no status was
  // written. Gives the number of bytes taken, or the error.
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  // Write for a body made whole in a string: the same answer, where the
  // writer may take data's storage rather than copy it.
  virtual base::Result<size_t> WriteString(std::string data) { return Write(data); }
  // Write for a body that never changes and that many answers send (a
  // state kept in memory): the same answer, where the writer may keep a
  // reference to body rather than copy it. body must not be null.
  virtual base::Result<size_t> WriteShared(std::shared_ptr<const std::string> body) { return Write(*body); }
  // Write for a body in storage that lasts as long as the program (a file
  // compiled in): the same answer, where the writer may send from body
  // rather than copy it.
  virtual base::Result<size_t> WriteStatic(std::string_view body) { return Write(body); }
  // Holds the request to answer it later (HeldRequest), or null when this
  // writer's answer cannot wait (a test's writer). Called at most once, by
  // the request's handler; a writer that wraps another passes it on.
  virtual std::shared_ptr<HeldRequest> Hold() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The HTTP server object: its address and the handler for every request.
struct Server {
  std::string addr;
  Handler handler;
};

// The reason phrase of a status code ("Not Found"), or empty text.
std::string_view StatusText(int status);

}  // namespace httpd
