// The request router.
//
// A ServeMux maps patterns to handlers. A pattern is "METHOD /path" (method
// and path separated by one or more blanks or tabs) or "/path" for every
// method. A path ending in "/" covers itself and every path below it; any
// other path matches only itself. GET patterns also serve HEAD.
//
//   ServeMux mux;
//   mux.Handle("GET /static/", FileServer(tree));
//   mux.Handle("POST /sign-in/", submit);
//   mux.ServeHTTP(w, request);
//
// For each request, in this order: a bare "*" target is answered 400; a path
// that is not clean is redirected (301) to its clean form with the query; of
// the patterns for the method the most specific wins (a longer literal path
// beats a shorter one); a path without a trailing slash whose slashed form is
// exactly a registered path is redirected (301) there; a path that only
// other methods match is answered 405 with Allow; no match at all is 404.
// Matching compares percent-decoded path segments, so an encoded slash never
// splits a segment.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace httpd {

// The canonical form of a URL path: a leading "/", "." and ".." segments
// resolved, repeated slashes collapsed, a trailing slash kept.
// "a//b/../c/" gives "/a/c/"; "" gives "/".
std::string CleanPath(std::string_view path);

class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(ServeMux&&) noexcept;
  ServeMux& operator=(ServeMux&&) noexcept;

  // Registers h for pattern. A malformed pattern, a pattern whose path is
  // not clean, an empty handler, a duplicate, or a pattern that overlaps
  // another without either being more specific panics.
  void Handle(std::string_view pattern, Handler h);
  // The same, for a route whose requests may bring up to body_limit bytes
  // of body (the other form: none). See BodyLimit.
  void Handle(std::string_view pattern, Handler h, std::uint64_t body_limit);

  // Routes r as described above. Safe for concurrent use once every pattern
  // is registered.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // The body bytes that the route r goes to reads, from r's head: its
  // body_limit, or 0 for a request that is redirected or refused (a
  // ServerOptions::body_limit).
  std::uint64_t BodyLimit(const Request& r) const;

 private:
  struct Node;
  struct Route;
  struct Decision;
  using Segments = std::vector<std::string>;

  Decision decide(const Request& r) const;

  const Route* walk(const Node& root, const Segments& segs) const;
  const Route* find(std::string_view method, const Segments& segs) const;
  std::string allowed(Segments& segs, bool with_slash) const;

  std::vector<std::unique_ptr<Route>> routes_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> by_method_;
  std::unique_ptr<Node> any_method_;
};

}  // namespace httpd
