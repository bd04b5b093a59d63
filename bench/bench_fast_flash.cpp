// What the flashloader's skipped work saves: the device time of a whole
// update (high-speed timing model, 8 MiB flash) for the cards a bench and a
// line meet, against the procedure as it was before the loader skipped
// anything (every erase carried out, every page programmed).
//
//   bench_fast_flash                  (about a minute; the emulated runs dominate)
//
// Cases, each for the sample package and the largest firmware-like package:
//   blank       a new card: every sector reads 0xFF            (goal <= 0.40 x)
//   reflash     the card already holds this package's image    (goal <= 0.25 x)
//   one_sector  it holds an image that differs in one sector   (goal <= 0.27 x)
//   different   every sector holds other data                  (goal <= 1.01 x)
// Counters: device_s (the card's modeled time), vs_full (device_s / the full
// procedure's), erases and page programs the flash did, and read_back_bytes
// (the host's read-back, which must still cover every byte of every sector).
//
// The model starts in flashloader mode, as bench_update does. The emulated
// runs (our firmware, instruction by instruction, with the flash's busy time)
// start in boot-ROM mode, so they include the download, once with the clocks
// of serial download entered directly (emulated/) and once with those the ROM
// leaves after a failed flash boot (emulated_pll/); their vs_full is against
// the emulated "different" run, the one that must do every erase and program,
// and the flash they leave must equal the model's byte for byte.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>

#include "bench/bench_packages.h"
#include "card/emulator/flashloader_emulator.h"
#include "card/virtual_layer.h"
#include "engine/flash_image.h"
#include "engine/update_thread.h"

namespace talvox {
namespace {

enum class CardHolds { Blank, SameImage, OneSectorDiffers, AllDifferent };

struct Run {
  int32_t result = -1;
  double device = 0;
  uint64_t erases = 0;
  uint64_t pages = 0;
  uint64_t readBackBytes = 0;
  uint32_t sectors = 0;
  std::vector<uint8_t> flash;  // the sectors the image covers, after the job
};

std::vector<uint8_t> FlashloaderContainer() {
  std::ifstream in(TALVOX_FLASHLOADER_BIN, std::ios::binary);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), {});
  return PackCZip(image.data(), image.size());
}

// emulate: 0 the model; 1 our firmware from the serial-download state (core on
// the 24 MHz oscillator); 2 from the state after a failed flash boot (PLLs up).
Run UpdateOnce(const FirmwarePackage& package, CardHolds holds, int emulate, bool fullLoader) {
  VirtualClock clock;
  VirtualCardLayer layer(clock);
  VirtualCardConfig config;
  config.timing = CardTimingModel::HighSpeed;
  config.loaderDoesAllWork = fullLoader;
  config.startMode = emulate ? CardStartMode::BootRom : CardStartMode::Flashloader;
  if (emulate) {
    config.emulator = FlashloaderEmulatorFactory(emulate == 2 ? RomState::AfterFlashBoot : RomState::SerialDownload);
  }
  VirtualCard& card = layer.AddCard(config);

  Run run;
  FlashImage image;
  if (BuildFlashImage(&package, card.flashCapacity(), &image) != 0) return run;
  run.sectors = image.sectorCount;
  const size_t covered = size_t{image.sectorCount} * kSectorSize;
  std::vector<uint8_t> held(image.buffer.begin(), image.buffer.begin() + covered);
  switch (holds) {
    case CardHolds::Blank:
      held.clear();
      break;
    case CardHolds::SameImage:
      break;
    case CardHolds::OneSectorDiffers:
      held[covered / 2] ^= 0x01;  // one byte of the middle sector
      break;
    case CardHolds::AllDifferent:
      for (size_t i = 0; i < covered; i += 97) held[i] ^= 0xA5;  // several bytes in every page
      break;
  }
  if (!held.empty()) card.WriteFlash(0, held);

  NullJobReporter reporter;
  CUSBUpdateThread worker(layer, reporter, clock);
  worker.SetPackage(&package);
  if (emulate) worker.SetFlashloaderContainer(FlashloaderContainer());
  run.result = worker.RunUpdateJob();
  run.device = card.modeledDeviceUs() / 1e6;
  const CardCounters counters = card.counters();
  const SpiNorFlash::Counters flash = card.flashCounters();
  run.erases = flash.sectorErases;
  run.pages = flash.pagePrograms;
  for (const CardCommandRecord& command : counters.commands) {
    if (command.mode == CardMode::Flashloader && command.code == 0x15A6) run.readBackBytes += command.count;
  }
  run.flash = card.ReadFlash(0, covered);
  return run;
}

void Report(benchmark::State& state, const Run& run, double full) {
  state.counters["device_s"] = run.device;
  state.counters["vs_full"] = run.device / full;
  state.counters["erases"] = static_cast<double>(run.erases);
  state.counters["page_programs"] = static_cast<double>(run.pages);
  state.counters["read_back_bytes"] = static_cast<double>(run.readBackBytes);
  state.counters["sectors"] = run.sectors;
}

// One benchmark per package, case and runner; the baseline is run once per
// package and runner.
void BM_FastFlash(benchmark::State& state, bool largest, CardHolds holds, int emulate) {
  static std::unique_ptr<FirmwarePackage> packages[2] = {MakePackage(SamplePayload()),
                                                         MakePackage(LargestFirmwareLikePayload())};
  const FirmwarePackage& package = *packages[largest ? 1 : 0];
  for (auto _ : state) {
    Run baseline = emulate ? UpdateOnce(package, CardHolds::AllDifferent, emulate, false)
                           : UpdateOnce(package, CardHolds::Blank, 0, true);
    Run run = UpdateOnce(package, holds, emulate, false);
    if (baseline.result != 0 || run.result != 0) {
      state.SkipWithError("update failed");
      return;
    }
    // Nothing is assumed: the host still read back every byte of every sector.
    if (run.readBackBytes < uint64_t{run.sectors} * kSectorSize) {
      state.SkipWithError("the host's read-back did not cover every sector");
      return;
    }
    if (emulate) {
      Run model = UpdateOnce(package, holds, 0, false);
      if (model.flash != run.flash) {
        state.SkipWithError("the emulated flash differs from the model's");
        return;
      }
    }
    Report(state, run, baseline.device);
  }
}

void RegisterAll() {
  struct Case {
    const char* name;
    CardHolds holds;
  };
  const Case cases[] = {{"blank", CardHolds::Blank},
                        {"reflash", CardHolds::SameImage},
                        {"one_sector", CardHolds::OneSectorDiffers},
                        {"different", CardHolds::AllDifferent}};
  const char* runners[] = {"model/", "emulated/", "emulated_pll/"};
  for (int emulate : {0, 1, 2}) {
    for (bool largest : {false, true}) {
      for (const Case& c : cases) {
        std::string name = std::string(runners[emulate]) + (largest ? "largest/" : "sample/") + c.name;
        benchmark::RegisterBenchmark(name.c_str(), BM_FastFlash, largest, c.holds, emulate)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

}  // namespace
}  // namespace talvox

int main(int argc, char** argv) {
  talvox::RegisterAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
