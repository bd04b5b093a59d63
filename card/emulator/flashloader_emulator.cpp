// The emulated chip: Unicorn's Cortex-M7 with our register models mapped as
// MMIO, and the USB host that enumerates the firmware and moves its reports.
#include "card/emulator/flashloader_emulator.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "card/emulator/chip_models.h"
#include "device/report_descriptor.h"

namespace talvox {

using emu::SetupPacket;

namespace {

// The RAM the default FlexRAM split gives (fuse FLEXRAM_BANK_CFG at 0, as
// the reference manual and NXP's FlexRAM application note AN12077 describe
// it): 128 KB ITCM, 128 KB DTCM, 256 KB OCRAM. Nothing else answers.
struct RamRegion {
  const char* name;
  uint32_t base, size;
};
constexpr RamRegion kItcm = {"ITCM", 0x00000000, 128 * 1024};
constexpr RamRegion kDtcm = {"DTCM", 0x20000000, 128 * 1024};
constexpr RamRegion kOcram = {"OCRAM", 0x20200000, 256 * 1024};
constexpr uint32_t kUsbBase = 0x402E0000;
constexpr uint32_t kFlexspiBase = 0x402A8000;
constexpr uint32_t kOcotpBase = 0x401F4000;
constexpr uint32_t kCcmBase = 0x400FC000;
constexpr uint32_t kAnalogBase = 0x400D8000;
constexpr uint32_t kUsbPhy1Base = 0x400D9000;
constexpr uint32_t kIomuxBase = 0x401F8000;
constexpr uint32_t kWdog1Base = 0x400B8000;
constexpr uint32_t kWdog2Base = 0x400D0000;
constexpr uint32_t kRtwdogBase = 0x400BC000;
constexpr uint32_t kScsBase = 0xE000E000;  // system control space: VTOR, AIRCR
// Where the boot ROM's own queue heads are assumed to be (its OCRAM).
constexpr uint32_t kRomQueueHeads = 0x20200000;
// The address the host gives the device.
constexpr uint8_t kDeviceAddress = 7;
// One run of the CPU between two host actions, in translated blocks
// executed. The firmware's longest bounded waits (2^24 register polls) end
// well within it; reaching it means it hangs. Counted rather than timed:
// Unicorn's own time-out costs a thread and a wake-up per run.
constexpr uint64_t kRunBlockLimit = 1000ull * 1000 * 1000;
// Time is counted, not measured: each executed block costs one core cycle
// per two bytes of Thumb code (one instruction per cycle, most of them
// 16-bit), at the core clock the CCM registers give at that moment. Between
// two host actions (setup, data and status stages, reports) the chip waits
// at least one USB microframe.
constexpr double kBytesPerCycle = 2;
constexpr double kHostActionSeconds = 125e-6;

std::string Utf16ToAscii(const std::vector<uint8_t>& descriptor) {
  std::string text;
  for (size_t i = 2; i + 1 < descriptor.size(); i += 2) text += static_cast<char>(descriptor[i]);
  return text;
}

}  // namespace


const char* RomStateName(RomState state) {
  switch (state) {
    case RomState::SerialDownload: return "serial-download";
    case RomState::AfterFlashBoot: return "after-flash-boot";
    case RomState::WatchdogRunning: return "watchdog-running";
    case RomState::WatchdogsLocked: return "watchdogs-locked";
    case RomState::AfterFirmwareSwitch: return "after-firmware-switch";
  }
  return "";
}

bool ParseRomState(const std::string& text, RomState* state) {
  for (RomState s : {RomState::SerialDownload, RomState::AfterFlashBoot, RomState::WatchdogRunning,
                     RomState::WatchdogsLocked, RomState::AfterFirmwareSwitch}) {
    if (text == RomStateName(s)) {
      *state = s;
      return true;
    }
  }
  return false;
}

struct FlashloaderEmulator::Impl {
  Impl(const CardCpuContext& context, const FlashloaderEmulatorOptions& options)
      : context(context),
        options(options),
        clock(violations, time),
        flexspi(violations, *context.nor, clock, iomux, time),
        ocotp(violations, clock, time, context.fuses,
              std::min<size_t>(context.fuseWords, 64)),
        usb(violations, bus),
        rtwdog(violations, clock, time),
        wdog1("WDOG1", violations, clock, emu::field::kCcgr3Wdog1, time),
        wdog2("WDOG2", violations, clock, emu::field::kCcgr5Wdog2, time) {
    usb.SetTimebase(&time);
    // The controller reaches the host only through a powered, clocked PHY.
    usb.SetLinkCheck([this] {
      std::string why = usbPhy.Problem();
      if (why.empty()) why = clock.UsbClockProblem();
      if (why.empty() && !clock.GateOn(emu::field::kCcgr6Usboh3)) {
        why = std::string("its clock gate (") + emu::field::kCcgr6Usboh3.name + ") is off";
      }
      return why;
    });
    bus.read = [this](uint32_t address, void* out, size_t length) {
      return uc_mem_read(uc, address, out, length) == UC_ERR_OK;
    };
    bus.write = [this](uint32_t address, const void* data, size_t length) {
      return uc_mem_write(uc, address, data, length) == UC_ERR_OK;
    };
    // The part's program and erase times run on the chip's modelled time.
    context.nor->SetClock(&time.seconds);
    erasesBefore = context.nor->counters().sectorErases;
  }
  ~Impl() {
    context.nor->SetClock(nullptr);
    if (uc) uc_close(uc);
  }

