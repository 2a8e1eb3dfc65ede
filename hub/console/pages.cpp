/*
 * Builds the answers that the console's handlers return. PageValue turns a record into a template
 * value, Page joins such values to the session, and Render runs the named template from ctx.pages
 * over the result. Redirect is the other way to answer, used mostly after a submit.
 */
#include "hub/console/pages.h"

#include <string>

#include "platform/base/log.h"
#include "platform/http/answers.h"

namespace hub::console {

namespace {

// Bytes that are not set become an empty value, which keeps them distinct from a byte string of
// length zero.
tmpl::Value bytesValue(const store::Bytes& b) { return b ? tmpl::Value::Bytes(*b) : tmpl::Value(); }

}  // namespace

tmpl::Value PageValue(const store::Session& s) {
  return tmpl::Record{{"SessionID", s.SessionID},
                      {"CSRF", s.CSRF},
                      {"SignedIn", s.SignedIn},
                      {"CreatedAt", s.CreatedAt},
                      {"LastSeenAt", s.LastSeenAt}};
}

tmpl::Value PageValue(const store::Network& n) {
  return tmpl::Record{{"NetworkID", n.NetworkID}, {"Name", n.Name}, {"Network", bytesValue(n.Network)}};
}

// The record includes the API key, so every template given a peer can show it.
tmpl::Value PageValue(const store::Peer& p) {
  return tmpl::Record{{"NetworkID", p.NetworkID},
                      {"PeerIP", p.PeerIP},
                      {"Version", p.Version},
                      {"APIKey", p.APIKey},
                      {"Name", p.Name},
                      {"PublicIP", bytesValue(p.PublicIP)},
                      {"Port", p.Port},
                      {"Relay", p.Relay},
                      {"PubKey", bytesValue(p.PubKey)},
                      {"PubSignKey", bytesValue(p.PubSignKey)}};
}

tmpl::Value Page(const store::Session& s, std::initializer_list<std::pair<std::string, tmpl::Value>> more) {
  tmpl::Record data{{"Session", PageValue(s)}};
  for (const auto& [name, value] : more) data.Set(name, value);
  return data;
}

base::Result<void> Render(const Context& ctx, std::string_view name, httpd::ResponseWriter& w,
                          const tmpl::Value& data) {
  auto it = ctx.pages.find(name);
  if (it == ctx.pages.end()) {
    base::StdLog().Printf("Template not found: {}", name);
    return base::Fail("not found");
  }
  std::string page;
  // The page is built in memory first. A failed template still returns success, so the gate does
  // not add an error answer to the partial page.
  if (auto done = it->second->Execute(page, data); !done) {
    base::StdLog().Printf("Failed to render template {}: {}", name, done.error().text());
  }
  if (!page.empty()) (void)w.Write(page);
  return {};
}

base::Result<void> Redirect(httpd::ResponseWriter& w, const httpd::Request& r, std::string_view url) {
  // A 303 makes the browser follow with a GET, so reloading the target does not repeat a submitted
  // form.
  httpd::Redirect(w, r, url, 303);
  return {};
}

}  // namespace hub::console
