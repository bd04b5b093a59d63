// Our flashloader's exact image, executed instruction by instruction on an
// emulated Cortex-M7 (Unicorn), with register-level models of the blocks it
// drives: the USB OTG1 device controller (this side plays the USB host), the
// FlexSPI controller in front of the card's SPI NOR model, the fuse
// controller, clocks, pins and the watchdog that resets the chip.
//
// A separate library: builds without libunicorn leave it out and the card
// keeps its built-in flashloader model.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "card/virtual_card.h"

namespace talvox {

struct FlashloaderEmulatorStats {
  uint64_t runs = 0;              // times the CPU was started and paused again
  uint64_t flexspiCommands = 0;   // IP commands the firmware issued
  uint32_t fusePrograms = 0;
  uint64_t sectorErases = 0;  // erase commands the flash took while this chip ran
  double seconds = 0;         // modelled time the chip ran
};

// What the boot ROM may have left behind when it jumps to the downloaded
// image. Each is the chip's reset state with the ROM's changes on top; see
// ApplyRomState for every value and where it comes from.
enum class RomState {
  // Serial download entered directly (boot pins): FlexSPI untouched,
  // clocks on the 24 MHz oscillator.
  SerialDownload,
  // Serial download after the ROM failed to boot from flash: FlexSPI
  // configured and its LUT locked by the ROM, PLLs up, ipg 99 MHz.
  AfterFlashBoot,
  // As SerialDownload but with RTWDOG left running as reset starts it, and
  // faster clocks (ipg 132 MHz).
  WatchdogRunning,
  // Watchdogs the firmware cannot turn off: RTWDOG running with its
  // configuration locked, WDOG1 enabled (as the ROM's watchdog fuse leaves
  // it); both must be refreshed for as long as the loader runs.
  WatchdogsLocked,
  // Serial download reached from the running firmware (the mode switch),
  // with no power cycle of the flash: clocks, FlexSPI and its pins as that
  // firmware ran them, and the flash in the modes its execute-in-place left:
  // continuous read, QPI where the part has it, and on parts above 16 MB
  // 4-byte address mode with the extended address register at 1.
  AfterFirmwareSwitch,
};
const char* RomStateName(RomState state);
bool ParseRomState(const std::string& text, RomState* state);

struct FlashloaderEmulatorOptions {
  RomState romState = RomState::SerialDownload;
  // PLL3 (PLL_USB1) as reset leaves it, powered down and bypassed, whatever
  // the state says, and USBPHY1 as reset leaves it (powered down, in reset,
  // clocks gated): a chip that never ran its USB PHY, which cannot enumerate
  // until the flashloader starts both. A ROM that talks USB has them
  // running; the flashloader still must not take that for granted.
  bool pll3AtReset = false;
  // The watchdogs' clock gates off whatever the state says, as a running
  // firmware that gated the clocks of blocks it did not use leaves them
  // (the gates are on at reset): the flashloader must turn each on before
  // it touches that watchdog.
  bool watchdogGatesOff = false;
};

class FlashloaderEmulator : public CardFlashloaderCpu {
 public:
  ~FlashloaderEmulator() override;
  // Loads the card's RAM, starts at context.entry and enumerates the device.
  static std::unique_ptr<FlashloaderEmulator> Start(const CardCpuContext& context,
                                                    const FlashloaderEmulatorOptions& options,
                                                    std::string* error);

  HidAttributes attributes() const override { return attributes_; }
  HidCaps caps() const override { return caps_; }
  std::string manufacturer() const override { return manufacturer_; }
  std::string product() const override { return product_; }
  bool SendOutputReport(const uint8_t* report, size_t length) override;
  bool TakeInputReport(std::vector<uint8_t>* report) override;
  bool HasInputReport() override;
  bool ResetRequested() const override;
  std::string failure() const override;
  double modeledSeconds() const override;
  ControlOutcome Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                         uint16_t length, const std::vector<uint8_t>& out,
                         std::vector<uint8_t>* in) override;

  // Every register rule the firmware broke so far.
  std::vector<std::string> violations() const;
  FlashloaderEmulatorStats stats() const;
  // Plays a bus reset and a new enumeration (as after a host's port reset).
  bool Reenumerate(std::string* error);
  // A control IN request (8 setup bytes) during whose handling the host
  // sends `racing` (8 bytes): it arrives as the firmware clears USBCMD.SUTW
  // after copying the first. The answer must be the racing request's.
  bool ControlInWhileRacing(const uint8_t* setup, const uint8_t* racing, std::vector<uint8_t>* in,
                            std::string* error);
  // An output report, with a bus reset that the host starts `afterSeconds`
  // of chip time later (during the command's flash work), then a new
  // enumeration: true when the device comes back with no broken rule.
  bool SendOutputReportWithBusReset(const uint8_t* report, size_t length, double afterSeconds,
                                    std::string* error);

  struct Impl;

 private:
  explicit FlashloaderEmulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  HidAttributes attributes_;
  HidCaps caps_;
  std::string manufacturer_;
  std::string product_;
};

// For VirtualCardConfig::emulator.
CardCpuFactory FlashloaderEmulatorFactory(RomState romState = RomState::SerialDownload);

}  // namespace talvox
