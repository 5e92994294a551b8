// Mux decoding throughput, frames of 16 bytes and of 64 KiB arriving in 4 KiB chunks, beside
// memcpy of the same bytes in the same chunks as the floor; and frames of random sizes.
#include <vesk/core/MuxProtocol.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

namespace {

constexpr std::size_t kChunk = 4096;
constexpr std::size_t kStream = std::size_t{8} << 20;

vesk::Bytes makeStream(std::size_t payloadSize) {
  const vesk::Bytes payload(payloadSize, 0x61);
  const vesk::Bytes frame = vesk::MuxFrame::encode(vesk::MuxFrame::Kind::output, payload).value();
  vesk::Bytes stream;
  stream.reserve(kStream + frame.size());
  while (stream.size() < kStream) stream.insert(stream.end(), frame.begin(), frame.end());
  return stream;
}

// Frames of random sizes from 0 to twice the argument: the sizes do not repeat.
vesk::Bytes makeMixedStream(std::size_t meanPayload) {
  std::mt19937 random(5);
  vesk::Bytes stream;
  stream.reserve(kStream + 2 * meanPayload + vesk::MuxFrame::headerSize);
  while (stream.size() < kStream) {
    const vesk::Bytes payload(random() % (2 * meanPayload + 1), 0x61);
    const auto frame = vesk::MuxFrame::encode(vesk::MuxFrame::Kind::output, payload).value();
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return stream;
}

void BM_MemcpyFloor(benchmark::State& state) {
  const auto stream = makeStream(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> sink(kChunk);
  for (auto _ : state) {
    for (std::size_t start = 0; start < stream.size(); start += kChunk) {
      std::memcpy(sink.data(), stream.data() + start, std::min(kChunk, stream.size() - start));
      benchmark::DoNotOptimize(sink.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

// A caller that keeps one list of frames: payload buffers are reused from chunk to chunk.
void BM_FeedIntoKeptList(benchmark::State& state) {
  const auto stream = makeStream(static_cast<std::size_t>(state.range(0)));
  std::vector<vesk::MuxFrameDecoder::Frame> frames;
  std::size_t count = 0;
  for (auto _ : state) {
    vesk::MuxFrameDecoder decoder;
    for (std::size_t start = 0; start < stream.size(); start += kChunk) {
      decoder.feed({stream.data() + start, std::min(kChunk, stream.size() - start)}, frames);
      count += frames.size();
      benchmark::DoNotOptimize(frames.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["frames"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}

// A fresh list per chunk, as the plain feed returns it: one allocation per frame.
void BM_FeedFreshList(benchmark::State& state) {
  const auto stream = makeStream(static_cast<std::size_t>(state.range(0)));
  std::size_t count = 0;
  for (auto _ : state) {
    vesk::MuxFrameDecoder decoder;
    for (std::size_t start = 0; start < stream.size(); start += kChunk) {
      const auto frames =
          decoder.feed({stream.data() + start, std::min(kChunk, stream.size() - start)});
      count += frames.size();
      benchmark::DoNotOptimize(frames.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["frames"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}

// Payloads seen in place, as a consumer that parses them at once would take them.
void visitAll(benchmark::State& state, const vesk::Bytes& stream) {
  std::size_t count = 0, bytes = 0;
  for (auto _ : state) {
    vesk::MuxFrameDecoder decoder;
    for (std::size_t start = 0; start < stream.size(); start += kChunk) {
      decoder.feed({stream.data() + start, std::min(kChunk, stream.size() - start)},
                   [&](vesk::MuxFrame::Kind, std::span<const std::uint8_t> payload) {
                     ++count;
                     bytes += payload.size();
                   });
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["frames"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}

void BM_FeedVisitor(benchmark::State& state) {
  visitAll(state, makeStream(static_cast<std::size_t>(state.range(0))));
}

void BM_FeedVisitorMixedSizes(benchmark::State& state) {
  visitAll(state, makeMixedStream(static_cast<std::size_t>(state.range(0))));
}

BENCHMARK(BM_MemcpyFloor)->Arg(16)->Arg(65536);
BENCHMARK(BM_FeedIntoKeptList)->Arg(16)->Arg(65536);
BENCHMARK(BM_FeedFreshList)->Arg(16)->Arg(65536);
BENCHMARK(BM_FeedVisitor)->Arg(16)->Arg(65536);
BENCHMARK(BM_FeedVisitorMixedSizes)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
