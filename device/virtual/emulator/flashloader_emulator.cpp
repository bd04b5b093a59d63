// The emulated chip: Unicorn's Cortex-M7 with our register models mapped as
// MMIO, and the USB host that enumerates the firmware and moves its reports.
#include "device/virtual/emulator/flashloader_emulator.h"

#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstring>

#include "device/virtual/emulator/chip_models.h"
#include "device/linux/report_descriptor.h"

namespace talvox {

using emu::SetupPacket;

namespace {

constexpr uint32_t kRamBase = 0x20000000;
constexpr uint32_t kRamSize = 512 * 1024;
constexpr uint32_t kUsbBase = 0x402E0000;
constexpr uint32_t kFlexspiBase = 0x402A8000;
constexpr uint32_t kOcotpBase = 0x401F4000;
constexpr uint32_t kCcmBase = 0x400FC000;
constexpr uint32_t kAnalogBase = 0x400D8000;
constexpr uint32_t kIomuxBase = 0x401F8000;
constexpr uint32_t kWdogBase = 0x400B8000;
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

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string Utf16ToAscii(const std::vector<uint8_t>& descriptor) {
  std::string text;
  for (size_t i = 2; i + 1 < descriptor.size(); i += 2) text += static_cast<char>(descriptor[i]);
  return text;
}

}  // namespace

struct FlashloaderEmulator::Impl {
  explicit Impl(const CardCpuContext& context)
      : context(context),
        clock(violations),
        flexspi(violations, *context.nor, clock, iomux),
        ocotp(violations, clock, context.fuses, std::min<size_t>(context.fuseWords, 64)),
        usb(violations, bus) {
    bus.read = [this](uint32_t address, void* out, size_t length) {
      return uc_mem_read(uc, address, out, length) == UC_ERR_OK;
    };
    bus.write = [this](uint32_t address, const void* data, size_t length) {
      return uc_mem_write(uc, address, data, length) == UC_ERR_OK;
    };
  }
  ~Impl() {
    if (uc) uc_close(uc);
  }

  CardCpuContext context;
  uc_engine* uc = nullptr;
  emu::Violations violations;
  emu::Bus bus;
  emu::ClockModel clock;
  emu::IomuxModel iomux;
  emu::FlexspiModel flexspi;
  emu::OcotpModel ocotp;
  emu::UsbModel usb;
  uint32_t pc = 0;
  bool reset = false;
  // Register callbacks only ask for a pause; it happens at the next block
  // boundary, where the CPU state is whole and the block's address is where
  // to resume.
  bool stopRequested = false;
  uint32_t resumeAt = 0;
  uint64_t blocks = 0;
  uc_hook blockHook = 0;
  uint32_t vtor = 0x00200000;  // the boot ROM's table
  std::string failure;
  FlashloaderEmulatorStats stats;
  unsigned inEndpoint = 1;
  uint16_t inputLength = 65;

  bool alive() const { return failure.empty() && violations.all().empty() && !reset; }

  std::string Why() const {
    if (!failure.empty()) return failure;
    if (!violations.all().empty()) return violations.all().front();
    return reset ? "the chip was reset" : "";
  }

