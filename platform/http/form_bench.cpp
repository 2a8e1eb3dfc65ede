// The cost of reading a hostile URL-encoded form: 10,000 fields whose
// 1,000-byte names share all but their last bytes, 10 MB in all.
#include "platform/http/form.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace httpd {
namespace {

std::string longNamesBody(int fields, size_t name_size) {
  std::string body;
  for (int i = 0; i < fields; ++i) {
    if (i > 0) body += '&';
    auto suffix = fmt::format("{:05}", i);
    body.append(name_size - suffix.size(), 'n');
    body += suffix;
    body += "=v";
  }
  return body;
}

void BM_ParseFormLongNames(benchmark::State& bs) {
  const std::string body = longNamesBody(10000, 1000);
  for (auto _ : bs) {
    Request r;
    r.method = "POST";
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    r.body = body;
    benchmark::DoNotOptimize(ParseForm(r));
  }
  bs.SetBytesProcessed(int64_t(bs.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_ParseFormLongNames)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace httpd
