/*
 * Runs statements on one PostgreSQL connection through libpq's non-blocking calls, so that each
 * wait has a deadline. A statement is queued, pushed out by flush and answered through collect,
 * and both sleep in Wait; Run first goes through prepare, which keeps named statements for reuse.
 * broken_ is the shared state: once a loss, a timeout or a COPY leaves the conversation at an
 * unknown point, it is set and later statements are refused before anything is sent. Server
 * reports become error values whose cause tells unavailable from busy.
 */
#include "lib/pgutil/conn.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "platform/base/blocking.h"
#include "platform/base/strings.h"

namespace pgutil::detail {
namespace {

// prepare takes the types as plain unsigned and hands them to libpq as Oid, so the two must be the
// same type.
static_assert(std::is_same_v<Oid, unsigned>);

// The type OIDs of the arguments (fixed in every PostgreSQL release).
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;

}  // namespace

// Joins the trimmed, non-empty lines with single spaces: "a\n\n  b\n" becomes "a b". A null msg
// gives an empty text.
std::string OneLine(const char* msg) {
  std::string out;
  std::string_view rest = msg ? msg : "";
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) {
      if (!out.empty()) out += ' ';
      out += line;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

namespace {

// libpq gives null for a field the server did not send. The copy outlives the PGresult, which owns
// the original.
std::string field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

// The server's report of a failed statement as an error value, with the
// cause that tells a caller what it can do about it.
base::Error resultError(const PGresult* r) {
  ServerError e;
  e.sqlstate = field(r, PG_DIAG_SQLSTATE);
  e.severity = field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  e.message = field(r, PG_DIAG_MESSAGE_PRIMARY);
  e.detail = field(r, PG_DIAG_MESSAGE_DETAIL);
  e.hint = field(r, PG_DIAG_MESSAGE_HINT);
  e.schema = field(r, PG_DIAG_SCHEMA_NAME);
  e.table = field(r, PG_DIAG_TABLE_NAME);
  e.column = field(r, PG_DIAG_COLUMN_NAME);
  e.constraint = field(r, PG_DIAG_CONSTRAINT_NAME);
  // Results that libpq makes up itself carry no separate fields, just the whole message.
  std::string text = e.message.empty() ? OneLine(PQresultErrorMessage(r)) : e.message;
  // A view into e, so the tests on it must come before e is moved away below.
  std::string_view code = e.sqlstate;
  base::Error cause;
  if (code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03" ||
      code == sqlstate::kReadOnlyTransaction) {
    cause = ErrUnavailable;  // connection trouble, a server going down or starting, a standby
  } else if (code.starts_with("53") || code == sqlstate::kQueryCanceled || code == sqlstate::kLockNotAvailable) {
    cause = ErrBusy;  // out of connections or resources, a statement or lock timeout
  }
  // Any other code, such as 23505 for a unique violation, leaves cause empty: the statement is at
  // fault, not the server's state.
  return base::WithDetail(std::move(text), std::move(e), std::move(cause));
}

// Without a processor of our own, libpq prints notices to stderr.
void ignoreNotice(void*, const char*) {}

// The arguments in libpq's form: binary, typed, NULL as a null pointer.
struct Encoded {
  // The vectors run in parallel, one entry an argument. values points into ints or at the
  // argument's own bytes, so both must stay in place until the send call has copied them.
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<std::array<char, 8>> ints;
  std::string kinds;  // one letter an argument, for the statement's name

  explicit Encoded(Args args) {
    size_t n = args.size();
    types.resize(n);
    values.resize(n);
    lengths.resize(n);
    // Format 1 is binary.
    formats.assign(n, 1);
    // Sized once, before any pointer into it is taken; growing it later would leave values
    // dangling.
    ints.resize(n);
    kinds.resize(n);
    for (size_t i = 0; i < n; i++) {
      const Arg& a = args[i];
      switch (a.kind()) {
        case Arg::Kind::kNull:
          types[i] = 0;  // the server infers it
          values[i] = nullptr;
          kinds[i] = 'n';
          break;
        case Arg::Kind::kInt: {
          auto v = static_cast<uint64_t>(a.integer());
          // Binary integers travel with the highest byte first: 258 becomes six zero bytes, then 1
          // and 2.
          for (int b = 0; b < 8; b++) ints[i][b] = static_cast<char>(v >> (56 - 8 * b));
          types[i] = kInt8Oid;
          values[i] = ints[i].data();
          lengths[i] = 8;
          kinds[i] = 'i';
          break;
        }
        case Arg::Kind::kBool:
          ints[i][0] = a.integer() ? 1 : 0;
          types[i] = kBoolOid;
          values[i] = ints[i].data();
          lengths[i] = 1;
          kinds[i] = 'b';
          break;
        case Arg::Kind::kText:
        case Arg::Kind::kBlob: {
          bool text = a.kind() == Arg::Kind::kText;
          // A null pointer would be NULL: an empty value points somewhere.
          values[i] = a.data().data() ? a.data().data() : "";
          // The explicit length lets a blob hold zero bytes.
          lengths[i] = static_cast<int>(a.data().size());
          types[i] = text ? kTextOid : kByteaOid;
          kinds[i] = text ? 't' : 'y';
          break;
        }
      }
    }
  }
};

// Ties the PGresult to PQclear, so that each way out of collect frees it.
Result hold(PGresult* r) { return Result(r, PQclear); }

}  // namespace

base::Result<std::unique_ptr<Conn>> Conn::Open(const Recipe& recipe) {
  std::vector<const char*> keys, values;
  for (size_t i = 0; i < recipe.keywords.size(); i++) {
    keys.push_back(recipe.keywords[i].c_str());
    values.push_back(recipe.values[i].c_str());
  }
  // libpq reads both arrays up to a null keyword. The other pointers borrow from recipe, which
  // outlives the call.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* c = nullptr;
  {
    base::BlockingScope waiting;
    // The final 0 keeps a dbname value from being expanded as a connection string. This call
    // blocks until the connection stands or has failed, hence the scope around it.
    c = PQconnectdbParams(keys.data(), values.data(), 0);
  }
  if (c == nullptr) return base::Fail(base::Wrap("pgutil: out of memory", ErrUnavailable));
  if (PQstatus(c) != CONNECTION_OK) {
    // A failed attempt still yields a PGconn that must be finished, and the message belongs to it,
    // so the text is copied first.
    std::string text = OneLine(PQerrorMessage(c));
    PQfinish(c);
    return base::Fail(base::Wrap(std::move(text), ErrUnavailable));
  }
  PQsetNoticeProcessor(c, ignoreNotice, nullptr);
  // From here on a send may leave data queued in libpq, which is why each one is followed by
  // flush.
  if (PQsetnonblocking(c, 1) != 0) {
    std::string text = OneLine(PQerrorMessage(c));
    PQfinish(c);
    return base::Fail(base::Wrap(std::move(text), ErrUnavailable));
  }
  return std::unique_ptr<Conn>(new Conn(c));
}

Conn::~Conn() { PQfinish(conn_); }

int Conn::socket() const { return PQsocket(conn_); }

int Conn::backendPid() const { return PQbackendPID(conn_); }

// Marks the connection as unusable and turns libpq's last message into an ErrUnavailable error.
base::Error Conn::Lost() {
  broken_ = true;
  std::string text = OneLine(PQerrorMessage(conn_));
  if (text.empty()) text = "pgutil: the connection to the database was lost";
  return base::Wrap(std::move(text), ErrUnavailable);
}

// Sleeps until the socket reports something or the deadline passes, and returns the poll events,
// which may be just POLLERR or POLLHUP. The first poll lasts at most 2 ms; if it finds nothing,
// the BlockingScope is opened and lasts until the return.
base::Result<short> Conn::Wait(short events, Clock::time_point deadline) {
  int fd = socket();
  if (fd < 0) return base::Fail(Lost());
  // A round trip on a near server takes well under this: only longer waits
  // are made known to the thread's pool.
  constexpr auto kQuick = std::chrono::milliseconds(2);
  bool quick = true;
  std::optional<base::BlockingScope> waiting;
  for (;;) {
    // Rounded up, so that a remaining 0.3 ms polls for 1 ms instead of counting as time run out.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // The answer may still arrive later and would be taken for that of the next statement, so
      // the connection is given up.
      broken_ = true;
      return base::Fail(base::Wrap("pgutil: the database did not answer in time", ErrUnavailable));
    }
    if (quick) left = std::min(left, std::chrono::milliseconds(kQuick));
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal cut the sleep short; the time left is worked out anew.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Wrap(fmt::format("pgutil: poll: {}", std::strerror(errno)), ErrUnavailable));
    if (n > 0) return p.revents;
    if (quick) {
      quick = false;
      waiting.emplace();
    }
  }
}

