// Register-level models of the i.MX RT1052 blocks our flashloader drives, for
// the instruction-level emulator. Each model starts from the documented reset
// values (kResetValues), behaves as the reference manual describes and records
// every broken register rule as a violation, so that a driver mistake fails a
// test instead of passing silently. Internal to the emulator.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "card/emulator/register_fields.h"
#include "card/spi_nor.h"
#include "base/text.h"

namespace talvox::emu {

// Memory the models reach by DMA (the USB controller's queue heads,
// transfer descriptors and buffers).
struct Bus {
  std::function<bool(uint32_t, void*, size_t)> read;
  std::function<bool(uint32_t, const void*, size_t)> write;
  uint32_t Read32(uint32_t address) const;
  void Write32(uint32_t address, uint32_t value) const;
};

// Every broken rule, once per rule, with where it was first broken: the start
// of the block of code that made the access (the emulator sets `pc` before
// each register access).
class Violations {
 public:
  void Add(const std::string& text);
  const std::vector<std::string>& all() const { return list_; }
  bool Has(const std::string& part) const;
  uint32_t pc = 0;
  bool pcKnown = false;

 private:
  std::vector<std::string> rules_;
  std::vector<std::string> list_;
};

// How long the emulated chip has run. The emulator advances it from the code
// it executes at the core clock the CCM gives, FlexSPI by the serial frames
// it clocks, and the SPI NOR flash's busy times run on it; register tests
// advance it by hand.
struct Timebase {
  double seconds = 0;
};

// ---- Documented reset values ------------------------------------------------
struct ResetValue {
  Block block;
  uint32_t offset;
  uint32_t value;
  const char* name;
  const char* source;
};

// One table for every register the models hold, each with where its value
// comes from. What the boot ROM changes before the jump is layered on top by
// the emulator (see RomState), never written here.
extern const ResetValue kResetValues[];
extern const size_t kResetValueCount;
uint32_t ResetValueOf(Block block, uint32_t offset);

// ---- Clock controller (CCM, CCM_ANALOG) -------------------------------------
// Holds the registers and derives the clocks from them: the core (AHB) clock
// and the ipg clock the fuse controller and the watchdog's bus clock run at,
// and whether FlexSPI's selected source really runs.
class ClockModel {
 public:
  ClockModel(Violations& violations, const Timebase& time);
  uint32_t ReadCcm(uint32_t offset);
  void WriteCcm(uint32_t offset, uint32_t value);
  uint32_t ReadAnalog(uint32_t offset);
  void WriteAnalog(uint32_t offset, uint32_t value);
  // For the boot ROM's state: a PLL the ROM left running is locked already.
  void SetCcm(uint32_t offset, uint32_t value);
  void SetAnalog(uint32_t offset, uint32_t value);

  bool FlexspiClockOn() const;
  bool OcotpClockOn() const;
  // A CCGRn clock gate (one of the field::kCcgr* fields): not 00.
  bool GateOn(const RegisterField& gate) const;
  // Empty while the USB PHY has its clock: PLL3 (PLL_USB1) powered, locked,
  // not bypassed, with EN_USB_CLKS; else why not.
  std::string UsbClockProblem() const;
  double CoreHz() const { return coreHz_; }
  double IpgHz() const { return ipgHz_; }
  // FlexSPI's serial root clock (flexspi_clk_root) as the CCM derives it;
  // 0 when its source gives nothing.
  double FlexspiHz() const;
  // Empty while FlexSPI's root clock source runs; else why it does not.
  std::string FlexspiClockProblem() const;
  // The PLL lock time assumed here; the reference manual gives no figure
  // shorter than the loop's settling, so this errs on the long side.
  static constexpr double kPllLockSeconds = 100e-6;

 private:
  struct Pll {
    uint32_t offset;
    bool powerBitMeansOn;  // PLL_USB1 has POWER, the others POWERDOWN
  };
  bool PllPowered(uint32_t offset) const;
  bool PllLocked(uint32_t offset) const;
  double PllHz(uint32_t offset) const;
  double PfdHz(uint32_t pllOffset, uint32_t pfdOffset, unsigned index) const;
  void Recompute();

