// The store's share of one state fetch, without the hub: a plain loop on the
// SQLite C API over a hub database. Each iteration runs the API-key lookup
// and the network's peer listing that every fetch runs, reading every
// column, with both statements prepared once.
//
//   bench_sqlloop DBFILE APIKEY SECONDS
//
// Prints "<nanoseconds per iteration> <iterations> <rows per listing>". The
// time is CPU time of this thread, so that time spent preempted by other
// work on the machine does not count, and the best of ten slices of
// SECONDS/10.
#include <sqlite3.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kByKey =
    "SELECT NetworkID,PeerIP,Version,APIKey,Name,PublicIP,Port,Relay,PubKey,PubSignKey FROM peers WHERE APIKey=?";
constexpr const char* kList =
    "SELECT NetworkID,PeerIP,Version,APIKey,Name,PublicIP,Port,Relay,PubKey,PubSignKey FROM peers WHERE "
    "NetworkID=? ORDER BY PeerIP ASC";

[[noreturn]] void die(sqlite3* db, const char* what) {
  std::fprintf(stderr, "bench_sqlloop: %s: %s\n", what, db ? sqlite3_errmsg(db) : "out of memory");
  std::exit(1);
}

// Reads every column of the current row the way a record scan does: the
// integers as integers, the texts and blobs with their lengths. Gives a
// checksum so the reads cannot be dropped.
uint64_t readRow(sqlite3_stmt* st) {
  uint64_t sum = 0;
  for (int c = 0; c < 10; ++c) {
    switch (sqlite3_column_type(st, c)) {
      case SQLITE_INTEGER:
        sum += static_cast<uint64_t>(sqlite3_column_int64(st, c));
        break;
      case SQLITE_TEXT: {
        auto* p = sqlite3_column_text(st, c);
        int n = sqlite3_column_bytes(st, c);
        sum += static_cast<uint64_t>(n) + (n ? p[0] : 0);
        break;
      }
      case SQLITE_BLOB: {
        auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, c));
        int n = sqlite3_column_bytes(st, c);
        sum += static_cast<uint64_t>(n) + (n ? p[0] : 0);
        break;
      }
      default:
        break;
    }
  }
  return sum;
}

// CPU time of the calling thread, in nanoseconds.
double cpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_sqlloop DBFILE APIKEY SECONDS\n");
    return 2;
  }
  const std::string key = argv[2];
  const double seconds = std::atof(argv[3]);

  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);  // as the hub
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
    die(db, "open");
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* byKey = nullptr;
  sqlite3_stmt* list = nullptr;
  if (sqlite3_prepare_v2(db, kByKey, -1, &byKey, nullptr) != SQLITE_OK) die(db, "prepare lookup");
  if (sqlite3_prepare_v2(db, kList, -1, &list, nullptr) != SQLITE_OK) die(db, "prepare listing");

  uint64_t sum = 0;
  int rows = 0;
  // One request's worth of store reads; gives the rows listed.
  auto once = [&] {
    sqlite3_bind_text(byKey, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (sqlite3_step(byKey) != SQLITE_ROW) die(db, "no peer with that API key");
    int64_t networkID = sqlite3_column_int64(byKey, 0);
    sum += readRow(byKey);
    sqlite3_reset(byKey);
    sqlite3_bind_int64(list, 1, networkID);
    int n = 0;
    int rc;
    while ((rc = sqlite3_step(list)) == SQLITE_ROW) {
      sum += readRow(list);
      ++n;
    }
    if (rc != SQLITE_DONE) die(db, "listing");
    sqlite3_reset(list);
    return n;
  };

  // Other work on the machine only ever makes a slice slower: the best
  // slice is the closest to the cost of the reads alone.
  for (int i = 0; i < 200; ++i) rows = once();  // warm the page cache
  const double slice = seconds / 10 * 1e9;
  uint64_t iterations = 0;
  double best = 0;
  for (int s = 0; s < 10; ++s) {
    const double start = cpuNanos();
    uint64_t n = 0;
    double now;
    do {
      for (int i = 0; i < 16; ++i) once();
      n += 16;
      now = cpuNanos();
    } while (now - start < slice);
    double ns = (now - start) / static_cast<double>(n);
    if (s == 0 || ns < best) best = ns;
    iterations += n;
  }
  std::printf("%.0f %llu %d\n", best, static_cast<unsigned long long>(iterations), rows);
  if (sum == 42) std::fputc('\n', stderr);  // keeps the reads
  sqlite3_finalize(byKey);
  sqlite3_finalize(list);
  sqlite3_close(db);
  return 0;
}
