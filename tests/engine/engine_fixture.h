// Shared set-up of the engine tests: one scripted card on a virtual clock, an
// engine bound to it and helpers that build packages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/clock.h"
#include "engine/update_thread.h"
#include "support/engine_access.h"
#include "fake_card.h"
#include "package/package.h"

namespace talvox::test {

// A package whose "[CORE.BIN]" holds `payload` as a CZip container.
FirmwarePackage MakePackage(const std::vector<uint8_t>& payload);
// A package whose "[CORE.BIN]" holds exactly `container`.
FirmwarePackage MakePackageWithCore(const std::vector<uint8_t>& container);
// A flashloader-shaped program: Cortex-M vector table (stack, reset handler
// 0x20002415) and some code-like bytes.
std::vector<uint8_t> FlashloaderProgram(size_t size = 256);

class EngineTest : public ::testing::Test {
 protected:
  VirtualClock clock;
  FakeCard card{&clock};
  FakeLayer layer{&card};
  RecordingReporter reporter;
  talvox::test::EngineAccess engine{layer, reporter, clock};

  // Opens the fake card as a stage would.
  void OpenCard() {
    engine.SetDevicePath(kFakePath);
    ASSERT_TRUE(engine.OpenDevice());
  }
  uint64_t ElapsedMs() { return clock.NowUs() / 1000; }
};

}  // namespace talvox::test