  Violations& violations_;
  const Timebase& time_;
  std::map<uint32_t, uint32_t> ccm_;
  std::map<uint32_t, uint32_t> analog_;
  std::map<uint32_t, double> poweredAt_;  // by PLL register offset
  double periphHz_ = 0;  // periph_clk, before AHB_PODF
  double coreHz_ = 0;
  double ipgHz_ = 0;
};

// ---- Pin multiplexer ---------------------------------------------------------
class IomuxModel {
 public:
  IomuxModel();
  uint32_t Read(uint32_t offset);
  void Write(uint32_t offset, uint32_t value);
  static constexpr uint32_t MuxOffset(unsigned sdB1Pad) { return 0x1D4 + 4 * sdB1Pad; }
  static constexpr uint32_t PadOffset(unsigned sdB1Pad) { return 0x3C4 + 4 * sdB1Pad; }
  uint32_t Mux(unsigned sdB1Pad) const;
  uint32_t Pad(unsigned sdB1Pad) const;
  // Pull enabled, pull rather than keeper, one of the pull-up strengths.
  bool PulledUp(unsigned sdB1Pad) const;

 private:
  std::map<uint32_t, uint32_t> regs_;
};

// ---- FlexSPI ----------------------------------------------------------------
// Each IP command takes its serial frame's time on the Timebase, clock by
// clock as the LUT sequence drives the bus, so the part's busy time and the
// code waiting for it meet on one clock.
class FlexspiModel {
 public:
  FlexspiModel(Violations& violations, SpiNorFlash& nor, const ClockModel& clock,
               const IomuxModel& iomux, Timebase& time);
  uint32_t Read(uint32_t offset);
  void Write(uint32_t offset, uint32_t value);
  // The boot ROM's view after it gave up booting from flash.
  void SetLutLocked(bool locked) { lutLocked_ = locked; }
  void SetRegister(uint32_t offset, uint32_t value) { regs_[offset / 4] = value; }
  uint64_t commands() const { return commands_; }

 private:
  void Trigger();
  void TakeClocks(uint32_t bits, uint32_t pads);
  void Execute();
  void CheckClock(const char* what);
  uint32_t RxWatermark() const { return (((regs_[0xB8 / 4] >> 2) & 0x3F) + 1) * 8; }
  uint32_t TxWatermark() const { return (((regs_[0xBC / 4] >> 2) & 0x1F) + 1) * 8; }
  uint32_t Intr() const;

  Violations& violations_;
  SpiNorFlash& nor_;
  const ClockModel& clock_;
  const IomuxModel& iomux_;
  Timebase& time_;
  double secondsPerClock_ = 0;  // of the serial clock, for the running command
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
  OcotpModel(Violations& violations, const ClockModel& clock, const Timebase& time, uint32_t* fuses,
             size_t fuseWords);
  // The write postamble: after a fuse write's BUSY clears, the next OTP
  // operation must wait this long.
  static constexpr double kWritePostambleSeconds = 2e-6;
  uint32_t Read(uint32_t offset);
  void Write(uint32_t offset, uint32_t value);
  uint32_t programs() const { return programs_; }
  uint32_t reloads() const { return reloads_; }

 private:
  void SetCtrl(uint32_t value);
  void Program(uint32_t value);
  bool ProgramTimingGood();
  bool ReadTimingGood();
  bool PostambleOver(const char* what);
  void CountBusyRead();
  Violations& violations_;
  const ClockModel& clock_;
  const Timebase& time_;
  uint32_t* fuses_;
  size_t fuseWords_;
  std::vector<uint32_t> shadows_;
  uint32_t ctrl_ = 0;
  uint32_t timing_ = 0;
  uint32_t timing2_ = 0;
  uint32_t busyReads_ = 0;
  uint32_t programs_ = 0;
  uint32_t reloads_ = 0;
  bool writing_ = false;               // BUSY belongs to a fuse write
  double writeDoneAt_ = -kNeverDone;   // when that write's BUSY cleared
  static constexpr double kNeverDone = 1e9;
};

// ---- Watchdogs ---------------------------------------------------------------
// Each watchdog exposes when it bites, in Timebase seconds; the emulator
// resets the chip once the modelled time passes it.
constexpr double kNever = std::numeric_limits<double>::infinity();

// RTWDOG (WDOG3): 32-bit CS, CNT, TOVAL, WIN.
class RtwdogModel {
 public:
  RtwdogModel(Violations& violations, const ClockModel& clock, const Timebase& time);
  uint32_t Read(uint32_t offset);
  void Write(uint32_t offset, uint32_t value, unsigned bytes);
  double Deadline() const;
  // The boot ROM's state: `cs` as left, counting from now.
  void SetRomState(uint32_t cs, uint32_t toval);
  // The clocks one count takes on the clock CS.CLK selects.
  static constexpr double kLpoHz = 32768;
  static constexpr double kUnlockWindowBusClocks = 128;
  static constexpr uint32_t kUnlockKey = 0xD928C520, kRefreshKey = 0xB480A602;

