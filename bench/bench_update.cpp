// Whole updates of an in-process virtual card running the high-speed timing
// model on the real clock: how close the wall time comes to the time the
// device itself needs, how much CPU the host spends, the peak memory, and how
// the time grows with the number of sectors.
//
//   bench_update                      (one iteration each; about a minute)
//
// Counters per run:
//   wall_s     wall time of RunUpdateJob
//   device_s   the timing model's device-bound time (USB reports, erase, program)
//   wall_vs_device   wall_s / device_s (goal <= 1.01)
//   cpu_share_pct       process CPU time / device_s over the real-clock run: the
//                       tool's work plus the in-process card's, plus waking up
//                       after each of the card's sleeps
//   work_cpu_share_pct  the same update again on a virtual clock, where the
//                       card's time passes without sleeping: the CPU the
//                       update's own work needs / device_s (goal < 0.5 %)
//   peak_rss_mib     the process's peak resident set after the run
//   sectors, ms_per_sector
//
// The card starts in flashloader mode, so the figures cover programming and
// verification, not the boot-ROM stage's fixed re-enumeration wait.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_packages.h"
#include "card/virtual_layer.h"
#include "engine/flash_image.h"
#include "engine/update_thread.h"
#include "package/pack/pack.h"
#include "package/package.h"
#include "tools/firmware_like.h"

namespace talvox {
namespace {

// Highly compressible: long runs with a little structure, as padded tables are.
std::vector<uint8_t> CompressiblePayload(size_t size) {
  std::vector<uint8_t> bytes(size, 0);
  for (size_t i = 0; i < size; i += 512) bytes[i] = static_cast<uint8_t>(i >> 9);
  return bytes;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;  // kilobytes on Linux
}

struct Run {
  int32_t result = -1;
  double wall = 0;
  double cpu = 0;
  double device = 0;
  uint32_t capacity = 0;
};

// One update of a fresh card in flashloader mode with the high-speed model.
Run UpdateOnce(const FirmwarePackage& package, Clock& clock) {
  VirtualCardLayer layer(clock);
  VirtualCardConfig config;
  config.startMode = CardStartMode::Flashloader;
  config.timing = CardTimingModel::HighSpeed;
  VirtualCard& card = layer.AddCard(config);
  NullJobReporter reporter;
  CUSBUpdateThread worker(layer, reporter, clock);
  worker.SetPackage(&package);

  Run run;
  const double cpuBefore = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  run.result = worker.RunUpdateJob();
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.cpu = CpuSeconds() - cpuBefore;
  run.device = card.modeledDeviceUs() / 1e6;
  run.capacity = card.flashCapacity();
  return run;
}

void RunUpdate(benchmark::State& state, const std::vector<uint8_t>& payload) {
  std::unique_ptr<FirmwarePackage> package = MakePackage(payload);
  if (!package) {
    state.SkipWithError("payload does not fit a package");
    return;
  }
  for (auto _ : state) {
    const Run real = UpdateOnce(*package, SystemClock());
    VirtualClock virtualClock;
    const Run work = UpdateOnce(*package, virtualClock);
    if (real.result != 0 || work.result != 0) {
      state.SkipWithError("update failed");
      return;
    }
    const double wall = real.wall;
    const double cpu = real.cpu;
    const double device = real.device;
    const uint32_t sectors = SectorCountForPayload(static_cast<uint32_t>(payload.size()));
    state.SetIterationTime(wall);
    state.counters["payload_kib"] = payload.size() / 1024.0;
    state.counters["sectors"] = sectors;
    state.counters["wall_s"] = wall;
    state.counters["device_s"] = device;
    state.counters["wall_vs_device"] = wall / device;
    state.counters["cpu_share_pct"] = 100.0 * cpu / device;
    state.counters["work_cpu_share_pct"] = 100.0 * work.cpu / device;
    state.counters["ms_per_sector"] = 1000.0 * wall / sectors;
    state.counters["peak_rss_mib"] = PeakRssMiB();
    state.counters["capacity_mib"] = real.capacity / 1048576.0;
  }
}

void BM_UpdateLargestFirmwareLike(benchmark::State& state) {
  static const std::vector<uint8_t> payload = LargestFirmwareLikePayload();
  RunUpdate(state, payload);
}
BENCHMARK(BM_UpdateLargestFirmwareLike)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_UpdateCompressible(benchmark::State& state) {
  RunUpdate(state, CompressiblePayload(static_cast<size_t>(state.range(0)) * 1024));
}
// Growth with the number of sectors: 16 KiB to 1 MiB of payload.
BENCHMARK(BM_UpdateCompressible)
    ->Arg(16)->Arg(64)->Arg(256)->Arg(1024)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace talvox

BENCHMARK_MAIN();
