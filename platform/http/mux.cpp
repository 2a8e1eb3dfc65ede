#include "platform/http/mux.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "platform/base/error.h"
#include "platform/http/answers.h"
#include "platform/http/wire.h"

namespace httpd {

// One level of a routing tree: the literal segments below it, the pattern
// whose path ends here without a slash, and the one whose path ends here
// with a slash (covering everything below).
struct ServeMux::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  const Route* exact = nullptr;
  const Route* subtree = nullptr;
};

struct ServeMux::Route {
  std::string pattern;
  std::string method;  // empty: every method
  std::string path;
  bool subtree;        // the path ends in "/"
  size_t depth;        // the number of literal segments
  Handler handler;
  std::uint64_t body_limit = 0;  // the body bytes its requests read
};

namespace {

// The percent-decoded segment, or the segment as it is when an escape is
// malformed.
std::string unescapeSegment(std::string_view seg) {
  if (seg.find('%') == std::string_view::npos) return std::string(seg);
  std::string out;
  if (!UnescapePath(seg, out)) return std::string(seg);
  return out;
}

// The segments of a clean path: "/a/b/" gives ["a", "b", ""], "/" gives [""].
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> segs;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    segs.push_back(unescapeSegment(path.substr(0, slash)));
    if (slash == std::string_view::npos) return segs;
    path.remove_prefix(slash + 1);
  }
}

enum class Relation { kEqual, kMoreSpecific, kMoreGeneral, kDisjoint, kOverlaps };

// How the requests of method a relate to those of method b. HEAD is within
// GET, and every method within the empty one.
Relation compareMethods(std::string_view a, std::string_view b) {
  if (a == b) return Relation::kEqual;
  if (a.empty()) return Relation::kMoreGeneral;
  if (b.empty()) return Relation::kMoreSpecific;
  if (a == "GET" && b == "HEAD") return Relation::kMoreGeneral;
  if (a == "HEAD" && b == "GET") return Relation::kMoreSpecific;
  return Relation::kDisjoint;
}

// Whether the subtree path covers the path of a pattern.
bool covers(std::string_view subtree, std::string_view path) {
  return path.size() > subtree.size() && path.starts_with(subtree);
}

Relation comparePaths(std::string_view a, bool a_subtree, std::string_view b, bool b_subtree) {
  if (a == b) return Relation::kEqual;
  if (b_subtree && covers(b, a)) return Relation::kMoreSpecific;
  if (a_subtree && covers(a, b)) return Relation::kMoreGeneral;
  return Relation::kDisjoint;
}

