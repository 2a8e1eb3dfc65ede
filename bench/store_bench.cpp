// The two reads on every peer's path: the API-key lookup of the gate and the
// network listing behind each state fetch, on a store of 256 peers.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdlib>
#include <optional>

#include "hub/service/service.h"
#include "lib/sqliteutil/changes.h"
#include "lib/sqliteutil/test_dir.h"
#include "platform/base/log.h"

namespace {

// One store for all benchmarks: a network with 256 registered peers.
struct Store {
  Store() {
    base::StdLog().SetOutput([](std::string_view) {});  // the initial password line
    auto a = hub::service::Service::New(dir.path("db.sqlite3"));
    if (!a) {
      base::StdLog().SetOutput({});
      base::StdLog().Print(a.error().text());
      std::abort();
    }
    api = std::move(*a);
    hub::store::Network n{0, "bench", std::string("\x0a\x01\x02\x00", 4)};
    if (!api->CreateNetwork(n)) std::abort();
    networkID = n.NetworkID;
    for (int ip = 0; ip < 256; ip++) {
      hub::store::Peer p;
      p.NetworkID = networkID;
      p.PeerIP = static_cast<uint8_t>(ip);
      p.Name = "peer" + std::to_string(ip);
      p.PublicIP = std::string("\xc0\x00\x02", 3) + static_cast<char>(ip);
      p.Port = 51820;
      if (!api->CreateNewPeer(p)) std::abort();
      if (!api->InitPeer(p, hub::wire::PeerInitArgs{std::string(32, 'e'), std::string(32, 's')})) std::abort();
      keys.push_back(p.APIKey);
    }
  }
  sqliteutil::TestDir dir;
  std::unique_ptr<hub::service::Service> api;
  int64_t networkID = 0;
  std::vector<std::string> keys;
};

Store& store() {
  static Store s;
  return s;
}

void BM_PeerListAll(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto peers = hub::store::ListPeersOfNetwork(s.api->database(), s.networkID);
    if (!peers || peers->size() != 256) state.SkipWithError("wrong listing");
    benchmark::DoNotOptimize(peers);
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_PeerListAll);

void BM_PeerGetByAPIKey(benchmark::State& state) {
  Store& s = store();
  size_t i = 0;
  for (auto _ : state) {
    auto p = hub::store::GetPeerByAPIKey(s.api->database(), s.keys[i++ % s.keys.size()]);
    if (!p) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PeerGetByAPIKey);

// The same lookup from several threads at once, as concurrent requests do.
BENCHMARK(BM_PeerGetByAPIKey)->Threads(4)->UseRealTime();

}  // namespace

namespace {

// What every answer from the view costs first: the data version, seen on the
// hub's change watch (sqliteutil::Changes) through the log index header
// (header), and read from the store in a read transaction, as it is when the
// header moved (store).
void BM_ChangesVersion(benchmark::State& state, std::optional<int64_t> (sqliteutil::Changes::*read)()) {
  static auto changes = sqliteutil::Changes::Open(store().api->database());
  if (!changes) state.SkipWithError("no change watch");
  for (auto _ : state) {
    auto v = ((**changes).*read)();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK_CAPTURE(BM_ChangesVersion, header, &sqliteutil::Changes::Version);
BENCHMARK_CAPTURE(BM_ChangesVersion, header, &sqliteutil::Changes::Version)->Threads(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_ChangesVersion, store, &sqliteutil::Changes::VersionFromStore);
BENCHMARK_CAPTURE(BM_ChangesVersion, store, &sqliteutil::Changes::VersionFromStore)->Threads(4)->UseRealTime();

// A full network's state and a peer lookup as the peer routes get them:
// from the view once it holds them.
void BM_NetworkStateFromView(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto st = s.api->GetNetworkState(s.networkID);
    if (!st) state.SkipWithError("state failed");
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_NetworkStateFromView);
BENCHMARK(BM_NetworkStateFromView)->Threads(4)->UseRealTime();

void BM_PeerGetByAPIKeyFromView(benchmark::State& state) {
  Store& s = store();
  size_t i = 0;
  for (auto _ : state) {
    auto p = s.api->GetPeerByAPIKey(s.keys[i++ % s.keys.size()]);
    if (!p) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PeerGetByAPIKeyFromView);

}  // namespace

namespace {

// The other exact way to see a commit: SQLITE_FCNTL_DATA_VERSION, which
// needs a read transaction of its own (BEGIN, a read, the call, COMMIT).
void BM_FcntlDataVersion(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(store().dir.path("db.sqlite3").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    state.SkipWithError("open failed");
  }
  sqlite3_stmt *begin = nullptr, *read = nullptr, *commit = nullptr;
  sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "SELECT 1 FROM config LIMIT 1", -1, &read, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  for (auto _ : state) {
    unsigned v = 0;
    sqlite3_step(begin);
    sqlite3_reset(begin);
    sqlite3_step(read);
    sqlite3_reset(read);
    sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &v);
    sqlite3_step(commit);
    sqlite3_reset(commit);
    benchmark::DoNotOptimize(v);
  }
  sqlite3_finalize(begin);
  sqlite3_finalize(read);
  sqlite3_finalize(commit);
  sqlite3_close(db);
}
BENCHMARK(BM_FcntlDataVersion);

}  // namespace
