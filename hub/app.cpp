#include "hub/app.h"

#include <filesystem>

#include "hub/util.h"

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
  this->api->OnStateChange([w = watches.get()] { w->Changed(); });
}

httpd::Handler App::handler() const {
  return [this](httpd::ResponseWriter& w, httpd::Request& r) { mux.ServeHTTP(w, r); };
}

httpd::IoHandler App::ioHandler() {
  return [this](httpd::ResponseWriter& w, httpd::Request& r) { return fetchStateFromView(w, r); };
}

base::Result<std::unique_ptr<App>> NewApp(const Config& cfg) {
  auto dbPath = (std::filesystem::path(cfg.RootDir) / "db.sqlite3").lexically_normal().string();
  auto service = api::API::New(dbPath);
  if (!service) return base::Fail(service.error());
  auto pages = webutil::ParseTemplateSet(templateFuncs, templateFS);
  auto app = std::make_unique<App>(std::move(*service), std::move(pages), cfg.Insecure);
  app->registerRoutes();
  return app;
}

}  // namespace hub
