// The admin password: made at the first start, changed, reset.
#include "hub/service/service.h"

#include "lib/idgen/idgen.h"
#include "platform/base/bcrypt.h"
#include "platform/base/log.h"

namespace hub::service {

// The first read spares later starts the setup transaction. Only ErrNoRows leads to a new
// password; any other read error is returned, so a failing store does not get its password
// replaced.
base::Result<void> Service::ensurePassword() {
  auto c = store::GetConfig(reads(), 1);
  if (c) return {};
  if (c.error() != store::ErrNoRows) return base::Fail(c.error());
  // Hubs that share a store and start at once: the first one makes the
  // password, the others find it made.
  return backend_->SetupTx([&](store::TX& tx) -> base::Result<void> {
    auto made = store::GetConfig(tx, 1);
    if (made) return {};
    if (made.error() != store::ErrNoRows) return base::Fail(made.error());
    std::string pwd = idgen::NewToken();
    base::StdLog().Printf("Setting password: {}", pwd);
    auto hash = base::BcryptHash(pwd, base::kBcryptDefaultCost);
    if (!hash) return base::Fail(hash.error());
    return store::InsertConfig(tx, store::Config{1, std::move(*hash)});
  });
}

// Panics when the row cannot be read, a missing one included, so it counts on ensurePassword
// having run. ReadConfig makes the same read and returns the error instead.
store::Config Service::GetConfig() {
  auto c = store::GetConfig(reads(), 1);
  if (!c) base::Panic(c.error().text());
  return std::move(*c);
}

base::Result<void> Service::UpdateConfig(const store::Config& c) { return store::UpdateConfig(quiet(), c); }

// The store gets only the hash. The plain password is returned after ChangePassword has succeeded,
// so a caller never receives one that was not stored.
base::Result<std::string> Service::ResetPassword() {
  std::string pwd = idgen::NewToken();
  auto hash = base::BcryptHash(pwd, base::kBcryptDefaultCost);
  if (!hash) return base::Fail(hash.error());
  // No session has the empty ID: every one is signed out.
  if (auto ok = ChangePassword(store::Config{1, std::move(*hash)}, ""); !ok) return base::Fail(ok.error());
  return pwd;
}

// The new hash, the sign-out of the other sessions and the renewal of the kept one share a
// transaction. The result is empty when no session was to be kept, or when it is gone or not
// signed in.
base::Result<std::optional<store::Session>> Service::ChangePassword(const store::Config& c,
                                                                    std::string_view keepSessionID) {
  std::optional<store::Session> renewed;
  auto r = backend_->QuietTx([&](store::TX& tx) -> base::Result<void> {
    if (auto ok = store::UpdateConfig(tx, c); !ok) return ok;
    if (auto n = store::SignOutSessionsBut(tx, keepSessionID); !n) return base::Fail(n.error());
    if (keepSessionID.empty()) return {};
    auto kept = store::GetSession(tx, keepSessionID);
    // A kept session that no longer exists is no failure: the password change still goes through.
    if (!kept) return kept.error() == store::ErrNoRows ? base::Result<void>() : base::Fail(kept.error());
    if (!kept->SignedIn) return {};
    auto fresh = renewSession(tx, keepSessionID);
    if (!fresh) return base::Fail(fresh.error());
    renewed = std::move(*fresh);
    return {};
  });
  if (!r) return base::Fail(r.error());
  return renewed;
}

}  // namespace hub::service
