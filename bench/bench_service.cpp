// Backup and verify of a 1 MiB flash range against an in-process virtual card
// running the high-speed timing model on the real clock: how close the wall
// time comes to the time the device itself needs (READ_FLASH of 4 KB is one
// command report, the security report and 64 input reports, about 8.4 ms).
//
//   bench_service        (one iteration each; a few seconds)
//
// Counters per run:
//   wall_s           wall time of the job
//   device_s         the timing model's device-bound time for the job
//   wall_vs_device   wall_s / device_s (goal <= 1.02)
//   mib_per_s        bytes read per wall second
//   sectors
//
// The card starts in flashloader mode and is not restarted, so the figures
// cover the reading, not the boot-ROM stage's fixed re-enumeration wait.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "card/virtual_layer.h"
#include "engine/flash_image.h"
#include "engine/update_thread.h"
#include "package/pack/pack.h"
#include "package/package.h"

namespace talvox {
namespace {

constexpr uint32_t kRange = 1024 * 1024;

// A compressible firmware of 1 MiB minus the two header sectors, so that the
// image (and the boot header's size) covers exactly 1 MiB.
std::unique_ptr<FirmwarePackage> MakePackage() {
  std::vector<uint8_t> payload(kRange - 2 * kSectorSize, 0);
  for (size_t i = 0; i < payload.size(); i += 512) payload[i] = static_cast<uint8_t>(i >> 9);
  std::string error;
  std::vector<uint8_t> bytes =
      BuildPackage({{kCoreEntryName, PackCZip(payload.data(), payload.size())}}, &error);
  if (bytes.empty()) return nullptr;
  return std::make_unique<FirmwarePackage>(std::move(bytes));
}

enum class Job { Backup, Verify };

void RunJob(benchmark::State& state, Job job) {
  static const std::unique_ptr<FirmwarePackage> package = MakePackage();
  if (!package) {
    state.SkipWithError("package does not build");
    return;
  }
  for (auto _ : state) {
    VirtualCardLayer layer(SystemClock());
    VirtualCardConfig config;
    config.startMode = CardStartMode::Flashloader;
    config.timing = CardTimingModel::HighSpeed;
    VirtualCard& card = layer.AddCard(config);
    FlashImage image;
    if (BuildFlashImage(package.get(), card.flashCapacity(), &image) != 0 ||
        image.sectorCount * kSectorSize != kRange) {
      state.SkipWithError("image is not 1 MiB");
      return;
    }
    card.WriteFlash(0, std::vector<uint8_t>(image.buffer.begin(), image.buffer.begin() + kRange));

    NullJobReporter reporter;
    CUSBUpdateThread worker(layer, reporter);
    worker.SetPackage(package.get());
    const uint64_t deviceBefore = card.modeledDeviceUs();
    const auto start = std::chrono::steady_clock::now();
    int32_t result;
    bool right;
    if (job == Job::Backup) {
      std::vector<uint8_t> flash;
      result = worker.RunBackupJob(false, false, &flash);
      right = flash.size() == kRange;
    } else {
      VerifyOutcome outcome;
      result = worker.RunVerifyJob(false, &outcome);
      right = outcome.match;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double device = (card.modeledDeviceUs() - deviceBefore) / 1e6;
    if (result != 0 || !right) {
      state.SkipWithError("job failed");
      return;
    }
    state.SetIterationTime(wall);
    state.counters["wall_s"] = wall;
    state.counters["device_s"] = device;
    state.counters["wall_vs_device"] = wall / device;
    state.counters["mib_per_s"] = kRange / 1048576.0 / wall;
    state.counters["sectors"] = kRange / kSectorSize;
  }
}

void BM_Backup1MiB(benchmark::State& state) { RunJob(state, Job::Backup); }
void BM_Verify1MiB(benchmark::State& state) { RunJob(state, Job::Verify); }
BENCHMARK(BM_Backup1MiB)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Verify1MiB)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace talvox

BENCHMARK_MAIN();
