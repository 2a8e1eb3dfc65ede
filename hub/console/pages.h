// What the console's handlers answer with: a page rendered from its
// template (under the path the templates tree gives it, "/sign-in.html"),
// or a 303 redirect; and the page data, the records as the templates see
// them, under the same field names.
//
//   return Render(ctx, "/network/peer-edit.html", w, Page(s, {{"Peer", PageValue(peer)}}));
//   return Redirect(w, r, "/admin/peer/view/?NetworkID={}&PeerIP={}", id, ip);
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hub/console/context.h"
#include "hub/store/records.h"
#include "platform/tmpl/value.h"

namespace hub::console {

tmpl::Value PageValue(const store::Session& s);
tmpl::Value PageValue(const store::Network& n);
tmpl::Value PageValue(const store::Peer& p);

// The page values of records, as a list.
template <typename Records>
tmpl::Value ListValue(const Records& records) {
  std::vector<tmpl::Value> out;
  out.reserve(records.size());
  for (const auto& rec : records) out.push_back(PageValue(rec));
  return tmpl::Value(std::move(out));
}

// A page's data: the session, as "Session", and more named values.
tmpl::Value Page(const store::Session& s, std::initializer_list<std::pair<std::string, tmpl::Value>> more = {});

// Writes the page name rendered from data. A page that is not in the set
// is "not found"; a template that fails is logged, and what it wrote is
// sent.
base::Result<void> Render(const Context& ctx, std::string_view name, httpd::ResponseWriter& w, const tmpl::Value& data);

// 303 to url.
base::Result<void> Redirect(httpd::ResponseWriter& w, const httpd::Request& r, std::string_view url);
template <typename... Args>
base::Result<void> Redirect(httpd::ResponseWriter& w, const httpd::Request& r, fmt::format_string<Args...> url,
                            Args&&... args) {
  return Redirect(w, r, std::string_view(fmt::format(url, std::forward<Args>(args)...)));
}

}  // namespace hub::console
