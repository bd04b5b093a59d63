// What running our flashloader's real image in the emulator costs: the same
// whole update from boot-ROM mode (download, jump, enumeration, ID, unprotect,
// erase, program, read-back, fuse, restart) once against the card's built-in
// flashloader model and once with the downloaded image executed instruction
// by instruction. Virtual clock, no timing model: both runs measure host work
// only, so the difference is the emulation.
//
//   bench_emulated_update             (a few seconds)
//
// Arguments: payload KiB; 1 when the card's flash holds old data in every
// sector the update writes (so that each one is erased, and the emulated
// firmware waits out each erase on the flash's modelled time), else blank;
// the boot ROM's state (0 serial-download, 1 after-flash-boot: faster clocks,
// so more status polls per erase; 2 after-firmware-switch: those clocks and
// the flash left in continuous read and QPI).
//
// Counters: model_s, emulated_s (wall time of RunUpdateJob), emulated_vs_model,
// model_cpu_s, emulated_cpu_s (process CPU time), emulated_vs_model_cpu,
// sectors, emulated_ms_per_sector, emulated_cpu_ms_per_sector. On a shared
// machine the CPU figures are the steadier ones.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "card/emulator/flashloader_emulator.h"
#include "card/virtual_layer.h"
#include "engine/flash_image.h"
#include "engine/update_thread.h"
#include "package/pack/pack.h"
#include "package/package.h"
#include "tools/firmware_like.h"

namespace talvox {
namespace {

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Outcome {
  int32_t result = -1;
  double wall = 0;
  double cpu = 0;
};

Outcome UpdateOnce(const FirmwarePackage& package, const std::vector<uint8_t>& container, bool emulate,
                   uint32_t oldDataSectors = 0, RomState romState = RomState::SerialDownload) {
  VirtualClock clock;
  VirtualCardLayer layer(clock);
  VirtualCardConfig config;
  config.startMode = CardStartMode::BootRom;
  Outcome outcome;
  if (emulate) {
    config.emulator = FlashloaderEmulatorFactory(romState);
  }
  VirtualCard& card = layer.AddCard(config);
  for (uint32_t s = 0; s < oldDataSectors; ++s) {
    card.WriteFlash(s * kCardSectorSize, std::vector<uint8_t>(kCardSectorSize, 0x00));
  }
  NullJobReporter reporter;
  CUSBUpdateThread worker(layer, reporter, clock);
  worker.SetPackage(&package);
  worker.SetFlashloaderContainer(container);
  const double cpuBefore = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  outcome.result = worker.RunUpdateJob();
  outcome.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.cpu = CpuSeconds() - cpuBefore;
  return outcome;
}

void BM_EmulatedVersusModeledUpdate(benchmark::State& state) {
  std::ifstream in(TALVOX_FLASHLOADER_BIN, std::ios::binary);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), {});
  std::vector<uint8_t> container = PackCZip(image.data(), image.size());
  const uint32_t payloadSize = static_cast<uint32_t>(state.range(0)) * 1024;
  std::string error;
  std::vector<uint8_t> payload = FirmwareLikeBytes(payloadSize, 7);
  std::vector<uint8_t> bytes = BuildPackage({{kCoreEntryName, PackCZip(payload.data(), payload.size())}}, &error);
  if (image.empty() || bytes.empty()) {
    state.SkipWithError("no flashloader image or package");
    return;
  }
  FirmwarePackage package(std::move(bytes));
  const uint32_t sectors = SectorCountForPayload(payloadSize);
  const uint32_t oldData = state.range(1) ? sectors : 0;
  const RomState romState = state.range(2) == 2   ? RomState::AfterFirmwareSwitch
                            : state.range(2) == 1 ? RomState::AfterFlashBoot
                                                  : RomState::SerialDownload;
  UpdateOnce(package, container, false);  // warm-up: first-use costs out of the figures
  for (auto _ : state) {
    Outcome model = UpdateOnce(package, container, false, oldData);
    Outcome emulated = UpdateOnce(package, container, true, oldData, romState);
    if (model.result != 0 || emulated.result != 0) {
      state.SkipWithError("update failed");
      return;
    }
    state.SetIterationTime(emulated.wall);
    state.counters["sectors"] = sectors;
    state.counters["model_s"] = model.wall;
    state.counters["emulated_s"] = emulated.wall;
    state.counters["emulated_vs_model"] = emulated.wall / model.wall;
    state.counters["model_cpu_s"] = model.cpu;
    state.counters["emulated_cpu_s"] = emulated.cpu;
    state.counters["emulated_vs_model_cpu"] = emulated.cpu / model.cpu;
    state.counters["emulated_ms_per_sector"] = 1000.0 * emulated.wall / sectors;
    state.counters["emulated_cpu_ms_per_sector"] = 1000.0 * emulated.cpu / sectors;
  }
}
// Payload sizes in KiB: the sample's size class and the largest packages;
// the erase-bound cases on the smaller one.
BENCHMARK(BM_EmulatedVersusModeledUpdate)
    ->Args({64, 0, 0})
    ->Args({160, 0, 0})
    ->Args({64, 1, 0})
    ->Args({64, 1, 1})
    ->Args({64, 1, 2})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvox

BENCHMARK_MAIN();
