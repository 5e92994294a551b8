// Offering keystrokes to a full queue while the connection is down: each offer drops as
// many old bytes as it adds, and should cost in proportion to the bytes offered, not to
// the bytes already buffered (compare the capacities). memcpy of the same bytes is the
// floor.

#include <vesk/core/KeystrokeQueue.hpp>

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

void BM_OfferAtCapacity(benchmark::State& state) {
  const vesk::Bytes keys(static_cast<std::size_t>(state.range(0)), 'k');
  vesk::KeystrokeQueue queue(state.range(1));
  while (queue.pendingCount() < queue.capacity()) queue.offer(keys);
  for (auto _ : state) {
    benchmark::DoNotOptimize(queue.offer(keys));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_MemcpyFloor(benchmark::State& state) {
  const vesk::Bytes keys(static_cast<std::size_t>(state.range(0)), 'k');
  vesk::Bytes target(keys.size());
  for (auto _ : state) {
    std::memcpy(target.data(), keys.data(), keys.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

// {bytes per offer, queue capacity}
BENCHMARK(BM_OfferAtCapacity)->Args({8, 1024})->Args({8, 1048576})->Args({4096, 1048576});
BENCHMARK(BM_MemcpyFloor)->Arg(8)->Arg(4096);

BENCHMARK_MAIN();
