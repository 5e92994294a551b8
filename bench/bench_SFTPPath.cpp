// Name collisions in a large remote directory: building the name set from a listing and
// resolving a name whose first free number is far along, with ASCII and non-ASCII names.
// Floor: the same inserts and look-ups in a plain std::unordered_set<std::string>, which
// is what canonical equivalence (NFC keys) costs on top of.
#include <vesk/core/SFTPPath.hpp>

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace {

constexpr int kTaken = 4000;  // numbered variants already present

// "<stem> (1).txt" ... "<stem> (kTaken).txt" plus as many unrelated names.
std::vector<std::string> listing(const std::string& stem) {
  std::vector<std::string> names = {stem + ".txt"};
  for (int n = 1; n <= kTaken; ++n) {
    names.push_back(stem + " (" + std::to_string(n) + ").txt");
    names.push_back("other-" + stem + "-" + std::to_string(n) + ".log");
  }
  return names;
}

const std::string& stemFor(benchmark::State& state) {
  static const std::string ascii = "report", accented = "r\u00e9sum\u00e9 na\u00efve";
  return state.range(0) == 0 ? ascii : accented;
}

void BM_NameSetBuild(benchmark::State& state) {
  const auto names = listing(stemFor(state));
  for (auto _ : state) {
    vesk::SFTPPath::NameSet set(names);
    benchmark::DoNotOptimize(set.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}

void BM_FloorUnorderedSetBuild(benchmark::State& state) {
  const auto names = listing(stemFor(state));
  for (auto _ : state) {
    std::unordered_set<std::string> set(names.begin(), names.end());
    benchmark::DoNotOptimize(set.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}

void BM_ResolveRename(benchmark::State& state) {
  const auto& stem = stemFor(state);
  const vesk::SFTPPath::NameSet set(listing(stem));
  const auto destination = "/srv/" + stem + ".txt";
  for (auto _ : state) {
    auto path = vesk::SFTPPath::resolve(destination, set, vesk::SFTPPath::Collision::rename);
    benchmark::DoNotOptimize(path);
  }
  state.SetItemsProcessed(state.iterations() * (kTaken + 1));  // candidates tried
}

void BM_FloorUnorderedSetProbe(benchmark::State& state) {
  const auto& stem = stemFor(state);
  const auto names = listing(stem);
  const std::unordered_set<std::string> set(names.begin(), names.end());
  for (auto _ : state) {
    std::string candidate;
    for (int n = 1;; ++n) {
      candidate = stem + " (" + std::to_string(n) + ").txt";
      if (!set.contains(candidate)) break;
    }
    benchmark::DoNotOptimize(candidate);
  }
  state.SetItemsProcessed(state.iterations() * (kTaken + 1));
}

// Argument: 0 ASCII names, 1 names with non-ASCII letters.
BENCHMARK(BM_NameSetBuild)->Arg(0)->Arg(1);
BENCHMARK(BM_FloorUnorderedSetBuild)->Arg(0)->Arg(1);
BENCHMARK(BM_ResolveRename)->Arg(0)->Arg(1);
BENCHMARK(BM_FloorUnorderedSetProbe)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
