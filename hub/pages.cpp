/*
 * Turns stored records into the values that page templates read, and gives App its ways to answer:
 * a page, a redirect or JSON. Of these only render can return an error, and only before it has
 * written anything; later failures are logged and reported as success.
 */
#include "hub/pages.h"

#include "hub/app.h"
#include "platform/base/log.h"
#include "platform/http/answers.h"

namespace hub {

namespace {

// Absent bytes become an empty Value, and b is not dereferenced.
tmpl::Value bytesValue(const hub::store::Bytes& b) { return b ? tmpl::Value::Bytes(*b) : tmpl::Value(); }

}  // namespace

// Templates look fields up by these strings, so a renamed key must be renamed in the templates
// too; the compiler does not notice.
tmpl::Value pageValue(const hub::store::Session& s) {
  return tmpl::Record{{"SessionID", s.SessionID}, {"CSRF", s.CSRF}, {"SignedIn", s.SignedIn},
                      {"CreatedAt", s.CreatedAt}, {"LastSeenAt", s.LastSeenAt}};
}

tmpl::Value pageValue(const hub::store::Network& n) {
  return tmpl::Record{{"NetworkID", n.NetworkID}, {"Name", n.Name}, {"Network", bytesValue(n.Network)}};
}

tmpl::Value pageValue(const hub::store::Peer& p) {
  return tmpl::Record{{"NetworkID", p.NetworkID}, {"PeerIP", p.PeerIP},     {"Version", p.Version},
                      {"APIKey", p.APIKey},       {"Name", p.Name},         {"PublicIP", bytesValue(p.PublicIP)},
                      {"Port", p.Port},           {"Relay", p.Relay},       {"PubKey", bytesValue(p.PubKey)},
                      {"PubSignKey", bytesValue(p.PubSignKey)}};
}

base::Result<void> App::render(std::string_view name, httpd::ResponseWriter& w, const tmpl::Value& data) {
  auto it = tmpl.find(name);
  if (it == tmpl.end()) {
    base::StdLog().Printf("Template not found: {}", name);
    return base::Fail("not found");
  }
  std::string page;
  // Rendered into a string first, so a failure here comes before any write. It is only logged, and
  // whatever the page holds by then is still sent.
  if (auto done = it->second->Execute(page, data); !done) {
    base::StdLog().Printf("Failed to render template {}: {}", name, done.error().text());
  }
  if (!page.empty()) (void)w.Write(page);
  return {};
}

// With 303 the browser fetches url by GET, even after a POST.
base::Result<void> App::redirect(httpd::ResponseWriter& w, const httpd::Request& r, std::string_view url) {
  httpd::Redirect(w, r, url, 303);
  return {};
}

base::Result<void> App::sendJSON(httpd::ResponseWriter& w, std::string text) {
  w.Header().Set("Content-Type", "application/json");
  if (auto written = w.WriteString(std::move(text)); !written) {
    base::StdLog().Printf("Failed to send JSON: {}", written.error().text());
  }
  return {};
}

}  // namespace hub
