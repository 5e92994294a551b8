// Appending terminal output to a 10 MB ring, beside memcpy of the same bytes into a buffer
// of the same size (the floor: the ring cannot copy less). Goal: within 2x of the floor.

#include <vesk/core/ScrollbackRing.hpp>

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

constexpr std::int64_t ringCapacity = 10'000'000;

vesk::Bytes chunkOf(std::size_t size) {
  vesk::Bytes chunk(size);
  for (std::size_t i = 0; i < size; ++i) chunk[i] = static_cast<std::uint8_t>('a' + i % 26);
  return chunk;
}

void BM_RingAppend(benchmark::State& state) {
  const auto chunk = chunkOf(static_cast<std::size_t>(state.range(0)));
  vesk::ScrollbackRing ring(ringCapacity);
  // Start full, so every append also drops old bytes.
  for (std::int64_t filled = 0; filled < ringCapacity; filled += state.range(0)) ring.append(chunk);
  for (auto _ : state) {
    ring.append(chunk);
    benchmark::DoNotOptimize(ring.head());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_MemcpyFloor(benchmark::State& state) {
  const auto chunk = chunkOf(static_cast<std::size_t>(state.range(0)));
  vesk::Bytes target(static_cast<std::size_t>(ringCapacity));
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + chunk.size() > target.size()) at = 0;
    std::memcpy(target.data() + at, chunk.data(), chunk.size());
    at += chunk.size();
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_RingAppend)->Arg(64)->Arg(16384);
BENCHMARK(BM_MemcpyFloor)->Arg(64)->Arg(16384);

BENCHMARK_MAIN();
