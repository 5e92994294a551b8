// Agent detector throughput on terminal-like output (English, paths, options, colour escapes,
// a little UTF-8; no agent signature, so every chunk is searched), at three chunk sizes,
// beside memchr over the same chunks for a byte that never occurs: one plain pass, the floor.
#include <vesk/core/AgentSignature.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace {

const std::string& output() {
  static const std::string text = [] {
    // Common words of build logs and agent answers; a few (Code, Codex, CLI, provider,
    // consider, ../lib/) share anchor bytes with the signatures and cost a closer look.
    static constexpr std::string_view words[] = {
        "the",       "build",
        "Compiling", "src/main.cpp",
        "--release", "provider",
        "consider",  "idea",
        "Code",      "coverage",
        "CLI",       "cli",
        "ok",        "Checking",
        "warning:",  "-Wall",
        "index.ts",  "../lib/a.js",
        "README.md", "docs/api/",
        "12.4 kB",   "\xe2\x9c\x93",
        "Done.",     "$ git status",
        "modified:", "node_modules",
        "it's",      "Claude",
        "Codex",     "aider",
        "and",       "to",
        "of",        "a",
        "in",        "is",
        "that",      "for",
        "with",      "this",
        "file",      "test",
        "function",  "return",
        "const",     "error",
        "value",     "tests",
        "passed",    "changes",
        "I'll",      "update",
        "the",       "now",
        "let",       "me",
        "check",     "run",
        "fix",       "line",
    };
    std::mt19937 random(7);
    std::string s;
    while (s.size() < (1U << 20)) {
      const auto pick = random() % 40;
      if (pick == 0) {
        s += "\r\n";
      } else if (pick == 1) {
        s += "\x1b[32m";
      } else if (pick == 2) {
        s += "\x1b[0m";
      } else {
        s += words[random() % std::size(words)];
        s += ' ';
      }
    }
    return s;
  }();
  return text;
}

template <class Scan>
void run(benchmark::State& state, Scan&& scan) {
  const auto& text = output();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(text.data()),
                                          text.size());
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + chunk > all.size()) at = 0;
    scan(all.subspan(at, chunk));
    at += chunk;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_DetectorFeed(benchmark::State& state) {
  vesk::AgentDetector detector;
  run(state, [&](std::span<const std::uint8_t> chunk) {
    auto kind = detector.feed(chunk);
    benchmark::DoNotOptimize(kind);
  });
}

void BM_MemchrFloor(benchmark::State& state) {
  run(state, [](std::span<const std::uint8_t> chunk) {
    const void* hit = std::memchr(chunk.data(), 0, chunk.size());
    benchmark::DoNotOptimize(hit);
  });
}

}  // namespace

BENCHMARK(BM_DetectorFeed)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_MemchrFloor)->Arg(64)->Arg(4096)->Arg(65536);

BENCHMARK_MAIN();