  void Access(const char* block, unsigned size, unsigned expected) {
    if (size != expected) {
      violations.Add(std::string(block) + ": " + std::to_string(size * 8) + "-bit access to a " +
                     std::to_string(expected * 8) + "-bit register");
    }
  }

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

uint64_t UsbRead(uc_engine* uc, uint64_t offset, unsigned size, void* user) {
  auto* self = static_cast<Impl*>(user);
  self->Access("USB", size, 4);
  uint32_t value = self->usb.Read(static_cast<uint32_t>(offset));
  (void)uc;
  if (self->usb.idle()) self->stopRequested = true;
  return value;
}
void UsbWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* self = static_cast<Impl*>(user);
  self->Access("USB", size, 4);
  self->usb.Write(static_cast<uint32_t>(offset), static_cast<uint32_t>(value));
}
uint64_t FlexspiRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* self = static_cast<Impl*>(user);
  self->Access("FlexSPI", size, 4);
  return self->flexspi.Read(static_cast<uint32_t>(offset));
}
void FlexspiWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* self = static_cast<Impl*>(user);
  self->Access("FlexSPI", size, 4);
  self->flexspi.Write(static_cast<uint32_t>(offset), static_cast<uint32_t>(value));
}
uint64_t OcotpRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* self = static_cast<Impl*>(user);
  self->Access("OCOTP", size, 4);
  return self->ocotp.Read(static_cast<uint32_t>(offset));
}
void OcotpWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* self = static_cast<Impl*>(user);
  self->Access("OCOTP", size, 4);
  self->ocotp.Write(static_cast<uint32_t>(offset), static_cast<uint32_t>(value));
}
uint64_t CcmRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* self = static_cast<Impl*>(user);
  self->Access("CCM", size, 4);
  return self->clock.ReadCcm(static_cast<uint32_t>(offset));
}
void CcmWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* self = static_cast<Impl*>(user);
  self->Access("CCM", size, 4);
  self->clock.WriteCcm(static_cast<uint32_t>(offset), static_cast<uint32_t>(value));
}
uint64_t AnalogRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* self = static_cast<Impl*>(user);
  self->Access("CCM_ANALOG", size, 4);
  return self->clock.ReadAnalog(static_cast<uint32_t>(offset));
}
void AnalogWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* self = static_cast<Impl*>(user);
  self->Access("CCM_ANALOG", size, 4);
  self->clock.WriteAnalog(static_cast<uint32_t>(offset), static_cast<uint32_t>(value));
}
uint64_t IomuxRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* self = static_cast<Impl*>(user);
  self->Access("IOMUXC", size, 4);
  return self->iomux.Read(static_cast<uint32_t>(offset));
}
void IomuxWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* self = static_cast<Impl*>(user);
  self->Access("IOMUXC", size, 4);
  self->iomux.Write(static_cast<uint32_t>(offset), static_cast<uint32_t>(value));
}
// WDOG1: its control register is 16 bits wide; SRS (bit 4) written as 0
// resets the chip.
uint64_t WdogRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* self = static_cast<Impl*>(user);
  self->Access("WDOG1", size, 2);
  return offset == 0 ? 0x0030 : 0;
}
void WdogWrite(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* self = static_cast<Impl*>(user);
  self->Access("WDOG1", size, 2);
  if (offset == 0 && !(value & 0x10)) {
    self->reset = true;
    uc_emu_stop(uc);
  }
}

// The system control block: the vector table offset and the core's reset
// request.
uint64_t ScsRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  auto* self = static_cast<Impl*>(user);
  self->Access("SCB", size, 4);
  if (offset == 0xD08) return self->vtor;
  if (offset == 0xD00) return 0x411FC270;  // CPUID: Cortex-M7 r1p0
  return 0;
}
void ScsWrite(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* self = static_cast<Impl*>(user);
  self->Access("SCB", size, 4);
  if (offset == 0xD08) {
    if (value & 0x7F) self->violations.Add("SCB: VTOR " + Hex(static_cast<uint32_t>(value)) + " not aligned");
    self->vtor = static_cast<uint32_t>(value);
  } else if (offset == 0xD0C && (value >> 16) == 0x05FA && (value & 4)) {
    self->reset = true;
    self->stopRequested = true;
  }
  (void)uc;
}

}  // namespace