  // One block of registers mapped as MMIO: every access goes through the
  // same two callbacks, which note the PC for the violation texts, check the
  // access width (0: the model checks it) and hand over to the model.
  struct Region {
    const char* name;
    uint32_t base, size;
    unsigned width;
    std::function<uint32_t(uint32_t offset, unsigned bytes)> read;
    std::function<void(uint32_t offset, uint32_t value, unsigned bytes)> write;
    Impl* self;
  };

  CardCpuContext context;
  FlashloaderEmulatorOptions options;
  uc_engine* uc = nullptr;
  emu::Violations violations;
  emu::Timebase time;
  emu::Bus bus;
  emu::ClockModel clock;
  emu::IomuxModel iomux;
  emu::FlexspiModel flexspi;
  emu::OcotpModel ocotp;
  emu::UsbModel usb;
  emu::UsbPhyModel usbPhy;
  emu::RtwdogModel rtwdog;
  emu::WdogModel wdog1;
  emu::WdogModel wdog2;
  std::vector<std::unique_ptr<Region>> regions;
  uint32_t pc = 0;
  bool reset = false;
  // Register callbacks only ask for a pause; it happens at the next block
  // boundary, where the CPU state is whole and the block's address is where
  // to resume.
  bool stopRequested = false;
  uint32_t resumeAt = 0;
  uint64_t blocks = 0;
  double deadline = emu::kNever;  // the first watchdog to bite
  double busResetAt = emu::kNever;  // a bus reset the host starts at that time
  double secondsPerByte = 0;      // of code run, at the core clock
  uc_hook blockHook = 0;
  uc_hook faultHook = 0;
  uint32_t instruction = 0;    // where the running block of code starts
  uint32_t vtor = 0x00200000;  // the boot ROM's table
  std::string failure;
  FlashloaderEmulatorStats stats;
  uint64_t erasesBefore = 0;  // the flash's count when this chip started
  unsigned inEndpoint = 1;
  uint16_t inputLength = 65;

  bool alive() const { return failure.empty() && violations.all().empty() && !reset; }

  std::string Why() const {
    if (!failure.empty()) return failure;
    if (!violations.all().empty()) return violations.all().front();
    return reset ? "the chip was reset" : "";
  }

  void Access(const char* block, unsigned size, unsigned expected) {
    if (expected != 0 && size != expected) {
      violations.Add(std::string(block) + ": " + std::to_string(size * 8) + "-bit access to a " +
                     std::to_string(expected * 8) + "-bit register");
    }
  }

  void NotePc() {
    violations.pc = instruction;
    violations.pcKnown = true;
  }

  void AfterAccess() {
    if (time.seconds >= busResetAt) {
      busResetAt = emu::kNever;
      usb.StartBusReset();
    }
    if (usb.idle()) stopRequested = true;
    if (wdog1.softwareReset() || wdog2.softwareReset()) {
      reset = true;
      stopRequested = true;
    }
    deadline = std::min({rtwdog.Deadline(), wdog1.Deadline(), wdog2.Deadline()});
    const double hz = clock.CoreHz();
    secondsPerByte = hz > 0 ? 1 / (kBytesPerCycle * hz) : 0;
  }

  // A watchdog whose time has come resets the chip: the update is lost, so
  // this is a failure, not the reset the flashloader asks for at its end.
  bool WatchdogBit() {
    if (time.seconds < deadline) return false;
    std::string which = rtwdog.Deadline() <= time.seconds  ? "RTWDOG timed out"
                        : wdog1.Deadline() <= time.seconds ? "WDOG1 timed out"
                                                           : "WDOG2 timed out";
    char when[48];
    std::snprintf(when, sizeof when, " after %.3f ms", time.seconds * 1e3);
    failure = which + ": the chip reset" + when + " (in the block at PC " + Hex(instruction, 8) + ")";
    return true;
  }

