/*
 * Lends PostgreSQL connections from a bounded pool to single statements and to transactions, and
 * takes them back afterwards. The connection parameters are worked out once, at opening; a
 * statement then goes through acquire, runs on the borrowed connection, and release decides
 * whether that connection idles or closes. A transaction keeps its connection until Commit,
 * Rollback or its destructor hands it back, and WithTx repeats a whole transaction where that can
 * help. Pool state changes under mu_ only, while connecting, checking and closing happen with the
 * lock let go, so a slow server does not hold up other callers.
 */
#include "lib/pgutil/db.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/base/blocking.h"

namespace pgutil {
namespace {

// The connection string's parameters, with this library's defaults for
// those it leaves out.
base::Result<detail::Recipe> recipeFor(const Options& o) {
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(o.conninfo.c_str(), &err);
  if (parsed == nullptr) {
    std::string text = err ? detail::OneLine(err) : "out of memory";
    if (err) PQfreemem(err);
    return base::Fail(fmt::format("pgutil: invalid connection string: {}", text));
  }
  std::map<std::string, std::string> given;
  for (PQconninfoOption* opt = parsed; opt->keyword != nullptr; opt++) {
    if (opt->val != nullptr && *opt->val != '\0') given[opt->keyword] = opt->val;
  }
  PQconninfoFree(parsed);

  // A connect_timeout below 2 is raised to 2, since libpq takes 0 as waiting without end.
  std::map<std::string, std::string> defaults = {
      {"connect_timeout", std::to_string(std::max<int64_t>(2, o.connect_timeout.count()))},
      {"keepalives", "1"},
      {"keepalives_idle", "5"},
      {"keepalives_interval", "2"},
      {"keepalives_count", "3"},
      {"tcp_user_timeout", "10000"},
      {"client_encoding", "UTF8"},
  };
  if (!o.application_name.empty()) defaults["application_name"] = o.application_name;
  std::string options = fmt::format("-c statement_timeout={} -c idle_in_transaction_session_timeout={}",
                                    o.statement_timeout.count(), o.idle_in_transaction_timeout.count());
  for (const auto& [name, value] : o.settings) options += fmt::format(" -c {}={}", name, value);
  // The server applies these in order and the last setting of a name holds, so the connection
  // string's own come last. The result is assigned over the given entry below, while emplace
  // leaves the caller's other values alone.
  if (auto it = given.find("options"); it != given.end()) options += " " + it->second;
  for (auto& [k, v] : defaults) given.emplace(k, v);
  given["options"] = options;

  detail::Recipe r;
  for (auto& [k, v] : given) {
    r.keywords.push_back(k);
    r.values.push_back(v);
  }
  r.statement_timeout = o.statement_timeout;
  return r;
}

// The row count from the command tag: UPDATE 2 gives 2, while CREATE TABLE has no count, for which
// libpq returns an empty string and this gives 0.
int64_t affected(const detail::Result& r) {
  const char* n = PQcmdTuples(r.get());
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}

}  // namespace

base::Result<std::unique_ptr<DB>> DB::Open(Options options) {
  auto recipe = recipeFor(options);
  if (!recipe) return base::Fail(recipe.error());
  if (options.max_open == 0) options.max_open = 1;
  return std::unique_ptr<DB>(new DB(std::move(options), std::move(*recipe)));
}

DB::~DB() = default;

base::Result<std::unique_ptr<detail::Conn>> DB::Connect() { return detail::Conn::Open(recipe_); }

std::vector<std::unique_ptr<detail::Conn>> DB::takeIdle() {
  std::vector<std::unique_ptr<detail::Conn>> out;
  out.swap(idle_);
  open_ -= static_cast<int>(out.size());
  return out;
}

// Tries an idle connection, then a free slot, then waits, and starts over after each wake-up, as
// another caller may have taken what came free. The deadline is fixed once, so repeated wake-ups
// do not extend it; it bounds the waiting, not a connect.
base::Result<std::unique_ptr<detail::Conn>> DB::acquire() {
  const auto deadline = detail::Clock::now() + options_.acquire_timeout;
  std::unique_lock lock(mu_);
  bool waited = false;
  for (;;) {
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      // Off the list, the connection belongs to this caller alone and can be checked without the
      // lock; open_ still counts it.
      lock.unlock();
      if (c->Reusable()) return c;
      // Its server went away while it sat idle: so did the others'.
      c.reset();
      lock.lock();
      open_--;
      stats_.lost++;
      auto rest = takeIdle();
      lock.unlock();
      rest.clear();
      returned_.notify_all();
      lock.lock();
    }
    if (open_ < static_cast<int>(options_.max_open)) {
      auto now = detail::Clock::now();
      if (failed_ && now - failedAt_ < options_.retry_connect_after) return base::Fail(failed_);
      // The slot is taken before the lock is let go; otherwise two callers could both see 15 of 16
      // open and end up with 17.
      open_++;
      lock.unlock();
      auto c = Connect();
      lock.lock();
      if (!c) {
        open_--;
        stats_.connect_failures++;
        failed_ = c.error();
        // Read again after the attempt: counted from its start, a 500 ms pause would be over
        // before a 3 s timeout had even failed.
        failedAt_ = detail::Clock::now();
        lock.unlock();
        returned_.notify_one();
        return base::Fail(c.error());
      }
      stats_.connects++;
      failed_ = {};
      return c;
    }
    if (!waited) {
      waited = true;
      stats_.waits++;
    }
    bool timedOut = false;
    {
      base::BlockingScope waiting;
      timedOut = returned_.wait_until(lock, deadline) == std::cv_status::timeout;
    }
    // A timeout can coincide with a connection or slot coming free; then the loop goes round again
    // instead of failing.
    if (timedOut && idle_.empty() && open_ >= static_cast<int>(options_.max_open)) {
      stats_.timeouts++;
      return base::Fail(base::Wrap(fmt::format("pgutil: no connection came free within {} ms ({} open)",
                                               options_.acquire_timeout.count(), open_),
                                   ErrBusy));
    }
  }
}

