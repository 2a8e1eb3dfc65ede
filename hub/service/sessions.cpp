// Browser sessions: made, found, signed in, signed out and swept.
#include "hub/service/service.h"

#include <chrono>
#include <thread>

#include "hub/service/clock.h"
#include "hub/service/errors.h"
#include "platform/base/bcrypt.h"
#include "platform/base/log.h"
#include "platform/base/random.h"

namespace hub::service {

base::Result<void> Service::ensureSessionKey() {
  auto key = store::SessionKey_Get(*db_);
  if (!key && key.error() == store::ErrNoRows) {
    // Two first starts at once: the one that loses the insert reads the
    // winner's key.
    (void)store::SessionKey_Insert(*db_, base::RandomBytes(SessionMint::kKeySize));
    key = store::SessionKey_Get(*db_);
  }
  if (!key) return base::Fail(key.error());
  mint_ = std::make_unique<SessionMint>(std::move(*key));
  return {};
}

base::Result<store::Session> Service::Session_Get(std::string_view sessionID) {
  if (sessionID.empty()) return session_CreatePub();
  auto s = store::Session_Get(*db_, sessionID);
  if (!s) {
    // Not stored: one of the IDs handed out here that has not signed in,
    // or nothing.
    if (s.error() != store::ErrNoRows) return session_CreatePub();
    auto issued = mint_->IssuedAt(sessionID);
    if (!issued || timeSince(*issued) > kSessionExpirySeconds) return session_CreatePub();
    auto out = store::SignedOut_Has(*db_, sessionID);
    if (!out || *out) return session_CreatePub();
    return store::Session{std::string(sessionID), mint_->CSRF(sessionID), false, *issued, *issued};
  }
  if (timeSince(s->LastSeenAt) > kSessionExpirySeconds) return session_CreatePub();
  if (timeSince(s->LastSeenAt) > kSessionRefreshSeconds) {
    s->LastSeenAt = now();
    if (auto ok = store::Session_UpdateLastSeenAt(quiet(), s->SessionID, now()); !ok) {
      base::StdLog().Printf("Failed to update session: {}", ok.error().text());
    }
  }
  return s;
}

store::Session Service::session_CreatePub() {
  int64_t t = now();
  std::string id = mint_->NewID(t);
  std::string csrf = mint_->CSRF(id);
  return store::Session{std::move(id), std::move(csrf), false, t, t};
}

base::Result<store::Session> Service::session_Renew(sqliteutil::TX& tx, std::string_view id) {
  // The old ID goes first: a failure after it leaves no session signed in
  // rather than the old one. An ID that was never stored (the sign-in
  // page's) was never signed in and needs nothing written.
  if (auto gone = store::Session_Delete(tx, id); gone) {
    if (auto issued = mint_->IssuedAt(id)) {
      if (auto ok = store::SignedOut_Insert(tx, id, *issued); !ok) return base::Fail(ok.error());
    }
  } else if (gone.error() != store::ErrNoRows) {
    return base::Fail(gone.error());
  }
  store::Session fresh = session_CreatePub();
  fresh.SignedIn = true;
  if (auto ok = store::Session_InsertSignedIn(tx, fresh); !ok) return base::Fail(ok.error());
  return fresh;
}

base::Result<store::Session> Service::Session_SignIn(const store::Session& s, std::string_view pwd) {
  store::Config c = Config_Get();
  if (!base::BcryptCompare(c.Password.value_or(""), pwd)) return base::Fail(ErrNotAuthorized);
  return session_Renew(quiet(), s.SessionID);
}

base::Result<void> Service::Session_Delete(std::string_view sessionID) {
  if (auto issued = mint_->IssuedAt(sessionID)) {
    if (auto ok = store::SignedOut_Insert(quiet(), sessionID, *issued); !ok) return ok;
  }
  return store::Session_Delete(quiet(), sessionID);
}

base::Result<int64_t> Service::Session_DeleteExpired() {
  const int64_t before = now() - kSessionExpirySeconds;
  int64_t total = 0;
  for (auto del : {&store::Session_DeleteSeenBefore, &store::SignedOut_DeleteIssuedBefore}) {
    for (;;) {
      auto n = del(quiet(), before, kSweepBatch);
      if (!n) return base::Fail(n.error());
      total += *n;
      if (*n < kSweepBatch) break;
      // Let the writers that waited for this batch go first.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return total;
}

}  // namespace hub::service
