/*
 * Assembles the serving parts into one App and starts it from the configuration. NewApp opens the
 * store and audit trail and hands them to the constructor, which builds the console and peer
 * contexts from the App's own fields. Requests then pass through the transport headers to the
 * router, while state fetches may be answered through ioHandler. The returned handlers hold the
 * App's address and must not outlive it.
 */
#include "hub/app/app.h"

#include "hub/app/routes.h"
#include "hub/console/templates.h"
#include "hub/peerapi/fetch_state.h"
#include "hub/service/root_dir.h"
#include "lib/webutil/transport.h"
#include "platform/base/log.h"

namespace hub::app {

// Fields are initialized in declaration order, so signins, though not listed here, exists before
// console takes it. Moving a context above a part it uses would break this.
App::App(std::unique_ptr<service::Service> service, std::unique_ptr<service::Audit> audit, webutil::TemplateSet pages,
         bool insecure)
    : service(std::move(service)),
      audit(std::move(audit)),
      pages(std::move(pages)),
      watches(std::make_unique<peerapi::Watches>(*this->service)),
      console{*this->service, *this->audit, this->pages, signins, insecure},
      peers{*this->service, *this->audit, *watches} {
  // Captures the Watches object itself, whose heap address stays the same while the App lives.
  this->service->OnNetworkChange([w = watches.get()](int64_t networkID) { w->Changed(networkID); });
}

httpd::Handler App::handler() const {
  return [this](httpd::ResponseWriter& w, httpd::Request& r) {
    webutil::SetTransportHeaders(w, r);
    mux.ServeHTTP(w, r);
  };
}

httpd::IoHandler App::ioHandler() {
  return metrics.MeasureIo(
      peerapi::kFetchStateRoute, peerapi::kFetchStateRoute,
      [this](httpd::ResponseWriter& w, httpd::Request& r) { return peerapi::FetchStateOnIo(peers, w, r); });
}

base::Result<std::unique_ptr<App>> NewApp(const Config& cfg) {
  service::MakeRootPrivate(cfg.RootDir);
  // An empty DatabaseURL selects the database file in RootDir; the audit trail stays in RootDir
  // either way.
  auto opened = cfg.DatabaseURL.empty() ? service::Service::New(service::RootFile(cfg.RootDir, service::kDBFile))
                                        : service::Service::NewOnPostgres(cfg.DatabaseURL);
  if (!opened) return base::Fail(opened.error());
  auto pages = console::LoadPages();
  auto audit = std::make_unique<service::Audit>(service::RootFile(cfg.RootDir, service::kAuditFile));
  if (const auto& err = audit->error()) base::StdLog().Printf("Failed to open audit log: {}", err.text());
  auto app = std::make_unique<App>(std::move(*opened), std::move(audit), std::move(pages), cfg.Insecure);
  app->metrics.WatchStore(*app->service, service::RootFile(cfg.RootDir, service::kDBFile));
  RegisterRoutes(*app);
  return app;
}

}  // namespace hub::app