 private:
  bool Unlocked();
  bool Clocked(const char* what);
  double TickHz() const;
  Violations& violations_;
  const ClockModel& clock_;
  const Timebase& time_;
  uint32_t cs_, toval_, win_;
  double countingSince_ = 0;
  double unlockedUntil_ = -1;
  uint16_t firstHalf_ = 0;  // of a 16-bit unlock or refresh
  bool halfPending_ = false;
};

// WDOG1 / WDOG2: 16-bit WCR, WSR, WRSR, WICR, WMCR.
class WdogModel {
 public:
  WdogModel(const char* name, Violations& violations, const ClockModel& clock,
            const RegisterField& gate, const Timebase& time);
  uint32_t Read(uint32_t offset);
  void Write(uint32_t offset, uint32_t value);
  double Deadline() const;
  // WCR.SRS written as 0: the software reset our flashloader ends with.
  bool softwareReset() const { return softwareReset_; }
  const char* name() const { return name_; }
  // The boot ROM's state.
  void SetRomState(uint16_t wcr, uint16_t wmcr);
  static constexpr double kPowerDownSeconds = 16;

 private:
  bool Clocked(const char* what);
  const char* name_;
  Violations& violations_;
  const ClockModel& clock_;
  const RegisterField& gate_;
  const Timebase& time_;
  uint16_t wcr_, wmcr_, wicr_;
  uint16_t lastService_ = 0;
  double servicedAt_ = 0;
  bool softwareReset_ = false;
};

// ---- USBPHY1 -------------------------------------------------------------------
// PWD and CTRL with their SET/CLR/TOG aliases (+4, +8, +C). Out of reset
// every power-down bit of PWD is set and CTRL holds SFTRST and CLKGATE: the
// PHY is powered down, held in reset and unclocked, and the controller
// cannot signal on the bus until software brings it out of all three.
class UsbPhyModel {
 public:
  UsbPhyModel();
  uint32_t Read(uint32_t offset);
  void Write(uint32_t offset, uint32_t value);
  // As the boot ROM's serial downloader leaves it: running.
  void SetRomState();
  // Empty while the PHY can carry the bus; else why not.
  std::string Problem() const;

 private:
  std::map<uint32_t, uint32_t> regs_;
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
  // What must hold for the controller to reach the host (the PHY powered
  // and clocked): checked when RS is set; a non-empty answer says why the
  // host sees no device.
  void SetLinkCheck(std::function<std::string()> check) { linkCheck_ = std::move(check); }

  // Device state as the host's side sees it.
  bool attached() const { return (usbcmd_ & 1) != 0 && (usbmode_ & 3) == 2; }
  bool everDetached() const { return detaches_ > 0; }
  // The device polls its status with nothing to do: the emulator pauses.
  bool idle() const { return idlePolls_ >= kIdlePolls; }
  void ResetIdle() { idlePolls_ = 0; }

  // The chip's clock: a bus reset ends by itself once the host's reset
  // signalling is over (kBusResetSeconds), whether or not the firmware has
  // finished with it. Null: the reset lasts until the host ends it.
  void SetTimebase(const Timebase* time) { time_ = time; }
  // TDRST, the host's reset signalling: at least 10 ms (USB 2.0 §7.1.7.5).
  static constexpr double kBusResetSeconds = 10e-3;