void DB::release(std::unique_ptr<detail::Conn> conn) {
  if (!conn) return;
  bool reusable = conn->Reusable();
  bool lost = conn->broken();
  std::vector<std::unique_ptr<detail::Conn>> closing;
  {
    std::lock_guard guard(mu_);
    if (reusable) {
      idle_.push_back(std::move(conn));
    } else {
      // A connection can be unusable without being lost, for instance when a script left a
      // transaction open: it closes alone and the idle ones stay.
      open_--;
      if (lost) {
        stats_.lost++;
        closing = takeIdle();
      }
    }
  }
  returned_.notify_all();
  // conn and closing close here, outside the lock.
}

PoolStats DB::stats() const {
  std::lock_guard guard(mu_);
  PoolStats s = stats_;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  return s;
}

void DB::CloseIdle() {
  std::vector<std::unique_ptr<detail::Conn>> closing;
  {
    std::lock_guard guard(mu_);
    closing = takeIdle();
  }
  returned_.notify_all();
}

base::Result<ExecResult> DB::exec(std::string_view sql, Args args) {
  auto c = acquire();
  if (!c) return base::Fail(c.error());
  // Without arguments a simple query will do, which lets sql hold several statements; with
  // arguments it must be a single one.
  auto r = args.empty() ? (*c)->Simple(sql, answerWait()) : (*c)->Run(sql, args, answerWait());
  // A libpq result does not depend on its connection, so the connection goes back before the
  // result is read.
  release(std::move(*c));
  if (!r) return base::Fail(r.error());
  return ExecResult{affected(*r)};
}

base::Result<Rows> DB::query(std::string_view sql, Args args) {
  auto c = acquire();
  if (!c) return base::Fail(c.error());
  auto r = (*c)->Run(sql, args, answerWait());
  release(std::move(*c));
  if (!r) return base::Fail(r.error());
  return detail::RowsOf(std::move(*r));
}

base::Result<void> DB::Ping() {
  auto c = acquire();
  if (!c) return base::Fail(c.error());
  auto r = (*c)->Simple("SELECT 1", answerWait());
  release(std::move(*c));
  if (!r) return base::Fail(r.error());
  return {};
}

base::Result<std::unique_ptr<Tx>> DB::Begin(const TxOptions& options) {
  auto c = acquire();
  if (!c) return base::Fail(c.error());
  std::string sql = "BEGIN ISOLATION LEVEL ";
  switch (options.isolation) {
    case Isolation::kReadCommitted:
      sql += "READ COMMITTED";
      break;
    case Isolation::kRepeatableRead:
      sql += "REPEATABLE READ";
      break;
    case Isolation::kSerializable:
      sql += "SERIALIZABLE";
      break;
  }
  sql += options.read_only ? " READ ONLY" : " READ WRITE";
  auto wait = answerWait();
  if (options.statement_timeout) {
    // Sent with BEGIN in one round trip. SET LOCAL ends with the transaction, so the pooled
    // connection keeps its usual timeout. A value of 200 ms makes the client wait up to 2200 ms
    // for each answer.
    sql += fmt::format("; SET LOCAL statement_timeout = {}", options.statement_timeout->count());
    wait = *options.statement_timeout + detail::kGrace;
  }
  auto r = (*c)->Simple(sql, wait);
  if (!r) {
    // If BEGIN worked and the SET failed, the session is inside a failed transaction, and release
    // closes it instead of pooling it.
    release(std::move(*c));
    return base::Fail(r.error());
  }
  return std::unique_ptr<Tx>(new Tx(*this, std::move(*c), wait));
}

