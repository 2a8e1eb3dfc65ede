// The admin password: made at the first start, changed, reset.
#include "hub/service/service.h"

#include "lib/idgen/idgen.h"
#include "platform/base/bcrypt.h"
#include "platform/base/log.h"

namespace hub::service {

base::Result<void> Service::ensurePassword() {
  auto c = store::Config_Get(*db_, 1);
  if (c) return {};
  if (c.error() != store::ErrNoRows) return base::Fail(c.error());
  std::string pwd = idgen::NewToken();
  base::StdLog().Printf("Setting password: {}", pwd);
  auto hash = base::BcryptHash(pwd, base::kBcryptDefaultCost);
  if (!hash) return base::Fail(hash.error());
  return store::Config_Insert(quiet(), store::Config{1, std::move(*hash)});
}

store::Config Service::Config_Get() {
  auto c = store::Config_Get(*db_, 1);
  if (!c) base::Panic(c.error().text());
  return std::move(*c);
}

base::Result<void> Service::Config_Update(const store::Config& c) { return store::Config_Update(quiet(), c); }

base::Result<std::string> Service::Config_ResetPassword() {
  std::string pwd = idgen::NewToken();
  auto hash = base::BcryptHash(pwd, base::kBcryptDefaultCost);
  if (!hash) return base::Fail(hash.error());
  // No session has the empty ID: every one is signed out.
  if (auto ok = Config_ChangePassword(store::Config{1, std::move(*hash)}, ""); !ok) return base::Fail(ok.error());
  return pwd;
}

base::Result<std::optional<store::Session>> Service::Config_ChangePassword(const store::Config& c,
                                                                    std::string_view keepSessionID) {
  std::optional<store::Session> renewed;
  auto r = quietTx([&](sqliteutil::TX& tx) -> base::Result<void> {
    if (auto ok = store::Config_Update(tx, c); !ok) return ok;
    if (auto n = store::Session_SignOutAllBut(tx, keepSessionID); !n) return base::Fail(n.error());
    if (keepSessionID.empty()) return {};
    auto kept = store::Session_Get(tx, keepSessionID);
    if (!kept) return kept.error() == store::ErrNoRows ? base::Result<void>() : base::Fail(kept.error());
    if (!kept->SignedIn) return {};
    auto fresh = session_Renew(tx, keepSessionID);
    if (!fresh) return base::Fail(fresh.error());
    renewed = std::move(*fresh);
    return {};
  }, sqliteutil::TxKind::kImmediate);
  if (!r) return base::Fail(r.error());
  return renewed;
}

}  // namespace hub::service