  void MapRegisters();
  void ApplyRomState();
  bool Boot(std::string* error);
  bool RunIdle();
  bool BusReset();
  bool ControlIn(const SetupPacket& setup, std::vector<uint8_t>* data);
  bool ControlOut(const SetupPacket& setup, const std::vector<uint8_t>& data);
  bool Enumerate(HidAttributes* attributes, HidCaps* caps, std::string* manufacturer,
                 std::string* product);
};

namespace {

using Impl = FlashloaderEmulator::Impl;

uint64_t RegionRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* region = static_cast<Impl::Region*>(user);
  Impl* self = region->self;
  self->NotePc();
  self->Access(region->name, size, region->width);
  uint32_t value = region->read(static_cast<uint32_t>(offset), size);
  self->AfterAccess();
  return value;
}

void RegionWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* region = static_cast<Impl::Region*>(user);
  Impl* self = region->self;
  self->NotePc();
  self->Access(region->name, size, region->width);
  region->write(static_cast<uint32_t>(offset), static_cast<uint32_t>(value), size);
  self->AfterAccess();
}

}  // namespace

void Impl::MapRegisters() {
  using Read = std::function<uint32_t(uint32_t, unsigned)>;
  using Write = std::function<void(uint32_t, uint32_t, unsigned)>;
  struct Entry {
    const char* name;
    uint32_t base;
    unsigned width;
    Read read;
    Write write;
  };
  const Entry table[] = {
      {"USB", kUsbBase, 4, [this](uint32_t o, unsigned) { return usb.Read(o); },
       [this](uint32_t o, uint32_t v, unsigned) { usb.Write(o, v); }},
      {"FlexSPI", kFlexspiBase, 4, [this](uint32_t o, unsigned) { return flexspi.Read(o); },
       [this](uint32_t o, uint32_t v, unsigned) { flexspi.Write(o, v); }},
      {"OCOTP", kOcotpBase, 4, [this](uint32_t o, unsigned) { return ocotp.Read(o); },
       [this](uint32_t o, uint32_t v, unsigned) { ocotp.Write(o, v); }},
      {"CCM", kCcmBase, 4, [this](uint32_t o, unsigned) { return clock.ReadCcm(o); },
       [this](uint32_t o, uint32_t v, unsigned) { clock.WriteCcm(o, v); }},
      {"CCM_ANALOG", kAnalogBase, 4, [this](uint32_t o, unsigned) { return clock.ReadAnalog(o); },
       [this](uint32_t o, uint32_t v, unsigned) { clock.WriteAnalog(o, v); }},
      {"USBPHY1", kUsbPhy1Base, 4, [this](uint32_t o, unsigned) { return usbPhy.Read(o); },
       [this](uint32_t o, uint32_t v, unsigned) { usbPhy.Write(o, v); }},
      {"IOMUXC", kIomuxBase, 4, [this](uint32_t o, unsigned) { return iomux.Read(o); },
       [this](uint32_t o, uint32_t v, unsigned) { iomux.Write(o, v); }},
      {"WDOG1", kWdog1Base, 2, [this](uint32_t o, unsigned) { return wdog1.Read(o); },
       [this](uint32_t o, uint32_t v, unsigned) { wdog1.Write(o, v); }},
      {"WDOG2", kWdog2Base, 2, [this](uint32_t o, unsigned) { return wdog2.Read(o); },
       [this](uint32_t o, uint32_t v, unsigned) { wdog2.Write(o, v); }},
      // CNT takes 16-bit keys when CS.CMD32EN is clear: the model checks widths.
      {"RTWDOG", kRtwdogBase, 0, [this](uint32_t o, unsigned) { return rtwdog.Read(o); },
       [this](uint32_t o, uint32_t v, unsigned bytes) { rtwdog.Write(o, v, bytes); }},
      // The system control block: the vector table offset and the core's
      // reset request.
      {"SCB", kScsBase, 4,
       [this](uint32_t o, unsigned) -> uint32_t {
         if (o == 0xD08) return vtor;
         if (o == 0xD00) return 0x411FC270;  // CPUID: Cortex-M7 r1p0
         return 0;
       },
       [this](uint32_t o, uint32_t v, unsigned) {
         if (o == 0xD08) {
           if (v & 0x7F) violations.Add("SCB: VTOR " + Hex(v, 8) + " not aligned");
           vtor = v;
         } else if (o == 0xD0C && (v >> 16) == 0x05FA && (v & 4)) {
           reset = true;
           stopRequested = true;
         }
       }},
  };
  for (const Entry& e : table) {
    regions.push_back(std::make_unique<Region>(Region{e.name, e.base, 0x1000, e.width, e.read,
                                                      e.write, this}));
  }
}

