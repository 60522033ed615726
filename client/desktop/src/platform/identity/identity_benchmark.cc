// The first start's cost: making the identity (key, certificate, both files
// written and synced) and loading it again as every connect does.
#include <benchmark/benchmark.h>

#include "client/desktop/src/platform/identity/identity.h"
#include "client/testing/murmur_fixture.h"

namespace desktop::platform::identity {
namespace {

void BM_MakeIdentity(benchmark::State& state) {
  kivo::testing::TempDir dir("kivo-identity-bench");
  Store store(dir.path());
  for (auto _ : state) {
    auto made = store.Make();
    if (!made.ok()) state.SkipWithError(made.error().c_str());
  }
}
BENCHMARK(BM_MakeIdentity)->Unit(benchmark::kMillisecond);

void BM_LoadIdentity(benchmark::State& state) {
  kivo::testing::TempDir dir("kivo-identity-bench");
  Store store(dir.path());
  (void)store.Make();
  for (auto _ : state) benchmark::DoNotOptimize(store.Load());
}
BENCHMARK(BM_LoadIdentity)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace desktop::platform::identity
