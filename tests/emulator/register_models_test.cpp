// The emulator's register models refuse what the reference manual forbids, so
// that a driver mistake in the flashloader shows up as a failed test rather
// than as a card that silently does the wrong thing. Each rule is shown
// firing on the mistake and staying quiet on the sequence the documentation
// prescribes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "card/emulator/chip_models.h"

namespace talvox::emu {
namespace {

constexpr uint32_t kCscmr1 = 0x1C, kCcgr2 = 0x70, kCcgr6 = 0x80;
constexpr uint32_t kPllUsb1 = 0x10, kPllSys = 0x30, kPfd480 = 0xF0;
constexpr uint32_t kPullUp = 0x0000B0B0;  // reset pad value with PUE and a 100K pull-up
// Fuse timing for a 132 MHz ipg clock with TIMING2 at its reset value
// (RELAX_PROG 146, RELAX_READ 3): pulse (1614 - 294) / 132 MHz = 10 us,
// relax 14 / 132 MHz = 106 ns, read strobe (15 - 8) / 132 MHz = 53 ns,
// wait 20 / 132 MHz = 152 ns.
constexpr uint32_t kTiming132 = (19u << 22) | (14u << 16) | (13u << 12) | 0x64D;

struct Chip {
  Chip()
      : nor(8u << 20, SpiNorPart{}),
        clock(violations, time),
        flexspi(violations, nor, clock, iomux, time),
        ocotp(violations, clock, time, fuses, 64),
        usb(violations, bus),
        rtwdog(violations, clock, time),
        wdog("WDOG1", violations, clock, field::kCcgr3Wdog1, time) {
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
  // What a correct driver does first: pins on FlexSPI A with HOLD# and WP#
  // pulled up, the module enabled with both FIFOs on the IP bus, a LUT.
  void FlexspiReady() {
    for (unsigned pad = 6; pad <= 11; ++pad) iomux.Write(IomuxModel::MuxOffset(pad), 1);
    iomux.Write(IomuxModel::PadOffset(10), kPullUp);
    iomux.Write(IomuxModel::PadOffset(11), kPullUp);
    flexspi.Write(0x00, flexspi.Read(0x00) & ~(2u | 0x40u | 0x80u));  // MDIS, ARDFEN, ATDFEN off
    flexspi.Write(0x60, 16 * 1024);
    flexspi.Write(0x18, 0x5AF05AF0);
    flexspi.Write(0x1C, 2);  // unlock
    flexspi.Write(0x200, 0x24000405);  // CMD_SDR 0x05, READ_SDR
    flexspi.Write(0x210, 0x00000401);  // CMD_SDR 0x01: a status register write
    flexspi.Write(0x18, 0x5AF05AF0);
    flexspi.Write(0x1C, 1);  // lock
  }
  void ReadStatus() {
    flexspi.Write(0xA4, 1);  // IDATSZ 1, sequence 0
    flexspi.Write(0xB0, 1);
  }
  void WriteStatusCommand() {
    flexspi.Write(0xA4, 1u << 16);  // sequence 1
    flexspi.Write(0xB0, 1);
  }
  // Sequence `seq` of the LUT, its first four instructions.
  void Lut(unsigned seq, uint32_t word0, uint32_t word1) {
    flexspi.Write(0x18, 0x5AF05AF0);
    flexspi.Write(0x1C, 2);
    flexspi.Write(0x200 + 16 * seq, word0);
    flexspi.Write(0x204 + 16 * seq, word1);
    flexspi.Write(0x18, 0x5AF05AF0);
    flexspi.Write(0x1C, 1);
  }
  void Command(unsigned seq, uint32_t address, uint32_t size) {
    flexspi.Write(0xA0, address);
    flexspi.Write(0xA4, seq << 16 | size);
    flexspi.Write(0xB0, 1);
  }
  // Status register 1 through an emptied RX FIFO.
  uint8_t PollStatus() {
    flexspi.Write(0xB8, 1);
    ReadStatus();
    return static_cast<uint8_t>(flexspi.Read(0x100));
  }
  // FlexSPI from PLL3 PFD0, switched while its gate is off.
  void FlexspiFromPll3Pfd0() {
    clock.WriteCcm(kCcgr6, clock.ReadCcm(kCcgr6) & ~(3u << 10));
    clock.WriteCcm(kCscmr1, clock.ReadCcm(kCscmr1) | (3u << 29));
    clock.WriteCcm(kCcgr6, clock.ReadCcm(kCcgr6) | (3u << 10));
  }
  // PLL3 powered (its reset value has ENABLE set), bypass off once locked.
  void PowerPll3() {
    clock.WriteAnalog(kPllUsb1 + 4, 1u << 12);
    time.seconds += ClockModel::kPllLockSeconds;
    ASSERT_TRUE(clock.ReadAnalog(kPllUsb1) & (1u << 31));
    clock.WriteAnalog(kPllUsb1 + 8, 1u << 16);
  }
  // PLL2 at 528 MHz as AHB: ipg 528 / 4 = 132 MHz.
  void Ipg132MHz() {
    clock.WriteAnalog(kPllSys + 8, (1u << 12) | (1u << 16));  // POWERDOWN, BYPASS off
    clock.WriteCcm(0x18, clock.ReadCcm(0x18) & ~(3u << 18));  // PRE_PERIPH_CLK_SEL PLL2
    ASSERT_DOUBLE_EQ(clock.IpgHz(), 132e6);
  }
  void UsbReady() {
    usb.Write(0x1A8, 2);  // device mode
    usb.Write(0x158, kBase);
    usb.Write(0x140, 1);  // run
  }
  // RTWDOG as a boot ROM leaves it when it allowed updates.
  void RtwdogRunningWithUpdates() { rtwdog.SetRomState(0x000029A0, 0x400); }
  void RtwdogUnlockAndDisable() {
    rtwdog.Write(0x4, RtwdogModel::kUnlockKey, 4);
    rtwdog.Write(0x8, 0xFFFF, 4);
    rtwdog.Write(0x0, (rtwdog.Read(0x0) & ~(1u << 7)) | (1u << 5), 4);
  }
  static constexpr uint32_t kBase = 0x20000000;
  std::vector<uint8_t> memory;
  Violations violations;
  Timebase time;
  Bus bus;
  SpiNorFlash nor;
  uint32_t fuses[64] = {};
  ClockModel clock;
  IomuxModel iomux;
  FlexspiModel flexspi;
  OcotpModel ocotp;
  UsbModel usb;
  RtwdogModel rtwdog;
  WdogModel wdog;
  UsbPhyModel phy;
};

struct Case {
  const char* rule;  // part of the violation text; null: no violation at all
  std::function<void(Chip&)> steps;
};

void Check(const Case& c) {
  Chip chip;
  c.steps(chip);
  if (c.rule) {
    EXPECT_TRUE(chip.violations.Has(c.rule))
        << c.rule << " not in " << ::testing::PrintToString(chip.violations.all());
  } else {
    EXPECT_TRUE(chip.violations.all().empty()) << ::testing::PrintToString(chip.violations.all());
  }
}

TEST(RegisterModels, RefuseDriverMistakes) {
  const Case cases[] = {
      // The gates are on at reset (CCGR6 0xFFFFFFFF): the mistake is turning
      // one off and going on.
      {"FlexSPI: written with its clock gate off",
       [](Chip& c) {
         c.clock.WriteCcm(kCcgr6, c.clock.ReadCcm(kCcgr6) & ~(3u << 10));
         c.flexspi.Write(0x60, 1);
       }},
      {"LUT written while locked",
       [](Chip& c) {
         c.FlexspiReady();
         c.flexspi.Write(0x220, 0x0401);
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
         c.ReadStatus();
       }},
      {"outside flash A1",
       [](Chip& c) {
         c.FlexspiReady();
         c.flexspi.Write(0xA0, 16u << 20);
         c.ReadStatus();
       }},
      {"less than a watermark",
       [](Chip& c) {
         c.FlexspiReady();
         c.ReadStatus();
         c.flexspi.Write(0x14, 1u << 5);  // popped although only one byte arrived
       }},
      {"FlexSPI: RFDR read while MCR0.ARDFEN routes the RX FIFO to the AHB bus (reads 0)",
       [](Chip& c) {
         c.FlexspiReady();
         c.flexspi.Write(0x00, c.flexspi.Read(0x00) | 0x40u);
         c.ReadStatus();
         EXPECT_EQ(c.flexspi.Read(0x100), 0u);
       }},
      {"FlexSPI: TFDR written while MCR0.ATDFEN routes the TX FIFO to the AHB bus",
       [](Chip& c) {
         c.FlexspiReady();
         c.flexspi.Write(0x00, c.flexspi.Read(0x00) | 0x80u);
         c.flexspi.Write(0x180, 0x12345678);
       }},
      {"FlexSPI clock source or divider changed",
       [](Chip& c) {
         c.FlexspiReady();
         c.clock.WriteCcm(kCscmr1, c.clock.ReadCcm(kCscmr1) ^ (1u << 23));
       }},
      // PLL_USB1 resets powered down and bypassed.
      {"FlexSPI: IP command while its clock source PLL3 is powered down",
       [](Chip& c) {
         c.FlexspiReady();
         c.FlexspiFromPll3Pfd0();
         c.ReadStatus();
       }},
      {"FlexSPI: IP command while its clock source PLL3 has not locked yet",
       [](Chip& c) {
         c.FlexspiReady();
         c.FlexspiFromPll3Pfd0();
         c.clock.WriteAnalog(kPllUsb1 + 4, 1u << 12);
         c.clock.WriteAnalog(kPllUsb1 + 8, 1u << 16);
         c.ReadStatus();
       }},
      {"FlexSPI: IP command while its clock source PLL3 is bypassed",
       [](Chip& c) {
         c.FlexspiReady();
         c.FlexspiFromPll3Pfd0();
         c.clock.WriteAnalog(kPllUsb1 + 4, 1u << 12);
         c.time.seconds += ClockModel::kPllLockSeconds;
         c.ReadStatus();
       }},
      {"FlexSPI: IP command while its clock source PLL3 PFD0 is gated",
       [](Chip& c) {
         c.FlexspiReady();
         c.FlexspiFromPll3Pfd0();
         c.PowerPll3();
         c.clock.WriteAnalog(kPfd480 + 4, 0x80);
         c.ReadStatus();
       }},
      {"PLL3 PFD0 fraction changed",
       [](Chip& c) { c.clock.WriteAnalog(kPfd480, c.clock.ReadAnalog(kPfd480) ^ 1); }},
      {"FlexSPI: IP command with GPIO_SD_B1_07 not muxed to FlexSPI A (SW_MUX_CTL 0x00000005",
       [](Chip& c) {
         c.FlexspiReady();
         c.iomux.Write(IomuxModel::MuxOffset(7), 5);
         c.ReadStatus();
       }},
      // The pads reset to 0x10B0: a keeper, not a pull-up.
      {"FlexSPI: GPIO_SD_B1_11 (DATA3, the flash's HOLD#) is not pulled up (SW_PAD_CTL 0x000010B0)",
       [](Chip& c) {
         c.FlexspiReady();
         c.iomux.Write(IomuxModel::PadOffset(11), 0x10B0);
         c.ReadStatus();
       }},
      {"FlexSPI: GPIO_SD_B1_11 (DATA3, the flash's HOLD#) is not pulled up (SW_PAD_CTL 0x000030B0)",
       [](Chip& c) {  // a pull-down is no better
         c.FlexspiReady();
         c.iomux.Write(IomuxModel::PadOffset(11), 0x30B0);
         c.ReadStatus();
       }},
      {"FlexSPI: GPIO_SD_B1_10 (DATA2, the flash's WP#) is not pulled up (SW_PAD_CTL 0x000010B0)",
       [](Chip& c) {
         c.FlexspiReady();
         c.iomux.Write(IomuxModel::PadOffset(10), 0x10B0);
         c.WriteStatusCommand();
       }},
      {"RS set before USBMODE", [](Chip& c) { c.usb.Write(0x140, 1); }},
      {"interrupts enabled", [](Chip& c) { c.usb.Write(0x148, 1); }},
      {"not 2 KB aligned", [](Chip& c) { c.usb.Write(0x158, Chip::kBase + 0x40); }},
      {"primed while not enabled",
       [](Chip& c) {
         c.UsbReady();
         c.usb.Write(0x1B0, 1u << 17);
       }},
      {"OCOTP: written with its clock gate off",
       [](Chip& c) {
         c.clock.WriteCcm(kCcgr2, c.clock.ReadCcm(kCcgr2) & ~(3u << 12));
         c.ocotp.Write(0x20, 1);
       }},
      {"without the WR_UNLOCK key",
       [](Chip& c) {
         c.ocotp.Write(0x00, 6);
         c.ocotp.Write(0x20, 0x10);
       }},
      // The reset TIMING at the reset clocks (ipg 3 MHz): (1878 - 294) cycles.
      {"OCOTP: program pulse ((STROBE_PROG+1) - 2(RELAX_PROG+1)) / ipg of 528000 ns from TIMING "
       "0x060D9755 and TIMING2 0x01C30092 at 3 MHz ipg is outside 9..11 us",
       [](Chip& c) {
         c.ocotp.Write(0x00, 0x3E770006);
         c.ocotp.Write(0x20, 0x10);
       }},
      // Good at 132 MHz, used at 99 MHz: a clock taken for granted.
      {"OCOTP: program pulse ((STROBE_PROG+1) - 2(RELAX_PROG+1)) / ipg of 13333 ns",
       [](Chip& c) {
         c.clock.WriteAnalog(0x00 + 8,
                             (1u << 12) | (1u << 16));  // ARM PLL up, 24 * 66 / 2 = 792 MHz
         c.clock.WriteAnalog(0x00, (c.clock.ReadAnalog(0x00) & ~0x7Fu) | 66);
         ASSERT_DOUBLE_EQ(c.clock.IpgHz(), 99e6);
         c.ocotp.Write(0x10, kTiming132);
         c.ocotp.Write(0x00, 0x3E770006);
         c.ocotp.Write(0x20, 0x10);
       }},
      {"OCOTP: relax time (RELAX+1) / ipg of 15 ns",
       [](Chip& c) {
         c.Ipg132MHz();
         c.ocotp.Write(0x10, (kTiming132 & ~(0xFu << 12)) | (1u << 12));
         c.ocotp.Write(0x00, 0x3E770006);
         c.ocotp.Write(0x20, 0x10);
       }},
      {"OCOTP: read strobe ((STROBE_READ+1) - 2(RELAX_READ+1)) / ipg of 8 ns",
       [](Chip& c) {
         c.Ipg132MHz();
         c.ocotp.Write(0x10, (kTiming132 & ~(0x3Fu << 16)) | (8u << 16));
         c.ocotp.Write(0x04, 1u << 10);  // RELOAD_SHADOWS
       }},
      {"OCOTP: wait time (WAIT+1) / ipg of 45 ns",
       [](Chip& c) {
         c.Ipg132MHz();
         c.ocotp.Write(0x10, (kTiming132 & ~(0x3Fu << 22)) | (5u << 22));
         c.ocotp.Write(0x04, 1u << 10);
       }},
      // CS resets with UPDATE clear: once the reset's own window has passed
      // the configuration cannot change.
      {"RTWDOG: unlock with CS.UPDATE clear",
       [](Chip& c) {
         c.time.seconds += 1e-3;
         c.RtwdogUnlockAndDisable();
       }},
      {"RTWDOG: CS written while locked",
       [](Chip& c) {
         c.RtwdogRunningWithUpdates();
         c.rtwdog.Write(0x0, 0x2120, 4);
       }},
      {"RTWDOG: TOVAL written while locked",
       [](Chip& c) {  // unlocked, but configured after the 128 bus clocks
         c.RtwdogRunningWithUpdates();
         c.rtwdog.Write(0x4, RtwdogModel::kUnlockKey, 4);
         c.time.seconds += 200 / c.clock.IpgHz();
         c.rtwdog.Write(0x8, 0xFFFF, 4);
       }},
      {"RTWDOG: 16-bit write to CNT while CS.CMD32EN takes only 32-bit keys",
       [](Chip& c) {
         c.RtwdogRunningWithUpdates();
         c.rtwdog.Write(0x4, 0xC520, 2);
       }},
      {"RTWDOG: CNT written with 0x12345678, neither the unlock nor the refresh key",
       [](Chip& c) { c.rtwdog.Write(0x4, 0x12345678, 4); }},
      // The write postamble: 2 us after BUSY cleared, not after the write.
      {"OCOTP: shadow reload started 1000 ns after the fuse write's BUSY cleared; the write "
       "postamble needs 2 us",
       [](Chip& c) {
         c.Ipg132MHz();
         c.ocotp.Write(0x10, kTiming132);
         c.ocotp.Write(0x00, 0x3E770006);
         c.ocotp.Write(0x20, 0x10);
         c.time.seconds += 5e-6;  // BUSY still set: the write takes its time
         while (c.ocotp.Read(0x00) & (1u << 8)) {
         }
         c.time.seconds += 1e-6;
         c.ocotp.Write(0x04, 1u << 10);
         EXPECT_EQ(c.ocotp.reloads(), 0u);
         EXPECT_TRUE(c.ocotp.Read(0x00) & (1u << 9));  // ERROR
         EXPECT_EQ(c.ocotp.Read(0x460), 0u);          // the shadow still shows the old value
       }},
      {"OCOTP: fuse write started 0 ns after the fuse write's BUSY cleared",
       [](Chip& c) {
         c.Ipg132MHz();
         c.ocotp.Write(0x10, kTiming132);
         c.ocotp.Write(0x00, 0x3E770006);
         c.ocotp.Write(0x20, 0x10);
         while (c.ocotp.Read(0x00) & (1u << 8)) {
         }
         c.ocotp.Write(0x00, 0x3E770007);
         c.ocotp.Write(0x20, 0x01);
         EXPECT_EQ(c.fuses[7], 0u);
       }},
      // Each watchdog's registers behind its CCM clock gate.
      {"WDOG1: written with its clock gate (CCGR3.CG8 (wdog1)) off",
       [](Chip& c) {
         c.clock.WriteCcm(0x74, Set(c.clock.ReadCcm(0x74), field::kCcgr3Wdog1, 0));
         c.wdog.Write(0x8, 0);
         EXPECT_EQ(c.wdog.Deadline(), WdogModel::kPowerDownSeconds);  // the write was lost
       }},
      {"RTWDOG: written with its clock gate (CCGR5.CG2 (wdog3, RTWDOG)) off",
       [](Chip& c) {
         c.RtwdogRunningWithUpdates();
         c.clock.WriteCcm(0x7C, Set(c.clock.ReadCcm(0x7C), field::kCcgr5Wdog3, 0));
         c.rtwdog.Write(0x4, RtwdogModel::kRefreshKey, 4);
       }},
      // USBPHY1 out of reset: held in reset, gated, powered down.
      {"USB: RS set while USBPHY1 is held in reset (CTRL.SFTRST): the host sees no device",
       [](Chip& c) {
         c.usb.SetLinkCheck([&c] { return c.phy.Problem(); });
         c.UsbReady();
       }},
      {"USB: RS set while USBPHY1 is powered down (PWD 0x001E1C00)",
       [](Chip& c) {
         c.usb.SetLinkCheck([&c] { return c.phy.Problem(); });
         c.phy.Write(0x38, 0xC0000000);  // CTRL_CLR: SFTRST, CLKGATE
         c.UsbReady();
       }},
      {"WDOG1: WCR.WDE cleared after it was set",
       [](Chip& c) {
         c.wdog.Write(0x0, 0x0034);
         c.wdog.Write(0x0, 0x0030);
       }},
  };
  for (const Case& c : cases) Check(c);
}

// The sequences the documentation prescribes break no rule.
TEST(RegisterModels, AcceptTheDocumentedSequences) {
  const Case cases[] = {
      {nullptr,
       [](Chip& c) {  // a status read through the IP FIFO
         c.nor.statusRegisters()[0] = 0x1C;
         c.FlexspiReady();
         c.ReadStatus();
         EXPECT_EQ(c.flexspi.Read(0x14) & 1u, 1u);    // done
         EXPECT_EQ(c.flexspi.Read(0xF0) & 0xFF, 1u);  // one 8-byte unit filled
         EXPECT_EQ(c.flexspi.Read(0x100) & 0xFF, 0x1Cu);
       }},
      {nullptr,
       [](Chip& c) {  // from PLL3 PFD0 once PLL3 is powered, locked, not bypassed
         c.FlexspiReady();
         c.FlexspiFromPll3Pfd0();
         c.PowerPll3();
         c.clock.WriteAnalog(kPfd480 + 4, 0x80);  // gate PFD0, set its fraction, ungate
         c.clock.WriteAnalog(kPfd480, (c.clock.ReadAnalog(kPfd480) & ~0x3Fu) | 24);
         c.clock.WriteAnalog(kPfd480 + 8, 0x80);
         c.ReadStatus();
         EXPECT_EQ(c.flexspi.Read(0x14) & 1u, 1u);
       }},
      {nullptr,
       [](Chip& c) {  // a status register write with WP# pulled up
         c.FlexspiReady();
         c.WriteStatusCommand();
       }},
      {nullptr,
       [](Chip& c) {  // a fuse programmed and reloaded with timing for the ipg clock
         c.Ipg132MHz();
         c.ocotp.Write(0x10, kTiming132);
         c.ocotp.Write(0x00, 0x3E770006);
         c.ocotp.Write(0x20, 0x10);
         while (c.ocotp.Read(0x00) & (1u << 8)) {
         }
         c.time.seconds += OcotpModel::kWritePostambleSeconds;  // the write postamble
         c.ocotp.Write(0x04, 1u << 10);
         EXPECT_EQ(c.fuses[6], 0x10u);
         EXPECT_EQ(c.ocotp.programs(), 1u);
         EXPECT_EQ(c.ocotp.reloads(), 1u);
       }},
      {nullptr,
       [](Chip& c) {  // RTWDOG configured within the window that follows reset
         c.RtwdogUnlockAndDisable();
         EXPECT_EQ(c.rtwdog.Deadline(), kNever);
       }},
      {nullptr,
       [](Chip& c) {  // unlock, then the new configuration within 128 bus clocks
         c.RtwdogRunningWithUpdates();
         c.time.seconds += 1;
         c.RtwdogUnlockAndDisable();
         EXPECT_EQ(c.rtwdog.Deadline(), kNever);
       }},
      {nullptr,
       [](Chip& c) {  // the PHY out of reset and powered before the controller runs
         c.usb.SetLinkCheck([&c] { return c.phy.Problem(); });
         c.phy.Write(0x38, 0xC0000000);
         c.phy.Write(0x00, 0);
         c.UsbReady();
       }},
      {nullptr,
       [](Chip& c) {  // a prime of endpoint 0 while a setup waits is not taken
         c.UsbReady();
         c.usb.DeliverSetup({0x80, 6, 0x0100, 0, 18});
         c.bus.Write32(Chip::kBase + 0x40, 64u << 16);
         c.bus.Write32(Chip::kBase + 0x40 + 8, Chip::kBase + 0x800);  // endpoint 0 IN queue head
         c.bus.Write32(Chip::kBase + 0x800, 1);
         c.bus.Write32(Chip::kBase + 0x800 + 4, 18u << 16 | 0x80);
         c.usb.Write(0x1B0, 1u << 16);
         EXPECT_EQ(c.usb.Read(0x1B0), 0u);  // ENDPTPRIME back to 0 ...
         EXPECT_EQ(c.usb.Read(0x1B8), 0u);  // ... and nothing in ENDPTSTAT
         EXPECT_EQ(c.usb.refusedPrimes(), 1u);
         // Taken once the setup is acknowledged: ENDPTPRIME shows it once,
         // then ENDPTSTAT.
         c.usb.Write(0x1AC, 1);
         c.usb.Write(0x1B0, 1u << 16);
         EXPECT_EQ(c.usb.Read(0x1B0), 1u << 16);
         EXPECT_EQ(c.usb.Read(0x1B0), 0u);
         EXPECT_EQ(c.usb.Read(0x1B8), 1u << 16);
       }},
      {nullptr,
       [](Chip& c) {  // WDOG1 enabled and serviced
         c.wdog.Write(0x8, 0);
         c.wdog.Write(0x0, 0x0034);
         c.wdog.Write(0x2, 0x5555);
         c.wdog.Write(0x2, 0xAAAA);
       }},
  };
  for (const Case& c : cases) Check(c);
}

// A part held by a floating HOLD# answers nothing: the bus reads idle high.
TEST(RegisterModels, HeldFlashReadsIdleBus) {
  Chip chip;
  chip.nor.statusRegisters()[0] = 0x1C;
  chip.FlexspiReady();
  chip.iomux.Write(IomuxModel::PadOffset(11), 0x10B0);
  chip.ReadStatus();
  EXPECT_EQ(chip.flexspi.Read(0x100) & 0xFF, 0xFFu);
}

// Each IP command takes the clocks its LUT sequence drives (8 per command
// byte, one per address bit, the dummy clocks, 8 per data byte on one pad)
// at FlexSPI's serial clock: the CCM's flexspi_clk_root divided by
// MCR0.SERCLKDIV. At reset the root is periph_clk (24 MHz / ARM_PODF 2) /
// FLEXSPI_PODF 2 = 6 MHz.
TEST(RegisterModels, FlexspiCommandsTakeTheirFrameTime) {
  struct Frame {
    const char* what;
    std::function<void(Chip&)> setUp;
    std::function<void(Chip&)> command;
    double clocks;
    double hz;
  };
  const auto status = [](Chip& c) { c.ReadStatus(); };
  const Frame frames[] = {
      {"status read", [](Chip&) {}, status, 8 + 8, 6e6},
      {"status read, SERCLKDIV /4",
       [](Chip& c) { c.flexspi.Write(0x00, c.flexspi.Read(0x00) | (3u << 8)); }, status, 8 + 8,
       1.5e6},
      {"status read from PLL3 PFD0 (480 MHz x 18 / 24) / FLEXSPI_PODF 2",
       [](Chip& c) {
         c.FlexspiFromPll3Pfd0();
         c.PowerPll3();
         c.clock.WriteAnalog(kPfd480 + 4, 0x80);
         c.clock.WriteAnalog(kPfd480, (c.clock.ReadAnalog(kPfd480) & ~0x3Fu) | 24);
         c.clock.WriteAnalog(kPfd480 + 8, 0x80);
       },
       status, 8 + 8, 180e6},
      {"fast read: command, 24 address bits, 8 dummy clocks, 4 bytes",
       [](Chip& c) { c.Lut(2, 0x0818040B, 0x24043008); },
       [](Chip& c) { c.Command(2, 0, 4); }, 8 + 24 + 8 + 32, 6e6},
      {"program of 8 bytes: command, 24 address bits, data",
       [](Chip& c) {
         c.Lut(2, 0x08180402, 0x00002008);
         c.flexspi.Write(0x180, 0x11111111);
         c.flexspi.Write(0x184, 0x22222222);
         c.flexspi.Write(0x14, 1u << 6);  // push one watermark (8 bytes)
       },
       [](Chip& c) { c.Command(2, 0x1000, 8); }, 8 + 24 + 64, 6e6},
  };
  for (const Frame& f : frames) {
    Chip chip;
    chip.FlexspiReady();
    f.setUp(chip);
    const double before = chip.time.seconds;
    f.command(chip);
    EXPECT_NEAR(chip.time.seconds - before, f.clocks / f.hz, 1e-12) << f.what;
    EXPECT_TRUE(chip.violations.all().empty()) << f.what << ::testing::PrintToString(chip.violations.all());
  }
}

// Each LUT instruction reaches the flash on the pads its NUM_PADS field
// gives: a part left in QPI answers its JEDEC ID to 9Fh and a read on four
// pads, and does not hear the same on one pad; eight pads is a mistake (the
// part has four data lines).
TEST(RegisterModels, LutInstructionsUseTheirPads) {
  struct Case {
    const char* what;
    uint32_t pads;  // NUM_PADS: 0 one, 2 four, 3 eight
    uint32_t expected;  // the first three bytes read
    const char* rule;
  };
  const Case cases[] = {{"four pads", 2, 0x1740EF, nullptr},
                        {"one pad", 0, 0xFFFFFF, nullptr},
                        {"eight pads", 3, 0, "LUT instruction on 8 pads"}};
  for (const Case& c : cases) {
    Chip chip;
    chip.FlexspiReady();
    SpiNorModes qpi;
    qpi.qpi = true;
    chip.nor.SetModes(qpi);
    const uint32_t command = (0x01u << 10) | (c.pads << 8) | 0x9F;  // CMD_SDR 9Fh
    const uint32_t read = (0x09u << 10) | (c.pads << 8);             // READ_SDR
    chip.Lut(2, read << 16 | command, 0);
    chip.flexspi.Write(0xB8, 1);
    chip.Command(2, 0, 3);
    if (c.rule) {
      EXPECT_TRUE(chip.violations.Has(c.rule)) << c.what;
      continue;
    }
    EXPECT_EQ(chip.flexspi.Read(0x100) & 0xFFFFFF, c.expected) << c.what;
    EXPECT_TRUE(chip.violations.all().empty()) << c.what << ::testing::PrintToString(chip.violations.all());
  }
}

// On the chip's Timebase an erase keeps the part busy for 45 ms: a driver
// that polls until BUSY clears waits that long; one that goes on after a
// couple of polls has its next command ignored.
TEST(RegisterModels, FlashBusyRunsOnTheTimebase) {
  for (bool waits : {true, false}) {
    Chip chip;
    chip.nor.SetClock(&chip.time.seconds);
    chip.FlexspiReady();
    chip.Lut(2, 0x00000406, 0);           // write enable
    chip.Lut(3, 0x08180420, 0);           // sector erase
    chip.Lut(4, 0x08180402, 0x00002008);  // program 8 bytes
    const uint8_t zeros[4096] = {};
    chip.nor.memory().Write(0x1000, zeros, sizeof zeros);
    chip.Command(2, 0, 0);
    chip.Command(3, 0x1000, 0);
    const double erased = chip.time.seconds;
    int polls = 0;
    while ((chip.PollStatus() & 1) && (waits || polls < 2)) {
      ++polls;
      chip.time.seconds += 10e-6;  // the driver's code between two polls
    }
    chip.Command(2, 0, 0);
    chip.flexspi.Write(0x180, 0x12345678);
    chip.flexspi.Write(0x184, 0x9ABCDEF0);
    chip.flexspi.Write(0x14, 1u << 6);
    chip.Command(4, 0x1000, 8);
    uint8_t first = 0;
    chip.nor.memory().Read(0x1000, &first, 1);
    if (waits) {
      EXPECT_GE(chip.time.seconds - erased, 45e-3);
      EXPECT_LT(chip.time.seconds - erased, 45.1e-3);
      EXPECT_EQ(first, 0x78);
      EXPECT_EQ(chip.nor.counters().ignoredWhileBusy, 0u);
    } else {
      EXPECT_EQ(first, 0xFF);  // erased, not programmed
      EXPECT_EQ(chip.nor.counters().ignoredWhileBusy, 2u);
    }
  }
}

// A fuse program that breaks a timing rule does not happen and sets ERROR.
TEST(RegisterModels, BadFuseTimingBurnsNothing) {
  Chip chip;
  chip.ocotp.Write(0x00, 0x3E770006);
  chip.ocotp.Write(0x20, 0x10);
  EXPECT_EQ(chip.fuses[6], 0u);
  EXPECT_EQ(chip.ocotp.programs(), 0u);
  EXPECT_TRUE(chip.ocotp.Read(0x00) & (1u << 9));
}

// When each watchdog bites, in modelled seconds.
TEST(RegisterModels, WatchdogsBiteUnlessStoppedOrFed) {
  struct Bite {
    const char* what;
    std::function<double(Chip&)> deadline;
    double expected;
  };
  const double toval = 0x400 / RtwdogModel::kLpoHz;
  const Bite bites[] = {
      {"RTWDOG left running", [](Chip& c) { return c.rtwdog.Deadline(); }, toval},
      {"RTWDOG refreshed at 20 ms",
       [](Chip& c) {
         c.time.seconds = 0.020;
         c.rtwdog.Write(0x4, RtwdogModel::kRefreshKey, 4);
         return c.rtwdog.Deadline();
       },
       0.020 + toval},
      {"RTWDOG disabled",
       [](Chip& c) {
         c.RtwdogRunningWithUpdates();
         c.RtwdogUnlockAndDisable();
         return c.rtwdog.Deadline();
       },
       kNever},
      {"WDOG1 power-down counter left on", [](Chip& c) { return c.wdog.Deadline(); },
       WdogModel::kPowerDownSeconds},
      {"WDOG1 power-down counter cleared",
       [](Chip& c) {
         c.wdog.Write(0x8, 0);
         return c.wdog.Deadline();
       },
       kNever},
      {"WDOG1 enabled with WT 3 at 1 s",
       [](Chip& c) {
         c.wdog.Write(0x8, 0);
         c.time.seconds = 1;
         c.wdog.Write(0x0, 0x0334);
         return c.wdog.Deadline();
       },
       1 + 2.0},
  };
  for (const Bite& b : bites) {
    Chip chip;
    EXPECT_DOUBLE_EQ(b.deadline(chip), b.expected) << b.what;
  }
  Chip chip;
  chip.wdog.Write(0x0, 0x0020);  // SRS written as 0
  EXPECT_TRUE(chip.wdog.softwareReset());
}

// Every named field lies in a register the reset table holds, inside 32
// bits, and no two fields of one register overlap.
TEST(RegisterModels, FieldsSitInTheirRegisters) {
  for (size_t i = 0; i < kRegisterFieldCount; ++i) {
    const RegisterField& f = kRegisterFields[i];
    EXPECT_LE(f.shift + f.width, 32u) << f.name;
    bool known = false;
    for (size_t r = 0; r < kResetValueCount; ++r) {
      known |= kResetValues[r].block == f.block && kResetValues[r].offset == f.offset;
    }
    EXPECT_TRUE(known) << f.name << " is in no register of the reset table";
    for (size_t j = i + 1; j < kRegisterFieldCount; ++j) {
      const RegisterField& g = kRegisterFields[j];
      if (g.block == f.block && g.offset == f.offset) {
        EXPECT_EQ(f.mask() & g.mask(), 0u) << f.name << " overlaps " << g.name;
      }
    }
  }
}

// DEVICEADDR: with USBADRA the address waits for the status stage's IN on
// endpoint 0; without it, it applies at once.
TEST(RegisterModels, DeviceAddressWaitsForTheStatusStage) {
  Chip chip;
  chip.UsbReady();
  chip.usb.Write(0x154, (7u << 25) | (1u << 24));
  EXPECT_EQ(chip.usb.EffectiveAddress(), 0u);
  chip.bus.Write32(Chip::kBase + 0x40 + 0, 64u << 16);  // endpoint 0 IN queue head
  chip.bus.Write32(Chip::kBase + 0x40 + 8, Chip::kBase + 0x800);
  chip.bus.Write32(Chip::kBase + 0x800, 1);         // no next descriptor
  chip.bus.Write32(Chip::kBase + 0x800 + 4, 0x80);  // active, no bytes
  chip.usb.Write(0x1B0, 1u << 16);
  std::vector<uint8_t> none;
  std::string error;
  ASSERT_TRUE(chip.usb.CompleteIn(0, 0, &none, &error)) << error;
  EXPECT_EQ(chip.usb.EffectiveAddress(), 7u);
  chip.usb.Write(0x154, 9u << 25);
  EXPECT_EQ(chip.usb.EffectiveAddress(), 9u);
}

// The data toggle of an IN endpoint: one 64-byte packet leaves the device at
// DATA1; after the host's CLEAR_FEATURE(ENDPOINT_HALT) the host expects
// DATA0, so the next transfer is dropped unless ENDPTCTRL1.TXR reset the
// device's side.
TEST(RegisterModels, ClearHaltNeedsTheToggleReset) {
  for (bool txr : {false, true}) {
    Chip chip;
    chip.UsbReady();
    chip.usb.Write(0x1C4, (1u << 23) | (3u << 18) | (1u << 22));  // EP1 TX enabled, interrupt
    auto send = [&chip](uint32_t bytes, std::string* error) {
      const uint32_t qh = Chip::kBase + 0x40 * 3, dtd = Chip::kBase + 0x800;
      chip.bus.Write32(qh, 64u << 16);
      chip.bus.Write32(qh + 8, dtd);
      chip.bus.Write32(dtd, 1);
      chip.bus.Write32(dtd + 4, bytes << 16 | 0x80);
      chip.bus.Write32(dtd + 8, Chip::kBase + 0x1000);
      chip.usb.Write(0x1B0, 1u << 17);
      std::vector<uint8_t> data;
      return chip.usb.CompleteIn(1, 64, &data, error);
    };
    std::string error;
    ASSERT_TRUE(send(64, &error)) << error;
    chip.usb.HostResetsToggle(1);
    if (txr) chip.usb.Write(0x1C4, chip.usb.Read(0x1C4) | (1u << 22));
    EXPECT_EQ(send(64, &error), txr) << error;
    EXPECT_EQ(chip.violations.Has("sends DATA1 where the host expects DATA0"), !txr);
  }
}

// A SETUP that arrives while the previous one is copied: with the
// documented order (clear ENDPTSETUPSTAT, set SUTW, copy, check SUTW, clear
// SUTW) the driver ends up answering the newest request; copying first and
// clearing ENDPTSETUPSTAT afterwards wipes the newest one's flag and answers
// the old request. The answers here are the request's wValue, so the host
// sees which one it got.
TEST(RegisterModels, SetupTripwireKeepsTheNewestSetup) {
  for (bool documented : {true, false}) {
    Chip chip;
    chip.UsbReady();
    const uint32_t qhOut = Chip::kBase, qhIn = Chip::kBase + 0x40, dtd = Chip::kBase + 0x800;
    chip.bus.Write32(qhIn, 64u << 16);
    chip.usb.ArmRacingSetup({0x80, 6, 0x0200, 0, 2});  // arrives at the first SUTW clear
    chip.usb.DeliverSetup({0x80, 6, 0x0100, 0, 2});
    auto copy = [&] { return chip.bus.Read32(qhOut + 0x28) >> 16; };  // wValue
    auto tripwire = [&](bool on) {
      const uint32_t cmd = chip.usb.Read(0x140);
      chip.usb.Write(0x140, on ? cmd | (1u << 13) : cmd & ~(1u << 13));
    };
    auto answer = [&](uint32_t value) {  // prime endpoint 0 IN with 2 bytes
      chip.bus.Write32(Chip::kBase + 0x1000, value);
      chip.bus.Write32(qhIn + 8, dtd);
      chip.bus.Write32(dtd, 1);
      chip.bus.Write32(dtd + 4, 2u << 16 | 0x80);
      chip.bus.Write32(dtd + 8, Chip::kBase + 0x1000);
      chip.usb.Write(0x1B0, 1u << 16);
      while (chip.usb.Read(0x1B0) & (1u << 16)) {
      }
      return (chip.usb.Read(0x1B8) & (1u << 16)) != 0;  // taken?
    };
    // The driver's poll loop: each pending setup, until one is answered.
    bool answered = false;
    for (int round = 0; round < 3 && !answered && (chip.usb.Read(0x1AC) & 1); ++round) {
      uint32_t request = 0;
      if (documented) {
        chip.usb.Write(0x1AC, 1);
        do {
          tripwire(true);
          request = copy();
        } while (!(chip.usb.Read(0x140) & (1u << 13)));
        tripwire(false);
      } else {
        tripwire(true);
        request = copy();
        tripwire(false);
        chip.usb.Write(0x1AC, 1);
      }
      answered = answer(request);
    }
    std::vector<uint8_t> data;
    std::string error;
    ASSERT_TRUE(chip.usb.CompleteIn(0, 2, &data, &error)) << error;
    ASSERT_EQ(data.size(), 2u);
    const uint32_t got = data[0] | data[1] << 8;
    EXPECT_EQ(got, documented ? 0x0200u : 0x0100u) << (documented ? "documented order" : "copy first");
    EXPECT_TRUE(chip.usb.racingSetupDelivered());
  }
}

// The bus reset procedure: the cleanup (ENDPTFLUSH) must come while
// PORTSC1.PR still shows the reset (at least 10 ms); later, only a
// controller reset makes the device whole again.
TEST(RegisterModels, BusResetCleanupWithinTheReset) {
  struct Case {
    double cleanupAfter;
    bool controllerReset;
    bool broken;
  };
  for (const Case& c : {Case{1e-3, false, false}, Case{20e-3, false, true}, Case{20e-3, true, false}}) {
    Chip chip;
    chip.usb.SetTimebase(&chip.time);
    chip.UsbReady();
    chip.usb.StartBusReset();
    chip.time.seconds += c.cleanupAfter;
    EXPECT_EQ((chip.usb.Read(0x184) >> 8) & 1, c.cleanupAfter < 10e-3 ? 1u : 0u);
    chip.usb.Write(0x144, 1u << 6);  // URI
    chip.usb.Write(0x1B4, 0xFFFFFFFF);
    if (c.controllerReset) {
      chip.usb.Write(0x140, 2);  // USBCMD.RST, then attach again
      chip.UsbReady();
    }
    chip.usb.EndBusReset();
    EXPECT_EQ(chip.violations.Has("came after PORTSC1.PR had cleared"), c.broken) << c.cleanupAfter;
  }
}

}  // namespace
}  // namespace talvox::emu
