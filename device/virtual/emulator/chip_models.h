// Register-level models of the i.MX RT1052 blocks our flashloader drives, for
// the instruction-level emulator. Each model keeps the registers the driver
// uses, behaves as the reference manual describes and records every broken
// register rule as a violation, so that a driver mistake fails a test instead
// of passing silently. Internal to the emulator.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "device/virtual/spi_nor.h"

namespace talvox::emu {

// Memory the models reach by DMA (the USB controller's queue heads,
// transfer descriptors and buffers).
struct Bus {
  std::function<bool(uint32_t, void*, size_t)> read;
  std::function<bool(uint32_t, const void*, size_t)> write;
  uint32_t Read32(uint32_t address) const;
  void Write32(uint32_t address, uint32_t value) const;
};

class Violations {
 public:
  void Add(const std::string& text);
  const std::vector<std::string>& all() const { return list_; }

 private:
  std::vector<std::string> list_;
};

// ---- Clock controller (CCM, CCM_ANALOG) and pin multiplexer ------------------
// Plain registers with the values the boot ROM's serial downloader is assumed
// to leave (see docs): ARM PLL 792 MHz / 2 as AHB, ipg = AHB / 4 = 99 MHz,
// FlexSPI and fuse-controller clock gates off.
class ClockModel {
 public:
  ClockModel(Violations& violations);
  uint32_t ReadCcm(uint32_t offset);
  void WriteCcm(uint32_t offset, uint32_t value);
  uint32_t ReadAnalog(uint32_t offset);
  void WriteAnalog(uint32_t offset, uint32_t value);
  bool FlexspiClockOn() const;
  bool OcotpClockOn() const;
  static constexpr uint32_t kIpgHz = 99000000;  // what the reset values above give

 private:
  Violations& violations_;
  std::map<uint32_t, uint32_t> ccm_;
  std::map<uint32_t, uint32_t> analog_;
};

class IomuxModel {
 public:
  uint32_t Read(uint32_t offset);
  void Write(uint32_t offset, uint32_t value);
  // GPIO_SD_B1_06..09 (chip select, clock, DATA0, DATA1) on FlexSPI.
  bool FlexspiPinsMuxed() const;

 private:
  std::map<uint32_t, uint32_t> regs_;
};

// ---- FlexSPI ----------------------------------------------------------------
class FlexspiModel {
 public:
  FlexspiModel(Violations& violations, SpiNorFlash& nor, const ClockModel& clock,
               const IomuxModel& iomux);
  uint32_t Read(uint32_t offset);
  void Write(uint32_t offset, uint32_t value);
  uint64_t commands() const { return commands_; }

 private:
  void Trigger();
  void Execute();
  void CheckClock(const char* what);
  uint32_t RxWatermark() const { return (((regs_[0xB8 / 4] >> 2) & 0x3F) + 1) * 8; }
  uint32_t TxWatermark() const { return (((regs_[0xBC / 4] >> 2) & 0x1F) + 1) * 8; }
  uint32_t Intr() const;

  Violations& violations_;
  SpiNorFlash& nor_;
  const ClockModel& clock_;
  const IomuxModel& iomux_;
  uint32_t regs_[0x300 / 4] = {};
  bool lutLocked_ = false;
  bool keyWritten_ = false;
  bool busy_ = false;         // an IP command waits for TX data
  bool done_ = false;
  bool error_ = false;
  bool grantError_ = false;
  std::deque<uint8_t> tx_;
  std::vector<uint8_t> streamed_;  // TX data the running command has taken
  std::deque<uint8_t> rx_;
  uint64_t commands_ = 0;
};

// ---- OCOTP ------------------------------------------------------------------
class OcotpModel {
 public:
  OcotpModel(Violations& violations, const ClockModel& clock, uint32_t* fuses, size_t fuseWords);
  uint32_t Read(uint32_t offset);
  void Write(uint32_t offset, uint32_t value);
  uint32_t programs() const { return programs_; }

 private:
  void SetCtrl(uint32_t value);
  Violations& violations_;
  const ClockModel& clock_;
  uint32_t* fuses_;
  size_t fuseWords_;
  std::vector<uint32_t> shadows_;
  uint32_t ctrl_ = 0;
  uint32_t timing_ = 0x060D9755;  // reset value: timing for a 24 MHz clock
  uint32_t busyReads_ = 0;
  uint32_t programs_ = 0;
};

// ---- USB OTG1 device controller and the host on its port ----------------------
struct SetupPacket {
  uint8_t type = 0, request = 0;
  uint16_t value = 0, index = 0, length = 0;
};

class UsbModel {
 public:
  UsbModel(Violations& violations, const Bus& bus);
  uint32_t Read(uint32_t offset);
  void Write(uint32_t offset, uint32_t value);

  // Device state as the host's side sees it.
  bool attached() const { return (usbcmd_ & 1) != 0 && (usbmode_ & 3) == 2; }
  bool everDetached() const { return detaches_ > 0; }
  // The device polls its status with nothing to do: the emulator pauses.
  bool idle() const { return idlePolls_ >= kIdlePolls; }
  void ResetIdle() { idlePolls_ = 0; }

  // Host actions: each starts something the firmware must answer; the
  // emulator runs the CPU in between (see Pending*).
  void StartBusReset();
  void EndBusReset();
  bool busResetHandled() const { return (usbsts_ & (1u << 6)) == 0 && prime_ == 0; }
  void DeliverSetup(const SetupPacket& setup);
  // Which endpoint direction is primed (bit layout of ENDPTSTAT).
  uint32_t primed() const { return stat_; }
  bool ep0Stalled() const { return (endptctrl_[0] & 0x00010001u) != 0; }
  // Completes the primed transfer on (endpoint, in): an IN transfer hands its
  // bytes (at most `limit`) to the host, an OUT transfer takes `data`.
  bool CompleteIn(unsigned endpoint, size_t limit, std::vector<uint8_t>* data, std::string* error);
  bool CompleteOut(unsigned endpoint, const std::vector<uint8_t>& data, std::string* error);
  // After a SET_ADDRESS status stage: the address the device now answers at.
  uint8_t EffectiveAddress() const;
  bool AddressAdvance() const { return (deviceAddr_ & (1u << 24)) != 0; }
  // The boot ROM's device as the jump leaves it: running in device mode.
  void SetRomState(uint32_t romQueueHeads);

 private:
  struct Primed {
    uint32_t dtd = 0;
  };
  void Prime(uint32_t bits);
  void ControllerReset();
  uint32_t QueueHead(unsigned endpoint, bool in) const {
    return (listAddr_ & ~0x7FFu) + 64u * (2u * endpoint + (in ? 1u : 0u));
  }
  bool Enabled(unsigned endpoint, bool in) const;
  bool DtdAddress(uint32_t dtd, uint32_t offset, uint32_t* address) const;
  void Finish(unsigned endpoint, bool in, uint32_t dtd, uint32_t left);

  static constexpr uint32_t kIdlePolls = 64;
  Violations& violations_;
  const Bus& bus_;
  uint32_t usbcmd_ = 0x00080000, usbsts_ = 0, usbintr_ = 0, deviceAddr_ = 0, listAddr_ = 0;
  uint32_t portsc_ = 0, usbmode_ = 0, setupStat_ = 0, prime_ = 0, stat_ = 0, complete_ = 0;
  uint32_t endptctrl_[8] = {};
  std::map<uint32_t, Primed> primedTransfers_;  // by ENDPTSTAT bit
  uint32_t detaches_ = 0;
  uint32_t idlePolls_ = 0;
};

}  // namespace talvox::emu
