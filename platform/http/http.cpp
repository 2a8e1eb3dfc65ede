/*
 * Stores the header fields and form values of HTTP messages and gives the reason phrase of a
 * status code. Header lookups scan the fields in arrival order, while form lookups go through a
 * hash index of positions in the field list. Header storage goes round: Clear parks old strings in
 * spare_, Append and copy assignment draw on them, and Release frees them.
 */
#include "platform/http/http.h"

#include <algorithm>
#include <utility>

#include "platform/base/strings.h"

namespace httpd {

// The view points into fields_, so it must not be used after the map changes. A missing field and
// an empty value look alike here; Has tells them apart.
std::string_view HeaderMap::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool HeaderMap::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return base::EqualFoldASCII(f.first, name); });
}

std::vector<std::string_view> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (base::EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

void HeaderMap::Set(std::string name, std::string value) {
  // Removing first means the new field lands at the end: setting A in [A, B] gives [B, A].
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderMap::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
  // Without this check, Clear would empty the very fields about to be copied.
  if (this == &other) return *this;
  Clear();
  for (const auto& [k, v] : other.fields_) Append(k, v);
  return *this;
}

void HeaderMap::Append(std::string_view name, std::string_view value) {
  if (spare_.empty()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  Field& f = fields_.emplace_back(std::move(spare_.back()));
  spare_.pop_back();
  // The recycled strings still hold old text; assign overwrites it and allocates only when the new
  // text exceeds their capacity.
  f.first.assign(name);
  f.second.assign(value);
}

void HeaderMap::Clear() {
  // Kept in the reverse order, so that the next fields reuse the strings
  // of the fields that stood in their places.
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) spare_.push_back(std::move(*it));
  // Spares left unused stay underneath: after A, B, C and then a single field, spare_ is [C, B],
  // and this Clear makes it [C, B, A].
  fields_.clear();
}

void HeaderMap::Release() {
  // Swapping with a temporary frees the array too, which clear() would keep.
  std::vector<Field>().swap(fields_);
  std::vector<Field>().swap(spare_);
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFoldASCII(f.first, name); });
}

void ReleaseHeldRequest(Request& r) {
  // Whatever is not moved over here returns to its default, including host and form_parsed, so a
  // new Request field that must survive needs its own line.
  Request kept;
  kept.method = std::move(r.method);
  kept.proto = std::move(r.proto);
  kept.proto_major = r.proto_major;
  kept.proto_minor = r.proto_minor;
  kept.remote_addr = std::move(r.remote_addr);
  kept.tls = r.tls;
  kept.body_too_large = r.body_too_large;
  // The swap hands r's storage to kept, which frees it as it goes.
  std::swap(r, kept);
}

void Values::Add(std::string name, std::string value) {
  // Taken before name is moved from; Find must hash the same way.
  size_t hash = std::hash<std::string_view>{}(name);
  auto [begin, end] = index_.equal_range(hash);
  for (auto it = begin; it != end; ++it) {
    auto& [k, vs] = fields_[it->second];
    // Different names can share a hash, so the name itself decides.
    if (k == name) {
      vs.push_back(std::move(value));
      return;
    }
  }
  // The size before the append is the new field's position. Adding a=1, b=2, a=3 leaves a at 0
  // with {1, 3} and b at 1.
  index_.emplace(hash, fields_.size());
  fields_.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
}

// The pointer is good only until Add brings in a new name, which may reallocate fields_.
const std::vector<std::string>* Values::Find(std::string_view name) const {
  auto [begin, end] = index_.equal_range(std::hash<std::string_view>{}(name));
  for (auto it = begin; it != end; ++it) {
    if (fields_[it->second].first == name) return &fields_[it->second].second;
  }
  return nullptr;
}

std::string_view Values::Get(std::string_view name) const {
  const auto* vs = Find(name);
  return vs && !vs->empty() ? std::string_view(vs->front()) : std::string_view();
}

bool Values::Has(std::string_view name) const { return Find(name) != nullptr; }

void Values::Append(const Values& other) {
  for (const auto& [k, vs] : other.fields_) {
    for (const auto& v : vs) Add(k, v);
  }
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // Codes not listed, such as 418, give empty text, so callers must cope with a missing
      // phrase.
      return {};
  }
}

}  // namespace httpd
