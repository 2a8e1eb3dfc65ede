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
  auto key = store::GetSessionKey(reads());
  if (!key && key.error() == store::ErrNoRows) {
    // Two first starts at once: the one that loses the insert reads the
    // winner's key.
    (void)store::InsertSessionKey(reads(), base::RandomBytes(SessionMint::kKeySize));
    key = store::GetSessionKey(reads());
  }
  if (!key) return base::Fail(key.error());
  mint_ = std::make_unique<SessionMint>(std::move(*key));
  return {};
}

base::Result<store::Session> Service::GetSession(std::string_view sessionID) {
  if (sessionID.empty()) return createPubSession();
  auto s = store::GetSession(reads(), sessionID);
  if (!s) {
    // Not stored: one of the IDs handed out here that has not signed in,
    // or nothing.
    // A store that cannot be reached now is no answer (503), not a
    // session unknown.
    if (IsUnavailable(s.error())) return base::Fail(s.error());
    if (s.error() != store::ErrNoRows) return createPubSession();
    auto issued = mint_->IssuedAt(sessionID);
    if (!issued || TimeSince(*issued) > kSessionExpirySeconds) return createPubSession();
    auto out = store::IsSignedOut(reads(), sessionID);
    if (!out && IsUnavailable(out.error())) return base::Fail(out.error());
    if (!out || *out) return createPubSession();
    return store::Session{std::string(sessionID), mint_->CSRF(sessionID), false, *issued, *issued};
  }
  if (TimeSince(s->LastSeenAt) > kSessionExpirySeconds) return createPubSession();
  if (TimeSince(s->LastSeenAt) > kSessionRefreshSeconds) {
    s->LastSeenAt = now();
    if (auto ok = store::UpdateSessionLastSeenAt(quiet(), s->SessionID, now()); !ok) {
      base::StdLog().Printf("Failed to update session: {}", ok.error().text());
    }
  }
  return s;
}

store::Session Service::createPubSession() {
  int64_t t = now();
  std::string id = mint_->NewID(t);
  std::string csrf = mint_->CSRF(id);
  return store::Session{std::move(id), std::move(csrf), false, t, t};
}

base::Result<store::Session> Service::renewSession(store::TX& tx, std::string_view id) {
  // The old ID goes first: a failure after it leaves no session signed in
  // rather than the old one. An ID that was never stored (the sign-in
  // page's) was never signed in and needs nothing written.
  if (auto gone = store::DeleteSession(tx, id); gone) {
    if (auto issued = mint_->IssuedAt(id)) {
      if (auto ok = store::InsertSignedOut(tx, id, *issued); !ok) return base::Fail(ok.error());
    }
  } else if (gone.error() != store::ErrNoRows) {
    return base::Fail(gone.error());
  }
  store::Session fresh = createPubSession();
  fresh.SignedIn = true;
  if (auto ok = store::InsertSignedInSession(tx, fresh); !ok) return base::Fail(ok.error());
  return fresh;
}

base::Result<store::Session> Service::SignInSession(const store::Session& s, std::string_view pwd) {
  store::Config c = GetConfig();
  if (!base::BcryptCompare(c.Password.value_or(""), pwd)) return base::Fail(ErrNotAuthorized);
  return renewSession(quiet(), s.SessionID);
}

base::Result<void> Service::DeleteSession(std::string_view sessionID) {
  if (auto issued = mint_->IssuedAt(sessionID)) {
    if (auto ok = store::InsertSignedOut(quiet(), sessionID, *issued); !ok) return ok;
  }
  return store::DeleteSession(quiet(), sessionID);
}

base::Result<int64_t> Service::DeleteExpiredSessions() {
  const int64_t before = now() - kSessionExpirySeconds;
  int64_t total = 0;
  for (auto del : {&store::DeleteSessionsSeenBefore, &store::DeleteSignedOutIssuedBefore}) {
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
