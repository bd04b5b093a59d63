// Throughput of the CZip decoder against zlib doing the same work (raw
// inflate, then zlib's crc32 over the output), on a 1 MiB firmware-like
// payload, and of the CRC-32 alone. Bytes/s count decoded (output) bytes.
//
//   bench_czip --benchmark_filter=. --benchmark_repetitions=5
//
// The "Ratio" benchmark times both decoders in turns inside one loop, so the
// machine's load affects them alike; its counter "ours_vs_zlib" is zlib's
// time divided by ours (above 1: ours is faster).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "package/crc32.h"
#include "package/czip.h"
#include "tools/firmware_like.h"

namespace talvox {
namespace {

constexpr size_t kPayloadSize = 1 << 20;

struct Payload {
  std::vector<uint8_t> data;
  std::vector<uint8_t> stream;     // raw DEFLATE
  std::vector<uint8_t> container;  // CZip: header, stream, check value
};

Payload MakePayload(int level) {
  Payload p;
  p.data = FirmwareLikeBytes(kPayloadSize, 2023);
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  p.stream.resize(deflateBound(&z, uLong(p.data.size())));
  z.next_in = p.data.data();
  z.avail_in = uInt(p.data.size());
  z.next_out = p.stream.data();
  z.avail_out = uInt(p.stream.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  p.stream.resize(z.total_out);
  deflateEnd(&z);

  p.container = {'C', 'Z', 'i', 'p', '1', '.', '0', '0'};
  uint32_t size = uint32_t(p.data.size());
  for (int i = 0; i < 4; i++) p.container.push_back(uint8_t(size >> (8 * i)));
  p.container.insert(p.container.end(), p.stream.begin(), p.stream.end());
  uint32_t check = Crc32Update(p.data.data(), p.data.size(), 0xFFFFFFFF);
  for (int i = 0; i < 4; i++) p.container.push_back(uint8_t(check >> (8 * i)));
  return p;
}

const Payload& PayloadFor(int level) {
  static const Payload level6 = MakePayload(6);
  static const Payload level9 = MakePayload(9);
  return level == 6 ? level6 : level9;
}

int32_t RunOurs(const Payload& p, std::vector<uint8_t>& out) {
  uint8_t* destination = out.data();
  return UnpackCZip(p.container.data(), int32_t(p.container.size()), &destination,
                    uint32_t(out.size()));
}

// zlib's equivalent: a fresh inflate state per call (ours allocates one too),
// raw inflate into the buffer, then the CRC over the output.
uint32_t RunZlib(const Payload& p, std::vector<uint8_t>& out) {
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<uint8_t*>(p.stream.data());
  z.avail_in = uInt(p.stream.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  if (inflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  inflateEnd(&z);
  return uint32_t(crc32(0, out.data(), uInt(out.size())));
}

void BM_UnpackCZip(benchmark::State& state) {
  const Payload& p = PayloadFor(int(state.range(0)));
  std::vector<uint8_t> out(p.data.size());
  for (auto _ : state) {
    int32_t result = RunOurs(p, out);
    if (result != int32_t(p.data.size())) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.data.size()));
  state.counters["packed_bytes"] = double(p.container.size());
}
BENCHMARK(BM_UnpackCZip)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

void BM_UnpackCZipAllocating(benchmark::State& state) {
  const Payload& p = PayloadFor(int(state.range(0)));
  for (auto _ : state) {
    uint8_t* out = nullptr;
    int32_t result = UnpackCZip(p.container.data(), int32_t(p.container.size()), &out, 0);
    if (result != int32_t(p.data.size())) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
    delete[] out;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.data.size()));
}
BENCHMARK(BM_UnpackCZipAllocating)->Arg(9)->Unit(benchmark::kMillisecond);

void BM_ZlibInflateCrc(benchmark::State& state) {
  const Payload& p = PayloadFor(int(state.range(0)));
  std::vector<uint8_t> out(p.data.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(RunZlib(p, out));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.data.size()));
}
BENCHMARK(BM_ZlibInflateCrc)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

// Both decoders in turns; reports the ratio of their total times.
void BM_Ratio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Payload& p = PayloadFor(int(state.range(0)));
  std::vector<uint8_t> out(p.data.size());
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (RunOurs(p, out) != int32_t(p.data.size())) state.SkipWithError("decode failed");
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(RunZlib(p, out));
    auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  double n = double(state.iterations());
  state.counters["ours_MBps"] = double(p.data.size()) * n / ours / 1e6;
  state.counters["zlib_MBps"] = double(p.data.size()) * n / theirs / 1e6;
  state.counters["ours_vs_zlib"] = theirs / ours;
}
BENCHMARK(BM_Ratio)->Arg(6)->Arg(9)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Crc32Update(benchmark::State& state) {
  std::vector<uint8_t> data = FirmwareLikeBytes(size_t(state.range(0)), 7);
  uint32_t crc = 0xFFFFFFFF;
  for (auto _ : state) {
    crc = Crc32Update(data.data(), data.size(), crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32Update)->Arg(4096)->Arg(kPayloadSize);

void BM_ZlibCrc32(benchmark::State& state) {
  std::vector<uint8_t> data = FirmwareLikeBytes(size_t(state.range(0)), 7);
  uLong crc = 0;
  for (auto _ : state) {
    crc = crc32(crc, data.data(), uInt(data.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ZlibCrc32)->Arg(4096)->Arg(kPayloadSize);

}  // namespace
}  // namespace talvox

BENCHMARK_MAIN();