  // Host actions: each starts something the firmware must answer; the
  // emulator runs the CPU in between (see Pending*).
  void StartBusReset();
  void EndBusReset();
  bool busResetHandled() const { return (usbsts_ & (1u << 6)) == 0 && prime_ == 0 && pendingPrime_ == 0; }
  void DeliverSetup(const SetupPacket& setup);
  // A SETUP that the host sends while the firmware takes the previous one:
  // it arrives when the firmware next clears USBCMD.SUTW (the end of its
  // copy under the tripwire), as from a host that gave up on the previous
  // request. The firmware must answer this one, not the previous.
  void ArmRacingSetup(const SetupPacket& setup);
  bool racingSetupDelivered() const { return racingDelivered_; }
  // The host's side of an endpoint's data toggle back to DATA0: after
  // SET_CONFIGURATION and CLEAR_FEATURE(ENDPOINT_HALT) (USB 2.0 §9.1.1.5,
  // §9.4.5). The device must reset its own (ENDPTCTRLn.TXR).
  void HostResetsToggle(unsigned endpoint);
  void HostResetsToggles();
  // Which endpoint direction is primed (bit layout of ENDPTSTAT); a prime
  // the controller has not taken yet is taken now.
  uint32_t primed() {
    FinishPrimes();
    return stat_;
  }
  // Primes of endpoint 0 the controller refused (a setup packet pending).
  uint32_t refusedPrimes() const { return refusedPrimes_; }
  bool ep0Stalled() const { return (endptctrl_[0] & 0x00010001u) != 0; }
  // Completes the primed transfer on (endpoint, in): an IN transfer hands its
  // bytes (at most `limit`) to the host, an OUT transfer takes `data`.
  bool CompleteIn(unsigned endpoint, size_t limit, std::vector<uint8_t>* data, std::string* error);
  bool CompleteOut(unsigned endpoint, const std::vector<uint8_t>& data, std::string* error);
  // The address the device answers at. With DEVICEADDR.USBADRA the written
  // address waits in the controller until the next IN transfer on endpoint 0
  // (the SET_ADDRESS status stage) completes; without it, it applies at once.
  uint8_t EffectiveAddress() const { return address_; }
  // The boot ROM's device as the jump leaves it: running in device mode.
  void SetRomState(uint32_t romQueueHeads);

 private:
  struct Primed {
    uint32_t dtd = 0;
  };
  void Prime(uint32_t bits);
  void FinishPrimes();
  void WriteSetup(const SetupPacket& setup);
  bool ResetSignalled() const;
  void CheckBusResetCleanup();
  void ControllerReset();
  uint32_t QueueHead(unsigned endpoint, bool in) const {
    return (listAddr_ & ~0x7FFu) + 64u * (2u * endpoint + (in ? 1u : 0u));
  }
  bool Enabled(unsigned endpoint, bool in) const;
  bool DtdAddress(uint32_t dtd, uint32_t offset, uint32_t* address) const;
  bool CopyBuffer(uint32_t dtd, uint32_t count,
                  const std::function<bool(uint32_t, uint32_t, uint32_t)>& copy) const;
  void Finish(unsigned endpoint, bool in, uint32_t dtd, uint32_t left);

  static constexpr uint32_t kIdlePolls = 64;
  Violations& violations_;
  const Bus& bus_;
  std::function<std::string()> linkCheck_;
  uint32_t usbcmd_ = 0x00080000, usbsts_ = 0, usbintr_ = 0, deviceAddr_ = 0, listAddr_ = 0;
  uint32_t portsc_ = 0, usbmode_ = 0, setupStat_ = 0, prime_ = 0, stat_ = 0, complete_ = 0;
  uint32_t endptctrl_[8] = {};
  uint8_t address_ = 0;
  std::map<uint32_t, Primed> primedTransfers_;  // by ENDPTSTAT bit
  uint32_t detaches_ = 0;
  uint32_t idlePolls_ = 0;
  const Timebase* time_ = nullptr;
  // ENDPTPRIME bits written but not taken yet: the controller takes them
  // once the firmware has read ENDPTPRIME or ENDPTSTAT once more.
  uint32_t pendingPrime_ = 0;
  uint32_t refusedPrimes_ = 0;
  // The bus reset: signalled from resetStartedAt_, for kBusResetSeconds;
  // the firmware's cleanup ends with its ENDPTFLUSH.
  bool resetSignalling_ = false;
  double resetStartedAt_ = 0;
  bool cleanupPending_ = false;
  bool cleanupLate_ = false;
  SetupPacket racing_;
  bool racingArmed_ = false, racingDelivered_ = false;
  // Data toggles of the IN endpoints: the device's next PID and the host's
  // expected one (0: DATA0).
  uint8_t deviceToggle_[8] = {}, hostToggle_[8] = {};
};

}  // namespace talvox::emu