// What the boot ROM leaves behind, layered on the reset values. The ROM's
// own code is not public; where the reference manual does not say what it
// does, the value is marked assumed, chosen so that the states differ where
// a driver could wrongly rely on one of them.
void Impl::ApplyRomState() {
  // All states: the ROM's USB serial downloader ran, so PLL3 (USB1 PLL) is
  // powered, enabled, locked, not bypassed, with its USB clocks on (the USB
  // PHY needs it: reference manual, USB PHY clocking); its device still runs.
  clock.SetAnalog(0x10, 0x00003040);
  usbPhy.SetRomState();
  usb.SetRomState(kRomQueueHeads);
  // Assumed: the power-down counters of WDOG1/2 (16 s from reset) would
  // reset a chip that waits minutes in serial download; the ROM must have
  // cleared WMCR.PDE.
  wdog1.SetRomState(0x0030, 0x0000);
  wdog2.SetRomState(0x0030, 0x0000);
  // Assumed: the ROM waits for the host far longer than RTWDOG's reset
  // time-out (TOVAL 0x400 LPO counts, about 31 ms), so in the first two
  // states it has disabled it and left updates allowed.
  constexpr uint32_t kRtwdogReset = 0x00002980, kUpdate = 1u << 5, kEnable = 1u << 7;
  switch (options.romState) {
    case RomState::SerialDownload:
      // Assumed: clocks on the 24 MHz oscillator, periph_clk2 = osc, AHB and
      // ipg undivided: core and ipg 24 MHz. FlexSPI, its clock and pins at
      // their reset values.
      clock.SetCcm(0x18, (0x2DAE8324 & ~(3u << 12)) | (1u << 12));  // PERIPH_CLK2_SEL osc
      clock.SetCcm(0x14, (0x000A8300 & ~0x1F00u) | (1u << 25));     // periph_clk2, /1, /1
      rtwdog.SetRomState((kRtwdogReset & ~kEnable) | kUpdate, 0x400);
      break;
    case RomState::AfterFlashBoot:
    case RomState::AfterFirmwareSwitch: {
      // Assumed: ARM PLL at 792 MHz (DIV_SELECT 66), ARM_PODF /2: core 396
      // MHz, ipg 99 MHz; PLL2 at 528 MHz. After a firmware switch: as the
      // firmware ran them, taken to be what the ROM's flash boot set up.
      clock.SetAnalog(0x00, 0x00002042);
      clock.SetAnalog(0x30, 0x00002001);
      // Assumed: the ROM clocked FlexSPI from PLL3 PFD0 (FRAC 24: 360 MHz)
      // divided by 8, muxed GPIO_SD_B1_05..11 to FlexSPI A with a keeper
      // (pad 0x10F1), enabled the module leaving MCR0's FIFO routing at its
      // reset value, set flash A1 to 16 MB and locked the LUT it used.
      clock.SetAnalog(0xF0, 0x13111018);
      clock.SetCcm(0x1C, (0x04900000 & ~((7u << 23) | (3u << 29))) | (3u << 29) | (7u << 23));
      for (unsigned pad = 5; pad <= 11; ++pad) {
        iomux.Write(emu::IomuxModel::MuxOffset(pad), 1);
        iomux.Write(emu::IomuxModel::PadOffset(pad), 0x10F1);
      }
      flexspi.SetRegister(0x00, 0xFFFF80C0);
      flexspi.SetRegister(0x60, 16 * 1024);
      flexspi.SetLutLocked(true);
      rtwdog.SetRomState((kRtwdogReset & ~kEnable) | kUpdate, 0x400);
      if (options.romState == RomState::AfterFirmwareSwitch) {
        // The mode switch does not power the flash off: it stays in the
        // modes the firmware's execute-in-place left it in.
        SpiNorModes modes;
        modes.continuousRead = true;
        modes.qpi = true;  // taken only by a part that has QPI
        modes.fourByteAddress = true;
        modes.extendedAddress = 1;  // both taken only above 16 MB
        context.nor->SetModes(modes);
      }
      break;
    }
    case RomState::WatchdogRunning:
      // Assumed: PLL2 at 528 MHz drives AHB directly (PRE_PERIPH_CLK_SEL
      // PLL2): core 528 MHz, ipg 132 MHz. RTWDOG runs as reset starts it (EN,
      // LPO clock, TOVAL 0x400) with its counter at 0 at the jump; with CS as
      // reset leaves it (UPDATE clear) nothing could ever turn it off, which
      // the ROM's own long wait rules out, so updates are assumed allowed.
      clock.SetAnalog(0x30, 0x00002001);
      clock.SetCcm(0x18, 0x2DAE8324 & ~(3u << 18));
      rtwdog.SetRomState(kRtwdogReset | kUpdate, 0x400);
      break;
    case RomState::WatchdogsLocked:
      // Assumed: clocks as in SerialDownload. RTWDOG as reset leaves CS
      // (enabled, UPDATE clear: locked until the next reset), kept alive by
      // the ROM up to the jump; WDOG1 enabled with a 2 s time-out (WT 3), as
      // a ROM started through the watchdog-enable fuse would leave it. WDE is
      // write-once, so both can only be refreshed.
      clock.SetCcm(0x18, (0x2DAE8324 & ~(3u << 12)) | (1u << 12));
      clock.SetCcm(0x14, (0x000A8300 & ~0x1F00u) | (1u << 25));
      rtwdog.SetRomState(kRtwdogReset, 0x400);
      wdog1.SetRomState(0x0030 | (3u << 8) | (1u << 2), 0x0000);
      break;
  }
  if (options.watchdogGatesOff) {
    // WDOG2's and RTWDOG's clock gates off (CCGR5 CG5, CG2); WDOG1's
    // (CCGR3 CG8) too unless the state has it running.
    const uint32_t ccgr5 = clock.ReadCcm(emu::field::kCcgr5Wdog2.offset);
    clock.SetCcm(emu::field::kCcgr5Wdog2.offset,
                 emu::Set(emu::Set(ccgr5, emu::field::kCcgr5Wdog2, 0), emu::field::kCcgr5Wdog3, 0));
    if (options.romState != RomState::WatchdogsLocked) {
      const uint32_t ccgr3 = clock.ReadCcm(emu::field::kCcgr3Wdog1.offset);
      clock.SetCcm(emu::field::kCcgr3Wdog1.offset, emu::Set(ccgr3, emu::field::kCcgr3Wdog1, 0));
    }
  }
  // A chip whose PLL3 is as reset leaves it has never run its USB PHY
  // either: USBPHY1 at its reset values too (powered down, in reset).
  if (options.pll3AtReset) {
    clock.SetAnalog(0x10, 0x00012000);
    usbPhy = emu::UsbPhyModel();
  }
  AfterAccess();
}

