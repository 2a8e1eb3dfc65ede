/*
 * Turns one connection into a feed of notifications. Open listens on the channels and hands the
 * connection over; Ping sends an empty query and notes when; Read takes in its answer along with
 * the notifications. When a pong is counted, the notifications that arrived ahead of it have been
 * handed out by that call or an earlier one.
 */
#include "lib/pgutil/listener.h"

#include <libpq-fe.h>

#include <fmt/format.h>

namespace pgutil {

base::Result<std::unique_ptr<Listener>> Listener::Open(DB& db, std::span<const std::string> channels) {
  auto conn = db.Connect();
  if (!conn) return base::Fail(conn.error());
  for (const auto& channel : channels) {
    // LISTEN takes no parameters, so the name goes into the statement's text; quoting lets a name
    // like "odd channel" through as one identifier.
    char* quoted = PQescapeIdentifier((*conn)->handle(), channel.data(), channel.size());
    if (quoted == nullptr)
      return base::Fail(
          fmt::format("pgutil: channel {}: {}", channel, detail::OneLine(PQerrorMessage((*conn)->handle()))));
    std::string sql = fmt::format("LISTEN {}", quoted);
    PQfreemem(quoted);
    if (auto r = (*conn)->Simple(sql, db.answerWait()); !r) return base::Fail(r.error());
  }
  return std::unique_ptr<Listener>(new Listener(std::move(*conn)));
}

Listener::~Listener() = default;

int Listener::Socket() const { return conn_->socket(); }

int Listener::backendPid() const { return conn_->backendPid(); }

base::Result<std::vector<Notification>> Listener::Read() {
  if (auto ok = conn_->Poll(); !ok) return base::Fail(ok.error());
  PGconn* c = conn_->handle();
  // The answers to pings that have arrived whole.
  while (pinging_ && !PQisBusy(c)) {
    PGresult* r = PQgetResult(c);
    // Null marks the end of the query's results: only then is the ping answered, and another may
    // be sent.
    if (r == nullptr) {
      pinging_ = false;
      pongs_++;
      caughtUp_ = pingSent_;
      break;
    }
    PQclear(r);
  }
  std::vector<Notification> out;
  while (PGnotify* n = PQnotifies(c)) {
    out.push_back(Notification{n->relname, n->extra ? n->extra : "", n->be_pid});
    PQfreemem(n);
  }
  return out;
}

base::Result<void> Listener::Ping() {
  if (pinging_) return {};
  // Taken before the send, so CaughtUpTo can only err towards too early.
  pingSent_ = std::chrono::steady_clock::now();
  if (!PQsendQuery(conn_->handle(), "")) return base::Fail(conn_->Lost());
  pinging_ = true;
  // Sent, but nothing read: an answer taken in here would wait in libpq's
  // buffer while the owner waits for the socket.
  if (PQflush(conn_->handle()) < 0) return base::Fail(conn_->Lost());
  return {};
}

}  // namespace pgutil