Relation combine(Relation methods, Relation paths) {
  if (methods == Relation::kEqual) return paths;
  if (methods == Relation::kDisjoint || paths == Relation::kDisjoint) return Relation::kDisjoint;
  if (paths == Relation::kEqual || paths == methods) return methods;
  return Relation::kOverlaps;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  bool trailing = p.back() == '/';
  std::vector<std::string_view> out;
  for (size_t i = 0; i < p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  r.reserve(p.size() + 1);
  for (auto s : out) {
    r += '/';
    r += s;
  }
  if (r.empty()) return "/";
  if (trailing) r += '/';
  return r;
}

ServeMux::ServeMux() : any_method_(std::make_unique<Node>()) {}
ServeMux::~ServeMux() = default;
ServeMux::ServeMux(ServeMux&&) noexcept = default;
ServeMux& ServeMux::operator=(ServeMux&&) noexcept = default;

void ServeMux::Handle(std::string_view pattern, Handler h) { Handle(pattern, std::move(h), 0); }

void ServeMux::Handle(std::string_view pattern, Handler h, std::uint64_t body_limit) {
  auto fail = [&](std::string_view why) { base::Panic(fmt::format("httpd: pattern \"{}\": {}", pattern, why)); };
  if (!h) fail("no handler");

  std::string_view method, path = pattern;
  if (auto blank = pattern.find_first_of(" \t"); blank != std::string_view::npos) {
    method = pattern.substr(0, blank);
    path = pattern.substr(blank);
    path.remove_prefix(std::min(path.find_first_not_of(" \t"), path.size()));
    if (!ValidFieldName(method)) fail("invalid method");
  }
  if (!path.starts_with('/')) fail("the path must begin with \"/\"");
  if (path.find_first_of(" \t%{}") != std::string_view::npos) fail("unsupported character in the path");
  if (CleanPath(path) != path) fail("the path is not clean");

  auto route = std::make_unique<Route>();
  route->pattern = std::string(pattern);
  route->method = std::string(method);
  route->path = std::string(path);
  route->subtree = path.ends_with('/');
  route->body_limit = body_limit;
  for (const auto& other : routes_) {
    Relation rel = combine(compareMethods(route->method, other->method),
                           comparePaths(route->path, route->subtree, other->path, other->subtree));
    if (rel == Relation::kEqual) fail(fmt::format("already registered as \"{}\"", other->pattern));
    if (rel == Relation::kOverlaps) {
      fail(fmt::format("conflicts with \"{}\": each matches requests the other does not", other->pattern));
    }
  }

  Node* node;
  if (method.empty()) {
    node = any_method_.get();
  } else {
    auto& slot = by_method_[std::string(method)];
    if (!slot) slot = std::make_unique<Node>();
    node = slot.get();
  }
  auto segs = splitPath(path);
  if (route->subtree) segs.pop_back();
  route->depth = segs.size();
  for (const auto& seg : segs) {
    auto& child = node->children[seg];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  (route->subtree ? node->subtree : node->exact) = route.get();
  route->handler = std::move(h);
  routes_.push_back(std::move(route));
}

const ServeMux::Route* ServeMux::walk(const Node& root, const Segments& segs) const {
  const Node* node = &root;
  const Route* best = nullptr;
  for (const auto& seg : segs) {
    // A subtree pattern here covers the rest, which has at least one segment.
    if (node->subtree) best = node->subtree;
    auto it = node->children.find(seg);
    if (it == node->children.end()) return best;
    node = it->second.get();
  }
  return node->exact ? node->exact : best;
}

const ServeMux::Route* ServeMux::find(std::string_view method, const Segments& segs) const {
  auto tree = [&](std::string_view m) -> const Route* {
    auto it = by_method_.find(m);
    return it == by_method_.end() ? nullptr : walk(*it->second, segs);
  };
  if (const Route* r = tree(method)) return r;
  if (method == "HEAD") {
    if (const Route* r = tree("GET")) return r;
  }
  return walk(*any_method_, segs);
}

// The Allow value for a path that no pattern of the request's method
// matches: every method with a pattern for the path (or, with with_slash,
// the path with "/" appended), HEAD with GET, sorted, joined by ", ".
std::string ServeMux::allowed(Segments& segs, bool with_slash) const {
  std::set<std::string_view> methods;
  for (const auto& [method, root] : by_method_) {
    bool match = walk(*root, segs) != nullptr;
    if (!match && with_slash) {
      segs.emplace_back();
      match = walk(*root, segs) != nullptr;
      segs.pop_back();
    }
    if (match) methods.insert(method);
  }
  if (methods.contains("GET")) methods.insert("HEAD");
  std::string out;
  for (auto m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

// Where a request goes: to the handler of route, or else a redirect to
// redirect, a 400 for a bare "*", or (neither) 405 or 404.
struct ServeMux::Decision {
  const Route* route = nullptr;
  std::string redirect;
  bool bad = false;
  std::string path;  // clean
  Segments segs;
};

ServeMux::Decision ServeMux::decide(const Request& r) const {
  Decision d;
  if (r.target == "*") {
    d.bad = true;
    return d;
  }
  std::string_view sent = r.raw_path.empty() ? std::string_view(r.path) : std::string_view(r.raw_path);
  d.path = CleanPath(sent);
  auto query = [&] { return r.raw_query.empty() ? std::string() : "?" + r.raw_query; };

  d.segs = splitPath(d.path);
  const Route* route = find(r.method, d.segs);
  auto exact = [&](const Route* found) {
    return found && (!found->subtree || (d.segs.back().empty() && d.segs.size() == found->depth + 1));
  };
  if (!exact(route) && !d.path.ends_with('/')) {
    d.segs.emplace_back();
    bool redirect = exact(find(r.method, d.segs));
    d.segs.pop_back();
    if (redirect) {
      d.redirect = d.path + "/" + query();
      return d;
    }
  }
  if (d.path != sent) {
    d.redirect = d.path + query();
    return d;
  }
  d.route = route;
  return d;
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  Decision d = decide(r);
  if (d.bad) {
    if (r.ProtoAtLeast(1, 1)) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  if (!d.redirect.empty()) {
    Redirect(w, r, d.redirect, 301);
    return;
  }
  if (!d.route) {
    std::string allow = allowed(d.segs, !d.path.ends_with('/'));
    if (allow.empty()) {
      NotFound(w, r);
      return;
    }
    w.Header().Set("Allow", std::move(allow));
    Error(w, StatusText(405), 405);
    return;
  }
  d.route->handler(w, r);
}

std::uint64_t ServeMux::BodyLimit(const Request& r) const {
  Decision d = decide(r);
  return d.route && !d.bad && d.redirect.empty() ? d.route->body_limit : 0;
}

}  // namespace httpd