bool Impl::RunIdle() {
  if (!alive()) return false;
  usb.ResetIdle();
  ++stats.runs;
  time.seconds += kHostActionSeconds;
  if (WatchdogBit()) return false;
  stopRequested = false;
  resumeAt = 0;
  blocks = 0;
  uc_err err = uc_emu_start(uc, pc | 1, 0xFFFFFFFE, 0, 0);
  uint32_t next = 0;
  uc_reg_read(uc, UC_ARM_REG_PC, &next);
  pc = resumeAt != 0 ? resumeAt : next;
  if (!failure.empty()) return false;  // a bus fault or a watchdog stopped it
  if (err != UC_ERR_OK) {
    uint32_t r0 = 0, sp = 0, lr = 0;
    uc_reg_read(uc, UC_ARM_REG_R0, &r0);
    uc_reg_read(uc, UC_ARM_REG_SP, &sp);
    uc_reg_read(uc, UC_ARM_REG_LR, &lr);
    failure = std::string("the CPU stopped: ") + uc_strerror(err) + " at PC " + Hex(pc, 8) + " (R0 " +
              Hex(r0, 8) + ", SP " + Hex(sp, 8) + ", LR " + Hex(lr, 8) + ")";
    return false;
  }
  if (reset) return false;
  if (!usb.idle()) {
    failure = "the firmware did not return to its USB poll loop (PC " + Hex(pc, 8) + ", " +
              std::to_string(blocks) + " blocks)";
    return false;
  }
  return alive();
}

bool Impl::BusReset() {
  usb.StartBusReset();
  if (!RunIdle()) return false;
  if (!usb.busResetHandled()) {
    failure = "the firmware did not handle the bus reset";
    return false;
  }
  usb.EndBusReset();
  return RunIdle();
}

bool Impl::ControlIn(const SetupPacket& setup, std::vector<uint8_t>* data) {
  usb.DeliverSetup(setup);
  if (!RunIdle()) return false;
  char what[64];
  std::snprintf(what, sizeof what, "request %02X %02X %04X", setup.type, setup.request, setup.value);
  if (usb.ep0Stalled()) {
    failure = std::string(what) + " stalled";
    return false;
  }
  if (!(usb.primed() & (1u << 16))) {
    failure = std::string(what) + ": no data stage";
    return false;
  }
  if (!usb.CompleteIn(0, setup.length, data, &failure) || !RunIdle()) return false;
  // Status stage: a zero-length OUT packet.
  if (!(usb.primed() & 1u)) {
    failure = std::string(what) + ": no status stage";
    return false;
  }
  return usb.CompleteOut(0, {}, &failure) && RunIdle();
}

bool Impl::ControlOut(const SetupPacket& setup, const std::vector<uint8_t>& data) {
  usb.DeliverSetup(setup);
  if (!RunIdle()) return false;
  char what[64];
  std::snprintf(what, sizeof what, "request %02X %02X %04X", setup.type, setup.request, setup.value);
  if (usb.ep0Stalled()) {
    failure = std::string(what) + " stalled";
    return false;
  }
  if (!data.empty()) {
    if (!(usb.primed() & 1u)) {
      failure = std::string(what) + ": no data stage";
      return false;
    }
    if (!usb.CompleteOut(0, data, &failure) || !RunIdle()) return false;
  }
  if (!(usb.primed() & (1u << 16))) {
    failure = std::string(what) + ": no status stage";
    return false;
  }
  // The host sends the status stage to the old address: the new one may
  // only apply once that stage is done (DEVICEADDR.USBADRA stages it).
  if (setup.request == 5 && setup.type == 0 && usb.EffectiveAddress() != 0) {
    violations.Add("USB: device address changed before the SET_ADDRESS status stage");
  }
  std::vector<uint8_t> none;
  if (!usb.CompleteIn(0, 0, &none, &failure)) return false;
  // The host's data toggles start at DATA0 again (USB 2.0 §9.1.1.5, §9.4.5).
  if (setup.type == 0x00 && setup.request == 9) usb.HostResetsToggles();
  if (setup.type == 0x02 && setup.request == 1 && setup.value == 0) {
    usb.HostResetsToggle(setup.index & 0x0F);
  }
  return RunIdle();
}

