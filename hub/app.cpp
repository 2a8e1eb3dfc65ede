/*
 * Builds the App and connects its parts. NewApp opens the store and the audit trail, then
 * registers the routes; from then on requests enter through handler, or through ioHandler for the
 * state fetch. A network change reported by the service goes to the watches. Both handlers capture
 * the App's address, so the App must outlive them.
 */
#include "hub/app.h"

#include "hub/service/root_dir.h"
#include "hub/service/address.h"
#include "platform/base/log.h"

namespace hub {

const tmpl::FuncMap templateFuncs = {
    {"ipToString",
     [](const tmpl::Value& v) -> base::Result<tmpl::Value> {
       // A value of another kind prints as empty text instead of failing the page.
       if (v.kind() != tmpl::Value::Kind::kBytes) return tmpl::Value(std::string());
       return tmpl::Value(service::FormatAddress(v.AsBytes()));
     }},
};

// The parameter api is already moved from when watches is made, hence this->api; the field api
// must stay declared before watches.
App::App(std::unique_ptr<hub::service::Service> api, webutil::TemplateSet tmpl, bool insecure)
    : api(std::move(api)), tmpl(std::move(tmpl)), insecure(insecure), watches(std::make_unique<Watches>(*this->api)) {
  this->api->OnNetworkChange([w = watches.get()](int64_t networkID) { w->Changed(networkID); });
}

httpd::Handler App::handler() const {
  return [this](httpd::ResponseWriter& w, httpd::Request& r) {
    // Set before routing, because a route may send its headers before it returns.
    setTransportHeaders(w, r);
    mux.ServeHTTP(w, r);
  };
}

void setTransportHeaders(httpd::ResponseWriter& w, const httpd::Request& r) {
  // A client that has reached the hub over HTTPS keeps to it.
  if (r.tls) w.Header().Set("Strict-Transport-Security", std::string(kStrictTransportSecurity));
}

httpd::IoHandler App::ioHandler() {
  return metrics.MeasureIo(kFetchStateRoute, kFetchStateRoute,
                           [this](httpd::ResponseWriter& w, httpd::Request& r) { return fetchStateFromView(w, r); });
}

base::Result<std::unique_ptr<App>> NewApp(const Config& cfg) {
  hub::service::MakeRootPrivate(cfg.RootDir);
  auto service = hub::service::Service::New(hub::service::RootFile(cfg.RootDir, hub::service::kDBFile));
  if (!service) return base::Fail(service.error());
  auto pages = webutil::ParseTemplateSet(templateFuncs, templateFS);
  auto app = std::make_unique<App>(std::move(*service), std::move(pages), cfg.Insecure);
  app->audit = std::make_unique<hub::service::Audit>(hub::service::RootFile(cfg.RootDir, hub::service::kAuditFile));
  // An audit trail that cannot be opened is logged and the start goes on, whereas a database that
  // cannot be opened ends it.
  if (const auto& err = app->audit->error()) base::StdLog().Printf("Failed to open audit log: {}", err.text());
  app->metrics.WatchStore(*app->api, hub::service::RootFile(cfg.RootDir, hub::service::kDBFile));
  app->registerRoutes();
  return app;
}

}  // namespace hub
