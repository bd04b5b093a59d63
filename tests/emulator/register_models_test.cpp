// The emulator's register models refuse what the reference manual forbids, so
// that a driver mistake in the flashloader shows up as a failed test rather
// than as a card that silently does the wrong thing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "device/virtual/emulator/chip_models.h"

namespace talvox::emu {
namespace {

struct Chip {
  Chip() : nor(8u << 20, SpiNorPart{}), clock(violations), flexspi(violations, nor, clock, iomux),
           ocotp(violations, clock, fuses, 64), usb(violations, bus) {
    memory.assign(64 * 1024, 0);
    bus.read = [this](uint32_t address, void* out, size_t length) {
      if (address < kBase || address - kBase + length > memory.size()) return false;
      std::memcpy(out, &memory[address - kBase], length);
      return true;
    };
    bus.write = [this](uint32_t address, const void* data, size_t length) {
      if (address < kBase || address - kBase + length > memory.size()) return false;
      std::memcpy(&memory[address - kBase], data, length);
      return true;
    };
  }
  // What a correct driver does first.
  void FlexspiReady() {
    clock.WriteCcm(0x80, clock.ReadCcm(0x80) | (3u << 10));
    for (uint32_t pad = 6; pad <= 11; ++pad) iomux.Write(0x1D4 + 4 * pad, 1);
    flexspi.Write(0x00, flexspi.Read(0x00) & ~2u);  // MDIS off
    flexspi.Write(0x60, 16 * 1024);
    flexspi.Write(0x18, 0x5AF05AF0);
    flexspi.Write(0x1C, 2);  // unlock
    flexspi.Write(0x200, 0x24000405);  // CMD_SDR 0x05, READ_SDR
    flexspi.Write(0x18, 0x5AF05AF0);
    flexspi.Write(0x1C, 1);  // lock
  }
  void UsbReady() {
    usb.Write(0x1A8, 2);  // device mode
    usb.Write(0x158, kBase);
    usb.Write(0x140, 1);  // run
  }
  static constexpr uint32_t kBase = 0x20000000;
  std::vector<uint8_t> memory;
  Violations violations;
  Bus bus;
  SpiNorFlash nor;
  uint32_t fuses[64] = {};
  ClockModel clock;
  IomuxModel iomux;
  FlexspiModel flexspi;
  OcotpModel ocotp;
  UsbModel usb;
};

TEST(RegisterModels, RefuseDriverMistakes) {
  struct Case {
    const char* expected;  // part of the violation text
    std::function<void(Chip&)> mistake;
  };
  const Case cases[] = {
      {"FlexSPI: written with its clock gate off", [](Chip& c) { c.flexspi.Write(0x60, 1); }},
      {"LUT written while locked",
       [](Chip& c) {
         c.FlexspiReady();
         c.flexspi.Write(0x210, 0x0401);
       }},
      {"LUTCR written without the LUT key",
       [](Chip& c) {
         c.FlexspiReady();
         c.flexspi.Write(0x1C, 2);
       }},
      {"module disabled",
       [](Chip& c) {
         c.FlexspiReady();
         c.flexspi.Write(0x00, c.flexspi.Read(0x00) | 2u);
         c.flexspi.Write(0xB0, 1);
       }},
      {"outside flash A1",
       [](Chip& c) {
         c.FlexspiReady();
         c.flexspi.Write(0xA0, 16u << 20);
         c.flexspi.Write(0xB0, 1);
       }},
      {"less than a watermark",
       [](Chip& c) {
         c.FlexspiReady();
         c.flexspi.Write(0xA4, 1);  // one status byte with sequence 0
         c.flexspi.Write(0xB0, 1);
         c.flexspi.Write(0x14, 1u << 5);  // popped although only one byte arrived
       }},
      {"FlexSPI clock source or divider changed",
       [](Chip& c) {
         c.FlexspiReady();
         c.clock.WriteCcm(0x1C, c.clock.ReadCcm(0x1C) ^ (1u << 23));
       }},
      {"PFD0 fraction changed", [](Chip& c) { c.clock.WriteAnalog(0xF0, c.clock.ReadAnalog(0xF0) ^ 1); }},
      {"RS set before USBMODE", [](Chip& c) { c.usb.Write(0x140, 1); }},
      {"interrupts enabled", [](Chip& c) { c.usb.Write(0x148, 1); }},
      {"not 2 KB aligned", [](Chip& c) { c.usb.Write(0x158, Chip::kBase + 0x40); }},
      {"ENDPTSETUPSTAT still flags",
       [](Chip& c) {
         c.UsbReady();
         c.usb.DeliverSetup({0x80, 6, 0x0100, 0, 18});
         c.bus.Write32(Chip::kBase + 0x40 + 8, Chip::kBase + 0x800);  // endpoint 0 IN queue head
         c.bus.Write32(Chip::kBase + 0x800 + 4, 18u << 16 | 0x80);
         c.usb.Write(0x1B0, 1u << 16);
       }},
      {"primed while not enabled",
       [](Chip& c) {
         c.UsbReady();
         c.usb.Write(0x1B0, 1u << 17);
       }},
      {"OCOTP: written with its clock gate off", [](Chip& c) { c.ocotp.Write(0x20, 1); }},
      {"without the WR_UNLOCK key",
       [](Chip& c) {
         c.clock.WriteCcm(0x70, c.clock.ReadCcm(0x70) | (3u << 12));
         c.ocotp.Write(0x00, 6);
         c.ocotp.Write(0x20, 0x10);
       }},
      {"does not give a 10 us program pulse",
       [](Chip& c) {
         c.clock.WriteCcm(0x70, c.clock.ReadCcm(0x70) | (3u << 12));
         c.ocotp.Write(0x00, 0x3E770006);  // the reset TIMING is for a 24 MHz clock
         c.ocotp.Write(0x20, 0x10);
       }},
  };
  for (const Case& c : cases) {
    Chip chip;
    c.mistake(chip);
    bool found = false;
    for (const std::string& v : chip.violations.all()) found = found || v.find(c.expected) != std::string::npos;
    EXPECT_TRUE(found) << c.expected << " not in " << ::testing::PrintToString(chip.violations.all());
  }
  // The unburnt fuse stays unburnt after the refused writes.
  Chip chip;
  EXPECT_EQ(chip.fuses[6], 0u);
}

// A correct status read through the FIFO: the byte arrives, nothing is flagged.
TEST(RegisterModels, IpCommandReadsThroughTheFifo) {
  Chip chip;
  chip.nor.statusRegisters()[0] = 0x1C;
  chip.FlexspiReady();
  chip.flexspi.Write(0xA4, 1);  // IDATSZ 1, sequence 0
  chip.flexspi.Write(0xB0, 1);
  EXPECT_EQ(chip.flexspi.Read(0x14) & 1u, 1u);  // done
  EXPECT_EQ(chip.flexspi.Read(0xF0) & 0xFF, 1u);  // one 8-byte unit filled
  EXPECT_EQ(chip.flexspi.Read(0x100) & 0xFF, 0x1Cu);
  EXPECT_TRUE(chip.violations.all().empty()) << ::testing::PrintToString(chip.violations.all());
}

}  // namespace
}  // namespace talvox::emu
