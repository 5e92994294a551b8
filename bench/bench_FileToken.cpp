// FileToken::parse of open markers with paths of 16 B to 4 KiB, and of payloads of other
// kinds (the common case: every OSC payload of a terminal passes through it). Floor:
// memcpy of the same payload bytes.
#include <vesk/protocol/FileToken.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string pathOf(std::size_t length) {
  std::string path = "/srv/";
  while (path.size() < length) path += "d\u00e9p\u00f4t/";
  path.resize(length);
  while ((static_cast<unsigned char>(path.back()) & 0xC0) == 0x80 ||
         static_cast<unsigned char>(path.back()) >= 0xC0) {
    path.pop_back();  // never end inside a UTF-8 sequence
  }
  return path;
}

void BM_ParseOpen(benchmark::State& state) {
  const auto payload = vesk::FileToken::openPayload(
      pathOf(static_cast<std::size_t>(state.range(0))), vesk::FileToken::Kind::dir);
  for (auto _ : state) {
    auto marker = vesk::FileToken::parse(payload);
    benchmark::DoNotOptimize(marker);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}

void BM_ParseOther(benchmark::State& state) {
  const std::string payload = "7;file://build-host/home/deploy/vesk/build";
  for (auto _ : state) {
    auto marker = vesk::FileToken::parse(payload);
    benchmark::DoNotOptimize(marker);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FloorMemcpy(benchmark::State& state) {
  const auto payload = vesk::FileToken::openPayload(
      pathOf(static_cast<std::size_t>(state.range(0))), vesk::FileToken::Kind::dir);
  std::vector<char> out(payload.size());
  for (auto _ : state) {
    std::memcpy(out.data(), payload.data(), payload.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}

BENCHMARK(BM_ParseOpen)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_FloorMemcpy)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_ParseOther);

}  // namespace

BENCHMARK_MAIN();