Tx::~Tx() {
  if (conn_) (void)Rollback();
}

base::Error Tx::failed(base::Error err) {
  if (!failed_) failed_ = err;
  return err;
}

base::Result<ExecResult> Tx::exec(std::string_view sql, Args args) {
  if (!conn_) return base::Fail(ErrTxDone);
  auto r = args.empty() ? conn_->Simple(sql, wait_) : conn_->Run(sql, args, wait_);
  if (!r) return base::Fail(failed(r.error()));
  return ExecResult{affected(*r)};
}

base::Result<Rows> Tx::query(std::string_view sql, Args args) {
  if (!conn_) return base::Fail(ErrTxDone);
  auto r = conn_->Run(sql, args, wait_);
  if (!r) return base::Fail(failed(r.error()));
  return detail::RowsOf(std::move(*r));
}

// Moving conn_ out leaves it null, which is how the other methods tell that the transaction has
// ended.
void Tx::finish() { db_.release(std::move(conn_)); }

base::Result<void> Tx::Commit() {
  if (!conn_) return base::Fail(ErrTxDone);
  if (failed_) {
    (void)Rollback();
    return base::Fail(failed_);
  }
  auto r = conn_->Simple("COMMIT", wait_);
  finish();
  if (!r) {
    // The connection may have gone before or after the server committed, and nothing here can tell
    // which.
    if (base::Is(r.error(), ErrUnavailable)) {
      return base::Fail(
          base::Wrap(fmt::format("pgutil: the outcome of the commit is unknown: {}", r.error().text()), r.error()));
    }
    return base::Fail(r.error());
  }
  // The server answers COMMIT with ROLLBACK for a transaction it gave up.
  if (std::string_view(PQcmdStatus(r->get())) == "ROLLBACK") {
    return base::Fail("pgutil: the transaction was rolled back by the server");
  }
  return {};
}

base::Result<void> Tx::Rollback() {
  if (!conn_) return base::Fail(ErrTxDone);
  base::Result<void> out;
  // On a broken connection nothing is sent and the result is success: the server undoes an open
  // transaction when its session ends.
  if (!conn_->broken()) {
    if (auto r = conn_->Simple("ROLLBACK", wait_); !r) out = base::Fail(r.error());
  }
  finish();
  return out;
}

// fn may run several times, so its effects outside the transaction must bear repeating. A repeat
// after a lost connection happens at most once, even with max_attempts at 1, but it advances
// attempt too and so leaves one conflict retry fewer.
base::Result<void> WithTx(DB& db, const TxOptions& options, const std::function<base::Result<void>(TX&)>& fn) {
  thread_local std::minstd_rand jitter(std::random_device{}());
  bool reconnected = false;
  for (int attempt = 1;; attempt++) {
    auto tx = db.Begin(options);
    if (!tx) {
      // A pooled connection found lost at BEGIN: nothing ran yet.
      if (base::Is(tx.error(), ErrUnavailable) && !reconnected) {
        reconnected = true;
        continue;
      }
      return base::Fail(tx.error());
    }
    base::Error err;
    bool atCommit = false;
    // A panic inside fn unwinds through the transaction's destructor, which
    // rolls it back.
    if (auto r = fn(**tx); !r) {
      err = r.error();
      (void)(*tx)->Rollback();
    } else {
      auto c = (*tx)->Commit();
      if (c) return {};
      err = c.error();
      atCommit = true;
    }
    if (Retryable(err) && attempt < options.max_attempts) {
      // Apart by a random pause that doubles with the attempts (0.5 to 1 ms
      // at first, 16 to 32 ms at most), so that the transactions that
      // collided, and the one that won, can move on before it runs again.
      int most = 1000 << std::min(attempt - 1, 5);
      // Rollback or Commit has already returned the connection, so the pause holds none. On
      // attempt 3, most is 4000 and the pause 2 to 4 ms.
      base::BlockingScope waiting;
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(most / 2, most)(jitter)));
      continue;
    }
    // A loss before COMMIT means that nothing was committed, so fn can run again. A COMMIT that
    // got no answer may have taken effect, and a second run could apply the changes twice.
    if (!atCommit && base::Is(err, ErrUnavailable) && !reconnected) {
      reconnected = true;
      continue;
    }
    return base::Fail(err);
  }
}

}  // namespace pgutil