base::Result<void> Conn::flush(Clock::time_point deadline) {
  for (;;) {
    int r = PQflush(conn_);
    // 0 means that all is sent, 1 that the socket took just a part.
    if (r == 0) return {};
    if (r < 0) return base::Fail(Lost());
    auto ready = Wait(POLLIN | POLLOUT, deadline);
    if (!ready) return base::Fail(ready.error());
    // The server may be waiting for us to read before it reads on.
    if ((*ready & (POLLIN | POLLERR | POLLHUP)) && !PQconsumeInput(conn_)) return base::Fail(Lost());
  }
}

// Reads the whole answer to what was sent. Of several results the last one is returned, unless one
// failed: then the first failure is the answer.
base::Result<Result> Conn::collect(Clock::time_point deadline) {
  Result last, failed;
  for (;;) {
    // PQgetResult would block without a deadline while libpq is busy, so input is awaited here
    // first.
    while (PQisBusy(conn_)) {
      auto ready = Wait(POLLIN, deadline);
      if (!ready) return base::Fail(ready.error());
      if (!PQconsumeInput(conn_)) return base::Fail(Lost());
    }
    PGresult* r = PQgetResult(conn_);
    // Null ends the answer. libpq accepts no new statement before it has been read, so the loop
    // goes on even after an error.
    if (r == nullptr) break;
    Result held = hold(r);
    switch (PQresultStatus(r)) {
      case PGRES_FATAL_ERROR:
        if (!failed) failed = std::move(held);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // libpq would return the COPY result again and again until the copy is carried out, so the
        // answer cannot be drained.
        broken_ = true;
        return base::Fail("pgutil: COPY is not supported");
      default:
        last = std::move(held);
    }
  }
  // Tested before failed, so that a fatal report followed by a closed connection also sets
  // broken_.
  if (PQstatus(conn_) != CONNECTION_OK) return base::Fail(Lost());
  if (failed) return base::Fail(resultError(failed.get()));
  if (!last) return base::Fail("pgutil: the server sent no result");
  return last;
}

