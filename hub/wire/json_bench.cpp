// The cost of writing the network state that every peer polls.
#include "hub/wire/state_writer.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace hub::wire {
namespace {

// A network with a peer registered in every slot but the network's own.
NetworkState fullState() {
  NetworkState s;
  for (int i = 1; i < 256; ++i) {
    Peer p;
    p.PeerIP = uint8_t(i);
    p.Version = 116300412931276801 + i;
    p.Name = fmt::format("peer-{:03}.office", i);
    p.PublicIP = std::string{char(198), char(51), char(100), char(i)};
    p.Port = uint16_t(40000 + i);
    p.Relay = i % 16 == 0;
    p.PubKey = std::string(32, char(i));
    p.PubSignKey = std::string(32, char(255 - i));
    s.Peers[i] = std::move(p);
  }
  return s;
}

void writeState(benchmark::State& bs, const NetworkState& s) {
  std::string out;
  for (auto _ : bs) {
    out.clear();
    AppendJSON(out, s);
    benchmark::DoNotOptimize(out.data());
  }
  bs.SetBytesProcessed(int64_t(bs.iterations()) * int64_t(out.size()));
  bs.counters["bytes"] = double(out.size());
}

void BM_WriteEmptyState(benchmark::State& bs) { writeState(bs, NetworkState{}); }
void BM_WriteFullState(benchmark::State& bs) { writeState(bs, fullState()); }

BENCHMARK(BM_WriteEmptyState);
BENCHMARK(BM_WriteFullState);

}  // namespace
}  // namespace hub::wire