bool Impl::Enumerate(HidAttributes* attributes, HidCaps* caps, std::string* manufacturer,
                     std::string* product) {
  std::vector<uint8_t> device;
  if (!BusReset() || !ControlIn({0x80, 6, 0x0100, 0, 64}, &device) || !BusReset()) return false;
  if (!ControlOut({0x00, 5, kDeviceAddress, 0, 0}, {})) return false;
  if (usb.EffectiveAddress() != kDeviceAddress) {
    failure = "the device does not answer at address " + std::to_string(kDeviceAddress);
    return false;
  }
  if (!ControlIn({0x80, 6, 0x0100, 0, 18}, &device)) return false;
  if (device.size() != 18 || device[1] != 1) {
    failure = "bad device descriptor";
    return false;
  }
  attributes->vendorId = static_cast<uint16_t>(device[8] | device[9] << 8);
  attributes->productId = static_cast<uint16_t>(device[10] | device[11] << 8);
  attributes->versionNumber = static_cast<uint16_t>(device[12] | device[13] << 8);

  std::vector<uint8_t> config;
  if (!ControlIn({0x80, 6, 0x0200, 0, 9}, &config) || config.size() != 9) return false;
  uint16_t total = static_cast<uint16_t>(config[2] | config[3] << 8);
  if (!ControlIn({0x80, 6, 0x0200, 0, total}, &config) || config.size() != total) return false;
  uint16_t reportLength = 0;
  bool interrupt = false;
  for (size_t at = 0; at + 2 <= config.size() && config[at] >= 2; at += config[at]) {
    if (config[at + 1] == 0x21 && at + 8 < config.size()) {
      reportLength = static_cast<uint16_t>(config[at + 7] | config[at + 8] << 8);
    }
    if (config[at + 1] == 5 && at + 3 < config.size() && (config[at + 2] & 0x80) && (config[at + 3] & 3) == 3) {
      inEndpoint = config[at + 2] & 0x0F;
      interrupt = true;
    }
  }
  if (reportLength == 0 || !interrupt) {
    failure = "no HID interface with an interrupt IN endpoint";
    return false;
  }
  std::vector<uint8_t> text;
  if (!ControlIn({0x80, 6, 0x0300, 0, 255}, &text)) return false;
  if (!ControlIn({0x80, 6, static_cast<uint16_t>(0x0300 | device[14]), 0x0409, 255}, &text)) return false;
  *manufacturer = Utf16ToAscii(text);
  if (!ControlIn({0x80, 6, static_cast<uint16_t>(0x0300 | device[15]), 0x0409, 255}, &text)) return false;
  *product = Utf16ToAscii(text);
  if (!ControlOut({0x00, 9, 1, 0, 0}, {})) return false;
  if (!ControlOut({0x21, 0x0A, 0, 0, 0}, {})) return false;
  std::vector<uint8_t> report;
  if (!ControlIn({0x81, 6, 0x2200, 0, reportLength}, &report)) return false;
  HidReportLengths lengths;
  if (!ParseReportDescriptor(report.data(), report.size(), &lengths, &failure)) return false;
  caps->inputReportByteLength = lengths.inputReportByteLength;
  caps->outputReportByteLength = lengths.outputReportByteLength;
  inputLength = lengths.inputReportByteLength;
  return alive();
}

