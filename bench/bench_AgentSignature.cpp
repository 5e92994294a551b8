// Agent detector throughput at three chunk sizes, beside memchr over the same chunks for a
// byte that never occurs: one plain pass, the floor. Two texts that never bring all five
// agents to light, so every chunk is searched: terminal-like output dense in near misses
// (English, paths, options, colour escapes, a little UTF-8; its random word pairs now and
// then make "Codex CLI" or a bare "Claude Code"), and a compiler build log with test runs,
// which has no signature and no near miss.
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

// What a build of this project prints: progress lines, compiler command lines, diagnostics
// with their source excerpts, test runs. None of its words is part of a signature.
const std::string& buildLog() {
  static const std::string text = [] {
    static constexpr std::string_view units[] = {
        "ActivityMonitor",
        "ScrollbackRing",
        "CommandSafety",
        "FileTokenRegistry",
        "CWDTracker",
        "HostTier",
        "MuxProtocol",
        "PointInTime",
        "UUID",
        "Base64",
        "SocketClient",
        "TransferQueue",
    };
    static constexpr std::string_view dirs[] = {
        "VESKCore/src", "VESKProtocol/src", "tests/core", "tests/protocol", "bench", "fuzz"};
    static constexpr std::string_view warnings[] = {
        "unused variable 'status' [-Wunused-variable]",
        "conversion from 'std::size_t' {aka 'long unsigned int'} to 'int' may change value "
        "[-Wconversion]",
        "declaration of 'text' shadows a previous local [-Wshadow]",
        "comparison of integer expressions of different signedness: 'int' and 'std::size_t' "
        "[-Wsign-compare]",
    };
    std::mt19937 random(11);
    const auto pick = [&](const auto& list) {
      return std::string(list[random() % std::size(list)]);
    };
    const auto number = [&](unsigned below) { return std::to_string(random() % below); };
    std::string s;
    while (s.size() < (1U << 20)) {
      const std::string unit = pick(units), dir = pick(dirs);
      const std::string percent =
          "[" + std::string(random() % 2 == 0 ? " " : "") + number(100) + "%] ";
      switch (random() % 8) {
        case 0:
        case 1:
          s += percent + "Building CXX object CMakeFiles/vesk_core.dir/" + dir + "/" + unit +
               ".cpp.o\n";
          break;
        case 2:
          s += "/usr/bin/c++ -DASIO_NO_DEPRECATED -DASIO_STANDALONE -I/work/main/VESKCore/include "
               "-I/work/main/VESKProtocol/include -O2 -DNDEBUG -Wall -Wextra -Wpedantic "
               "-Wconversion -Wshadow -Werror -std=c++23 -MD -MT CMakeFiles/vesk_core.dir/" +
               dir + "/" + unit + ".cpp.o -c /work/main/" + dir + "/" + unit + ".cpp\n";
          break;
        case 3: {
          const std::string line = number(900);
          s += "/work/main/" + dir + "/" + unit + ".cpp:" + line + ":" + number(80) +
               ": \x1b[01;35mwarning: \x1b[0m" + pick(warnings) + "\n  " + line +
               " |   const auto status = decode(input, options);\n      |              "
               "\x1b[01;35m^~~~~~\x1b[0m\n";
          break;
        }
        case 4:
        case 5: {
          const std::string test = unit + ".Round" + number(40);
          s += "[ RUN      ] " + test + "\n\x1b[0;32m[       OK ] \x1b[m" + test + " (" +
               number(300) + " ms)\n";
          break;
        }
        case 6:
          s += percent + "Linking CXX executable tests/test_" + unit + "\n";
          break;
        default:
          s += "-- Found ICU: /usr/include (found version \"72.1\") found components: uc i18n\n";
          break;
      }
    }
    return s;
  }();
  return text;
}

template <class Scan>
void run(benchmark::State& state, const std::string& text, Scan&& scan) {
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

void detect(benchmark::State& state, const std::string& text) {
  vesk::AgentDetector detector;
  run(state, text, [&](std::span<const std::uint8_t> chunk) {
    auto kind = detector.feed(chunk);
    benchmark::DoNotOptimize(kind);
  });
}

void memchrFloor(benchmark::State& state, const std::string& text) {
  run(state, text, [](std::span<const std::uint8_t> chunk) {
    const void* hit = std::memchr(chunk.data(), 0, chunk.size());
    benchmark::DoNotOptimize(hit);
  });
}

void BM_DetectorFeed(benchmark::State& state) { detect(state, output()); }
void BM_MemchrFloor(benchmark::State& state) { memchrFloor(state, output()); }
void BM_DetectorFeedBuildLog(benchmark::State& state) { detect(state, buildLog()); }
void BM_MemchrFloorBuildLog(benchmark::State& state) { memchrFloor(state, buildLog()); }

}  // namespace

BENCHMARK(BM_DetectorFeed)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_MemchrFloor)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_DetectorFeedBuildLog)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_MemchrFloorBuildLog)->Arg(64)->Arg(4096)->Arg(65536);

BENCHMARK_MAIN();
