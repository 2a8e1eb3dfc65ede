#include "hub/app.h"

#include "hub/api/privatefiles.h"
#include "hub/util.h"
#include "platform/base/log.h"

namespace hub {

const tmpl::FuncMap templateFuncs = {
    {"ipToString",
     [](const tmpl::Value& v) -> base::Result<tmpl::Value> {
       if (v.kind() != tmpl::Value::Kind::kBytes) return tmpl::Value(std::string());
       return tmpl::Value(ipBytesTostring(v.AsBytes()));
     }},
};

App::App(std::unique_ptr<api::API> api, webutil::TemplateSet tmpl, bool insecure)
    : api(std::move(api)), tmpl(std::move(tmpl)), insecure(insecure), watches(std::make_unique<Watches>(*this->api)) {
  this->api->OnNetworkChange([w = watches.get()](int64_t networkID) { w->Changed(networkID); });
}

httpd::Handler App::handler() const {
  return [this](httpd::ResponseWriter& w, httpd::Request& r) {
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
  api::MakeRootPrivate(cfg.RootDir);
  auto service = api::API::New(api::RootFile(cfg.RootDir, api::kDBFile));
  if (!service) return base::Fail(service.error());
  auto pages = webutil::ParseTemplateSet(templateFuncs, templateFS);
  auto app = std::make_unique<App>(std::move(*service), std::move(pages), cfg.Insecure);
  app->audit = std::make_unique<api::Audit>(api::RootFile(cfg.RootDir, api::kAuditFile));
  if (const auto& err = app->audit->error()) base::StdLog().Printf("Failed to open audit log: {}", err.text());
  app->metrics.WatchStore(*app->api, api::RootFile(cfg.RootDir, api::kDBFile));
  app->registerRoutes();
  return app;
}

}  // namespace hub