bool Impl::Boot(std::string* error) {
  auto fail = [&](const std::string& text) {
    *error = text;
    return false;
  };
  if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc) != UC_ERR_OK) {
    uc = nullptr;
    return fail("cannot open the emulator");
  }
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M7);
  for (const RamRegion& r : {kItcm, kDtcm, kOcram}) {
    if (uc_mem_map(uc, r.base, r.size, UC_PROT_ALL) != UC_ERR_OK) {
      return fail(std::string("cannot map ") + r.name);
    }
  }
  // The card keeps what the host wrote from 0x20000000 on; only its DTCM
  // part exists on the chip.
  std::string outside;
  context.ram->ForEachBlock([&](uint32_t address, const uint8_t* data) {
    if (address + 4096 <= kDtcm.size || !outside.empty()) return;
    for (uint32_t i = 0; i < 4096; ++i) {
      if (data[i] != 0 && address + i >= kDtcm.size) {
        outside = Hex(kDtcm.base + address + i, 8);
        return;
      }
    }
  });
  if (!outside.empty()) {
    return fail("the image has bytes at " + outside +
                ", past the 128 KB of DTCM the default FlexRAM split gives: that RAM does not "
                "exist");
  }
  std::vector<uint8_t> ram(kDtcm.size);
  context.ram->Read(0, ram.data(), std::min<size_t>(ram.size(), context.ram->size()));
  uc_mem_write(uc, kDtcm.base, ram.data(), ram.size());
  MapRegisters();
  for (const auto& r : regions) {
    if (uc_mmio_map(uc, r->base, r->size, RegionRead, r.get(), RegionWrite, r.get()) != UC_ERR_OK) {
      return fail("cannot map registers at " + Hex(r->base, 8));
    }
  }
  uc_hook_add(
      uc, &blockHook, UC_HOOK_BLOCK,
      reinterpret_cast<void*>(+[](uc_engine* engine, uint64_t address, uint32_t size, void* user) {
        auto* self = static_cast<Impl*>(user);
        // Called for every block of a few instructions: kept to a store, a
        // multiply and two compares. Unicorn's PC inside a block stays at the
        // block's start, so that is where the texts place a broken rule: a
        // hook on every instruction would name the very one, at about a sixth
        // of the emulator's time.
        self->instruction = static_cast<uint32_t>(address);
        self->time.seconds += size * self->secondsPerByte;
        if (self->time.seconds >= self->deadline && self->WatchdogBit()) {
          uc_emu_stop(engine);
          return;
        }
        if (++self->blocks >= kRunBlockLimit) self->stopRequested = true;
        if (!self->stopRequested) return;
        self->resumeAt = static_cast<uint32_t>(address);
        uc_emu_stop(engine);
      }),
      this, 1, 0);
  // Anything outside the RAM above and the mapped registers is a bus fault.
  uc_hook_add(uc, &faultHook, UC_HOOK_MEM_UNMAPPED,
              reinterpret_cast<void*>(+[](uc_engine*, uc_mem_type type, uint64_t address, int size,
                                          int64_t, void* user) -> bool {
                auto* self = static_cast<Impl*>(user);
                uint32_t at = type == UC_MEM_FETCH_UNMAPPED ? static_cast<uint32_t>(address)
                                                            : self->instruction;
                const char* what = type == UC_MEM_FETCH_UNMAPPED   ? "instruction fetch from"
                                   : type == UC_MEM_WRITE_UNMAPPED ? "write to"
                                                                   : "read of";
                self->failure = "bus fault: " + std::to_string(size * 8) + "-bit " + what +
                                " unmapped address " + Hex(static_cast<uint32_t>(address), 8) +
                                (type == UC_MEM_FETCH_UNMAPPED ? " (PC " : " (in the block at PC ") +
                                Hex(at, 8) + ")";
                return false;
              }),
              this, 1, 0);
  // The boot ROM jumps on its own stack with its USB device still running.
  uint32_t sp = kDtcm.base + 0x1F00;
  uc_reg_write(uc, UC_ARM_REG_SP, &sp);
  ApplyRomState();
  pc = context.entry & ~1u;
  if (!RunIdle()) return fail(Why());
  if (!usb.everDetached()) return fail("the firmware did not take the boot ROM's device off the bus");
  if (!usb.attached()) return fail("the firmware did not attach to the bus");
  return true;
}

// ---- The card's view ---------------------------------------------------------------

FlashloaderEmulator::FlashloaderEmulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FlashloaderEmulator::~FlashloaderEmulator() = default;

std::unique_ptr<FlashloaderEmulator> FlashloaderEmulator::Start(
    const CardCpuContext& context, const FlashloaderEmulatorOptions& options, std::string* error) {
  auto impl = std::make_unique<Impl>(context, options);
  if (!impl->Boot(error)) return nullptr;
  std::unique_ptr<FlashloaderEmulator> emulator(new FlashloaderEmulator(std::move(impl)));
  if (!emulator->Reenumerate(error)) return nullptr;
  return emulator;
}

bool FlashloaderEmulator::Reenumerate(std::string* error) {
  if (!impl_->Enumerate(&attributes_, &caps_, &manufacturer_, &product_)) {
    *error = impl_->Why();
    return false;
  }
  return true;
}

bool FlashloaderEmulator::SendOutputReport(const uint8_t* report, size_t length) {
  if (!impl_->alive() || length == 0) return false;
  std::vector<uint8_t> data(report, report + length);
  return impl_->ControlOut({0x21, 9, static_cast<uint16_t>(0x0200 | report[0]), 0,
                            static_cast<uint16_t>(length)},
                           data);
}

bool FlashloaderEmulator::HasInputReport() {
  return impl_->alive() && (impl_->usb.primed() & (1u << (16 + impl_->inEndpoint))) != 0;
}

bool FlashloaderEmulator::TakeInputReport(std::vector<uint8_t>* report) {
  if (!HasInputReport()) return false;
  if (!impl_->usb.CompleteIn(impl_->inEndpoint, impl_->inputLength, report, &impl_->failure)) return false;
  // Let the firmware go on to its next report (or its reset); a report
  // taken stays taken even when the chip resets right after it.
  impl_->RunIdle();
  return true;
}