// Returns the name of a server-side statement for this SQL and these argument kinds, preparing it
// on first use. An empty name means that the table is full and the caller should send the SQL
// itself.
base::Result<std::string> Conn::prepare(std::string_view sql, const std::string& kinds, const unsigned* types,
                                        Clock::time_point deadline) {
  // The kinds are part of the key because a statement is prepared with fixed types: the same SQL
  // with "ii" and "in" makes two entries. They are letters, so the newline parts them clearly from
  // the SQL.
  std::string key = kinds + "\n" + std::string(sql);
  if (auto it = prepared_.find(key); it != prepared_.end()) return it->second;
  if (prepared_.size() >= kMaxPrepared) return std::string();
  // With two statements kept the next is pgutil_3. A failed prepare adds no entry, so its name is
  // taken again.
  std::string name = fmt::format("pgutil_{}", prepared_.size() + 1);
  // libpq wants a terminating zero, which a string_view need not have.
  std::string text(sql);
  if (!PQsendPrepare(conn_, name.c_str(), text.c_str(), static_cast<int>(kinds.size()), types)) {
    if (PQstatus(conn_) != CONNECTION_OK) return base::Fail(Lost());
    return base::Fail(OneLine(PQerrorMessage(conn_)));
  }
  if (auto ok = flush(deadline); !ok) return base::Fail(ok.error());
  auto r = collect(deadline);
  if (!r) return base::Fail(r.error());
  prepared_.emplace(std::move(key), name);
  return name;
}

base::Error Conn::gone() const {
  return base::Wrap("pgutil: the connection was lost before the statement", ErrUnavailable);
}

// One deadline covers both round trips, the prepare on first use and the execution. The final 1 in
// either send call asks for binary results.
base::Result<Result> Conn::Run(std::string_view sql, Args args, std::chrono::milliseconds wait) {
  if (broken_) return base::Fail(gone());
  auto deadline = DeadlineIn(wait);
  Encoded enc(args);
  auto name = prepare(sql, enc.kinds, enc.types.data(), deadline);
  if (!name) return base::Fail(name.error());
  int n = static_cast<int>(args.size());
  int sent = 0;
  if (!name->empty()) {
    sent = PQsendQueryPrepared(conn_, name->c_str(), n, enc.values.data(), enc.lengths.data(), enc.formats.data(), 1);
  } else {
    std::string text(sql);
    sent = PQsendQueryParams(conn_, text.c_str(), n, enc.types.data(), enc.values.data(), enc.lengths.data(),
                             enc.formats.data(), 1);
  }
  if (!sent) {
    if (PQstatus(conn_) != CONNECTION_OK) return base::Fail(Lost());
    return base::Fail(OneLine(PQerrorMessage(conn_)));
  }
  if (auto ok = flush(deadline); !ok) return base::Fail(ok.error());
  return collect(deadline);
}

// Uses the simple protocol: no arguments, results as text, and several statements allowed in one
// sql, of which collect returns the last result.
base::Result<Result> Conn::Simple(std::string_view sql, std::chrono::milliseconds wait) {
  if (broken_) return base::Fail(gone());
  auto deadline = DeadlineIn(wait);
  std::string text(sql);
  if (!PQsendQuery(conn_, text.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) return base::Fail(Lost());
    return base::Fail(OneLine(PQerrorMessage(conn_)));
  }
  if (auto ok = flush(deadline); !ok) return base::Fail(ok.error());
  return collect(deadline);
}

// Pushes out queued data and takes in what has already arrived, without waiting.
base::Result<void> Conn::Poll() {
  if (broken_) return base::Fail(gone());
  if (PQflush(conn_) < 0 || !PQconsumeInput(conn_) || PQstatus(conn_) != CONNECTION_OK) return base::Fail(Lost());
  return {};
}

bool Conn::Reusable() {
  // A transaction left open, or a statement still running, must not pass to the next user.
  if (broken_ || PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
  // A server that ends a session sends its reason, then closes: reading
  // the reason leaves the end of the stream for the next read.
  for (int reads = 0; reads < 8; reads++) {
    pollfd p{socket(), POLLIN, 0};
    // With a zero timeout this just asks whether input is waiting. A quiet socket is the normal
    // case for an idle connection.
    if (::poll(&p, 1, 0) <= 0) return true;
    if (!Poll()) return false;
  }
  // Still readable after eight reads: an idle session should not have that much to say.
  return false;
}

}  // namespace pgutil::detail