bool Impl::RunIdle() {
  if (!alive()) return false;
  usb.ResetIdle();
  ++stats.runs;
  stopRequested = false;
  resumeAt = 0;
  blocks = 0;
  uc_err err = uc_emu_start(uc, pc | 1, 0xFFFFFFFE, 0, 0);
  uint32_t next = 0;
  uc_reg_read(uc, UC_ARM_REG_PC, &next);
  pc = resumeAt != 0 ? resumeAt : next;
  if (err != UC_ERR_OK) {
    uint32_t r0 = 0, sp = 0, lr = 0;
    uc_reg_read(uc, UC_ARM_REG_R0, &r0);
    uc_reg_read(uc, UC_ARM_REG_SP, &sp);
    uc_reg_read(uc, UC_ARM_REG_LR, &lr);
    failure = std::string("the CPU stopped: ") + uc_strerror(err) + " at PC " + Hex(pc) + " (R0 " +
              Hex(r0) + ", SP " + Hex(sp) + ", LR " + Hex(lr) + ")";
    return false;
  }
  if (reset) return false;
  if (!usb.idle()) {
    failure = "the firmware did not return to its USB poll loop (PC " + Hex(pc) + ", " +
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
  if (setup.request == 5 && setup.type == 0 && usb.EffectiveAddress() != 0 && !usb.AddressAdvance()) {
    violations.Add("USB: device address changed before the SET_ADDRESS status stage");
  }
  std::vector<uint8_t> none;
  return usb.CompleteIn(0, 0, &none, &failure) && RunIdle();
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
  if (uc_mem_map(uc, kRamBase, kRamSize, UC_PROT_ALL) != UC_ERR_OK) return fail("cannot map RAM");
  std::vector<uint8_t> ram(kRamSize);
  context.ram->Read(0, ram.data(), std::min<size_t>(ram.size(), context.ram->size()));
  uc_mem_write(uc, kRamBase, ram.data(), ram.size());
  struct Region {
    uint32_t base, size;
    uc_cb_mmio_read_t read;
    uc_cb_mmio_write_t write;
  };
  const Region regions[] = {
      {kUsbBase, 0x1000, UsbRead, UsbWrite},         {kFlexspiBase, 0x1000, FlexspiRead, FlexspiWrite},
      {kOcotpBase, 0x1000, OcotpRead, OcotpWrite},   {kCcmBase, 0x1000, CcmRead, CcmWrite},
      {kAnalogBase, 0x1000, AnalogRead, AnalogWrite}, {kIomuxBase, 0x1000, IomuxRead, IomuxWrite},
      {kWdogBase, 0x1000, WdogRead, WdogWrite},       {kScsBase, 0x1000, ScsRead, ScsWrite},
  };
  for (const Region& r : regions) {
    if (uc_mmio_map(uc, r.base, r.size, r.read, this, r.write, this) != UC_ERR_OK) {
      return fail("cannot map registers at " + Hex(r.base));
    }
  }
  uc_hook_add(uc, &blockHook, UC_HOOK_BLOCK,
              reinterpret_cast<void*>(+[](uc_engine* engine, uint64_t address, uint32_t, void* user) {
                auto* self = static_cast<Impl*>(user);
                if (++self->blocks >= kRunBlockLimit) self->stopRequested = true;
                if (!self->stopRequested) return;
                self->resumeAt = static_cast<uint32_t>(address);
                uc_emu_stop(engine);
              }),
              this, 1, 0);
  // The boot ROM jumps on its own stack with its USB device still running.
  uint32_t sp = kRamBase + 0x1F00;
  uc_reg_write(uc, UC_ARM_REG_SP, &sp);
  usb.SetRomState(kRomQueueHeads);
  pc = context.entry & ~1u;
  if (!RunIdle()) return fail(Why());
  if (!usb.everDetached()) return fail("the firmware did not take the boot ROM's device off the bus");
  if (!usb.attached()) return fail("the firmware did not attach to the bus");
  return true;
}

// ---- The card's view ---------------------------------------------------------------

FlashloaderEmulator::FlashloaderEmulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FlashloaderEmulator::~FlashloaderEmulator() = default;

std::unique_ptr<FlashloaderEmulator> FlashloaderEmulator::Start(const CardCpuContext& context,
                                                                std::string* error) {
  auto impl = std::make_unique<Impl>(context);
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

bool FlashloaderEmulator::ResetRequested() const { return impl_->reset; }
std::string FlashloaderEmulator::failure() const { return impl_->reset ? "" : impl_->Why(); }
std::vector<std::string> FlashloaderEmulator::violations() const { return impl_->violations.all(); }

FlashloaderEmulatorStats FlashloaderEmulator::stats() const {
  FlashloaderEmulatorStats stats = impl_->stats;
  stats.flexspiCommands = impl_->flexspi.commands();
  stats.fusePrograms = impl_->ocotp.programs();
  return stats;
}

CardCpuFactory FlashloaderEmulatorFactory() {
  return [](const CardCpuContext& context, std::string* error) -> std::unique_ptr<CardFlashloaderCpu> {
    return FlashloaderEmulator::Start(context, error);
  };
}

}  // namespace talvox