CardFlashloaderCpu::ControlOutcome FlashloaderEmulator::Control(
    uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
    const std::vector<uint8_t>& out, std::vector<uint8_t>* in) {
  if (!impl_->alive()) return ControlOutcome::Failed;
  SetupPacket setup{requestType, request, value, index, length};
  in->clear();
  bool done = (requestType & 0x80) ? impl_->ControlIn(setup, in) : impl_->ControlOut(setup, out);
  if (done) return ControlOutcome::Answered;
  // A stall is the firmware's answer, not a fault: the next SETUP clears it.
  if (impl_->usb.ep0Stalled() && impl_->violations.all().empty() && !impl_->reset) {
    impl_->failure.clear();
    return ControlOutcome::Stalled;
  }
  return ControlOutcome::Failed;
}

bool FlashloaderEmulator::ControlInWhileRacing(const uint8_t* setup, const uint8_t* racing,
                                               std::vector<uint8_t>* in, std::string* error) {
  auto packet = [](const uint8_t* b) {
    return SetupPacket{b[0], b[1], static_cast<uint16_t>(b[2] | b[3] << 8),
                       static_cast<uint16_t>(b[4] | b[5] << 8), static_cast<uint16_t>(b[6] | b[7] << 8)};
  };
  const SetupPacket second = packet(racing);
  impl_->usb.ArmRacingSetup(second);
  impl_->usb.DeliverSetup(packet(setup));
  bool done = impl_->RunIdle();
  if (done && !impl_->usb.racingSetupDelivered()) {
    impl_->failure = "the firmware never cleared USBCMD.SUTW: the racing setup was not sent";
    done = false;
  }
  // The host waits for the answer to its newest request only.
  if (done) {
    if (!(impl_->usb.primed() & (1u << 16))) {
      impl_->failure = "no data stage for the newest setup packet";
      done = false;
    } else {
      done = impl_->usb.CompleteIn(0, second.length, in, &impl_->failure) && impl_->RunIdle() &&
             (impl_->usb.primed() & 1u) && impl_->usb.CompleteOut(0, {}, &impl_->failure) &&
             impl_->RunIdle();
    }
  }
  if (!done) *error = impl_->Why();
  return done;
}

bool FlashloaderEmulator::SendOutputReportWithBusReset(const uint8_t* report, size_t length,
                                                       double afterSeconds, std::string* error) {
  impl_->busResetAt = impl_->time.seconds + afterSeconds;
  std::vector<uint8_t> data(report, report + length);
  const SetupPacket setup{0x21, 9, static_cast<uint16_t>(0x0200 | report[0]), 0,
                          static_cast<uint16_t>(length)};
  // The transfer itself may be lost in the reset; what counts is that the
  // device comes back.
  impl_->usb.DeliverSetup(setup);
  if (impl_->RunIdle() && (impl_->usb.primed() & 1u)) {
    std::string lost;
    if (impl_->usb.CompleteOut(0, data, &lost)) impl_->RunIdle();
  }
  // Run on until the firmware has had the reset (its erase may take a while).
  for (int i = 0; i < 100 && impl_->busResetAt != emu::kNever && impl_->alive(); ++i) impl_->RunIdle();
  if (impl_->alive()) {
    impl_->usb.EndBusReset();
    impl_->RunIdle();
  }
  if (!impl_->alive()) {
    *error = impl_->Why();
    return false;
  }
  return Reenumerate(error);
}

bool FlashloaderEmulator::ResetRequested() const { return impl_->reset; }
std::string FlashloaderEmulator::failure() const { return impl_->reset ? "" : impl_->Why(); }
// The chip's own work only: the microframe each host action waits is the
// USB transfer time, which the card charges for every report itself.
double FlashloaderEmulator::modeledSeconds() const {
  return impl_->time.seconds - static_cast<double>(impl_->stats.runs) * kHostActionSeconds;
}
std::vector<std::string> FlashloaderEmulator::violations() const { return impl_->violations.all(); }

FlashloaderEmulatorStats FlashloaderEmulator::stats() const {
  FlashloaderEmulatorStats stats = impl_->stats;
  stats.flexspiCommands = impl_->flexspi.commands();
  stats.fusePrograms = impl_->ocotp.programs();
  stats.sectorErases = impl_->context.nor->counters().sectorErases - impl_->erasesBefore;
  stats.seconds = impl_->time.seconds;
  return stats;
}

CardCpuFactory FlashloaderEmulatorFactory(RomState romState) {
  return [romState](const CardCpuContext& context,
                    std::string* error) -> std::unique_ptr<CardFlashloaderCpu> {
    FlashloaderEmulatorOptions options;
    options.romState = romState;
    return FlashloaderEmulator::Start(context, options, error);
  };
}

}  // namespace talvox
