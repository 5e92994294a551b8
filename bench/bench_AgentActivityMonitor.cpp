// AgentActivityMonitor::feed over 1 MiB of agent session output (coloured text, cursor
// moves, a marker every few KiB) in 64 B, 4 KiB and 64 KiB chunks, beside two floors over
// the same chunks: memchr visiting every ESC (the search the monitor cannot avoid) and one
// memchr for an absent byte (touching each byte once).
#include <vesk/core/AgentActivityMonitor.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

// Built on the first call and kept until the program ends, so the four benchmarks read the same
// bytes and views into them stay valid.
const vesk::Bytes& sessionOutput() {
  static const vesk::Bytes bytes = [] {
    const std::string prefix(vesk::AgentActivityMonitor::markerPrefix);
    // A \x escape takes in every hex digit after it, so a new piece needs a character such as [
    // right after \x1b, as here.
    const std::vector<std::string> pieces = {
        "\x1b[38;5;244m  Reading src/session/Manager.cpp (214 lines)\x1b[0m\r\n",
        "\x1b[1m⏺\x1b[22m I'll update the reconnect logic so keystrokes queue while down.\r\n",
        "  \x1b[32m+\x1b[0m    queue.push(std::move(keys));\r\n",
        "  \x1b[31m-\x1b[0m    transport->send(keys);\r\n",
        "\x1b[2K\x1b[1G\x1b[36m✻ Thinking…\x1b[0m (esc to interrupt)",
        "make[2]: Entering directory '/home/deploy/vesk/build'\r\n",
        "[ 42%] Building CXX object CMakeFiles/vesk_core.dir/VESKCore/src/SessionManager.cpp.o\r\n",
        "plain log line without any escape sequence in it at all, as tail -f prints them\r\n",
    };
    // Both endings are present: BEL, and ESC with a backslash, which adds one more ESC for the
    // search to visit.
    const std::vector<std::string> markers = {prefix + "Agent=active\a", prefix + "Agent=input\a",
                                              prefix + "Agent=done\x1b\\", prefix + "Cmd=start\a",
                                              prefix + "Cmd=end;0\a"};
    // The fixed seed and plain % give the same text on each run; a standard distribution could
    // pick differently from one library to another.
    std::mt19937 random(11);
    std::string out;
    std::size_t nextMarker = 3000;
    while (out.size() < (1u << 20)) {
      out += pieces[random() % pieces.size()];
      // Markers go between whole pieces, never inside one. The gap of 2000 to 5999 is added to the
      // old threshold, not to the current size, so overshoot doesn't pile up: 3000 with a draw of
      // 500 gives 5500.
      if (out.size() >= nextMarker) {
        out += markers[random() % markers.size()];
        nextMarker += 2000 + random() % 4000;
      }
    }
    return vesk::Bytes(out.begin(), out.end());
  }();
  return bytes;
}

// Hands out views without copying; the last may be shorter. Cuts ignore the content, so a marker
// or escape sequence can be split between two calls. A chunk of 0 would never advance.
template <class Visit>
void inChunks(std::size_t chunk, Visit&& visit) {
  const std::span<const std::uint8_t> all(sessionOutput());
  for (std::size_t at = 0; at < all.size(); at += chunk) {
    visit(all.subspan(at, std::min(chunk, all.size() - at)));
  }
}

void BM_MonitorFeed(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  vesk::AgentActivityMonitor monitor(1.0);
  // The clock and the monitor outlive each pass, so time keeps rising by 1 ms a chunk. At 64 B a
  // pass has at least 16384 chunks, about 16.4 s of the monitor's time.
  double t = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    inChunks(chunk, [&](std::span<const std::uint8_t> bytes) {
      events += monitor.feed(bytes, t += 0.001).size();
    });
  }
  benchmark::DoNotOptimize(events);
  // The real size is used because the text runs a little past 1 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sessionOutput().size()));
}

// A caller that keeps one list of events: no allocation when a chunk brings events.
void BM_MonitorFeedKeptList(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  vesk::AgentActivityMonitor monitor(1.0);
  // Declared outside the loop so that one vector, with the capacity it has gained, serves every
  // chunk.
  std::vector<vesk::AgentActivityMonitor::Event> list;
  double t = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    inChunks(chunk, [&](std::span<const std::uint8_t> bytes) {
      monitor.feed(bytes, t += 0.001, list);
      events += list.size();
    });
  }
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sessionOutput().size()));
}

void BM_FloorMemchrEveryESC(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::size_t hits = 0;
  for (auto _ : state) {
    inChunks(chunk, [&](std::span<const std::uint8_t> bytes) {
      const std::uint8_t* p = bytes.data();
      const std::uint8_t* const end = p + bytes.size();
      while (p < end) {
        const void* hit = std::memchr(p, 0x1B, static_cast<std::size_t>(end - p));
        if (hit == nullptr) break;
        ++hits;
        // Resumes one past the hit. An ESC in the last byte makes p equal end, which stops the
        // loop without another search.
        p = static_cast<const std::uint8_t*>(hit) + 1;
      }
    });
  }
  benchmark::DoNotOptimize(hits);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sessionOutput().size()));
}

void BM_FloorMemchrOnce(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::size_t hits = 0;
  for (auto _ : state) {
    inChunks(chunk, [&](std::span<const std::uint8_t> bytes) {
      // 0xFF doesn't occur in UTF-8 text, so the search runs to the end of the chunk. A piece
      // holding that byte would stop it early and make this floor too low.
      hits += std::memchr(bytes.data(), 0xFF, bytes.size()) != nullptr;
    });
  }
  benchmark::DoNotOptimize(hits);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sessionOutput().size()));
}

}  // namespace

// The four benchmarks take the same chunk sizes, so rows with equal arguments can be compared
// directly.
BENCHMARK(BM_MonitorFeed)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_MonitorFeedKeptList)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_FloorMemchrEveryESC)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_FloorMemchrOnce)->Arg(64)->Arg(4096)->Arg(65536);

BENCHMARK_MAIN();
