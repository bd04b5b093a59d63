// A virtual TALVOX card: the chip's boot ROM with its Serial Download
// Protocol, the flashloader that the tool starts in RAM, the SPI NOR flash
// behind it, the fuses, the running audio firmware's USB identity and the
// re-enumeration between them. It plays the card at report level, so that the
// probe, the transport and the engine can be tested without hardware, and it
// can misbehave on demand (see CardFault).
//
// The card is a passive object: a host side (the in-process VirtualCardLayer
// or the socket server) hands it output reports and takes its input reports.
// Time (re-enumeration delay, timing model) is measured on the Clock given at
// construction. All public members are thread-safe; sleeping for the timing
// model happens outside the card's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/clock.h"
#include "device/hid_device.h"
#include "card/sparse_memory.h"
#include "card/spi_nor.h"

namespace talvox {

// What the card presents on the bus right now.
enum class CardMode {
  Absent,       // off the bus (re-enumerating, or unplugged for good)
  Running,      // the audio firmware: a USB device that is not a HID boot device
  BootRom,      // the chip's boot ROM HID device (SDP)
  Flashloader,  // the flashloader in RAM: same HID identity, extended commands
};
const char* CardModeName(CardMode mode);

// How the card starts. PowerOn decides as the chip does: the firmware when the
// flash is bootable and the boot-fuse-select fuse is burnt, else the boot ROM.
enum class CardStartMode { PowerOn, Running, BootRom, Flashloader };
// "auto", "running", "rom", "flashloader".
bool ParseCardStartMode(const std::string& text, CardStartMode* mode);

// The USB device descriptor fields of a running card.
struct UsbIdentity {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t bcdDevice = 0;
};
constexpr UsbIdentity kTalvoxCardA{0x20B1, 0x0008, 0x06C5};
constexpr UsbIdentity kTalvoxCardB{0x152A, 0x85DD, 0x06F2};

// GET_DESCRIPTOR(string) with this index makes the running firmware reboot
// into the boot ROM.
constexpr uint8_t kModeSwitchStringIndex = 0xD9;

// The register that tells boot ROM from flashloader, and what it holds.
constexpr uint32_t kCardModeRegister = 0x400FC010;
constexpr uint32_t kCardModeRegisterValue = 0x00000001;
constexpr uint32_t kCardFlashloaderMark = 0xA5B60000;  // OR-ed in by the flashloader

// Answer words, as numbers (the wire carries them little-endian, except the
// HAB state, which is defined by its bytes 56 78 78 56 / 12 34 34 12).
constexpr uint32_t kCardHabOpen = 0x56787856;
constexpr uint32_t kCardHabClosed = 0x12343412;
constexpr uint32_t kCardWriteFileComplete = 0x88888888;
constexpr uint32_t kCardSkipDcdAck = 0x900DD009;
constexpr uint32_t kCardRomNoError = 0xF0F0F0F0;  // ERROR_STATUS before any error
// Status word of a boot-ROM command that failed: this base OR the command
// code (0x33CC0B0B for a refused JUMP_ADDRESS). ERROR_STATUS repeats the last.
constexpr uint32_t kCardRomErrorBase = 0x33CC0000;
// Flashloader status words.
constexpr uint32_t kCardLoaderOk = 0;
constexpr uint32_t kCardLoaderBadArgument = 0x5AA1;    // address, count or fuse out of range
constexpr uint32_t kCardLoaderUnknownCommand = 0x5AA2;
constexpr uint32_t kCardLoaderVerifyFailed = 0x5AA5;   // its own read-back after programming

// The boot ROM sends its security report (id 3) as the id and the four HAB
// bytes; every other input report is kInputReportLength.
constexpr size_t kCardRomSecurityReportLength = 5;

// The RAM that WRITE_FILE can reach (the chip's tightly coupled data RAM).
constexpr uint32_t kCardRamBase = 0x20000000;
constexpr uint32_t kCardRamSize = 512 * 1024;

constexpr uint32_t kCardSectorSize = 4096;
constexpr uint32_t kCardPageSize = 256;
constexpr uint32_t kCardFuseWords = 256;
// The boot-fuse-select bit: fuse word 6, value 0x10.
constexpr uint32_t kCardBootFuseWord = 6;
constexpr uint32_t kCardBootFuseBit = 0x10;
// The chip's unique ID: fuse words 1 and 2 (CFG0, CFG1), burnt at the chip
// factory. Each virtual card burns its own, derived from its port, when its
// words are blank. Fuse word w shadows at 0x401F4400 + 0x10 * w, which the
// boot ROM's READ_REGISTER reads like any other register.
constexpr uint32_t kCardUidFuseWord0 = 1;
constexpr uint32_t kCardUidFuseWord1 = 2;
constexpr uint32_t kCardFuseShadowBase = 0x401F4400;

// Flash capacity from the ID's high byte (0x05: 64 KB; 0x10..0x19: 2 << c);
// 0 for any other code. Such a part still works as a 64 KB flash in the card,
// so that a tool that refuses it can be tested.
uint32_t CardFlashCapacity(uint16_t flashId);

enum class CardFlashPart { ByCapacity, W25Q256FV };

// ---- Timing model -----------------------------------------------------------

enum class CardTimingModel { Off, HighSpeed, FullSpeed };
// "off", "hs", "fs".
bool ParseCardTimingModel(const std::string& text, CardTimingModel* model);

// Costs the card sleeps on its Clock. A report moves as ceil(length /
// packetBytes) interrupt transactions, one per interval: high speed 1024-byte
// packets each 125 us microframe (output report 250 us, input 125 us); full
// speed 64-byte packets each 1 ms frame (output 17 ms, input 2 ms). Flash
// times are typical serial NOR datasheet values. The flashloader's own reads
// of the flash (blank checks, compares, its read-back after programming) cost
// their serial frames: one frame per 256-byte page, command and 3-byte
// address then the data, one bit per clock on one pad at the FlexSPI clock.
struct CardTiming {
  uint32_t packetBytes = 0;     // 0: the timing model is off
  uint32_t intervalUs = 0;
  uint32_t sectorEraseUs = 45000;
  uint32_t pageProgramUs = 400;
  uint32_t statusWriteUs = 10000;
  uint32_t flashClockHz = 30857142;  // PLL3 PFD0 (480 MHz x 18 / 35) / 8; 0: reads are free
};
CardTiming CardTimingFor(CardTimingModel model);

// ---- Faults -----------------------------------------------------------------

enum class CardFaultKind {
  NoAnswer,       // the report never comes; the rest of that answer is lost too
  ShortReport,    // the report arrives one byte short (64 bytes instead of 65, 4 instead of 5)
  WrongReportId,  // report id 3 arrives as 4 and 4 as 3
  HabClosed,      // the security report says 12 34 34 12
  WrongAck,       // WRITE_FILE / SKIP_DCD_HEADER acknowledged with status 0
  BadSector,      // read-back of a sector corrupted until program attempt k (or forever)
  StuckBits,      // byte 0 of a sector cannot be erased: the flashloader's verify fails
  NoFlashloader,  // a valid jump leaves the bus and the card never comes back
  Unplug,         // the card leaves the bus for good instead of sending the report
};

enum class CardFaultTrigger {
  Always,     // every report the fault can apply to
  AtReport,   // once, at the first applicable input report from number `report` on
  OnCommand,  // the answers to `command` (every time, or only its `occurrence`-th time)
};

struct CardFault {
  CardFaultKind kind = CardFaultKind::NoAnswer;
  CardFaultTrigger trigger = CardFaultTrigger::Always;
  uint64_t report = 0;      // AtReport: 1-based number of the card's input report
  uint16_t command = 0;     // OnCommand: the code as the tool names it (0x15A5 PROGRAM_SECTOR)
  uint32_t occurrence = 0;  // OnCommand: 0 = every time, n = only the n-th time
  uint32_t address = 0;     // BadSector, StuckBits: flash address inside the sector
  uint32_t attempt = 0;     // BadSector: read-back right from this program on; 0 never
};

// Parses one fault: KIND[@TRIGGER], TRIGGER = N (input report number) |
// COMMAND[#n] (name such as PROGRAM_SECTOR, or 0x15A5); for bad-sector and
// stuck-bits @ADDRESS[:K]. Kinds: no-answer, short, wrong-id, hab-closed,
// wrong-ack, bad-sector, stuck-bits, no-flashloader, unplug.
// Examples: "no-answer@12", "hab-closed@READ_FLASH_ID", "wrong-ack@WRITE_FILE",
// "bad-sector@0x3000:3", "bad-sector@0x3000", "no-flashloader", "unplug@40".
bool ParseCardFault(const std::string& text, CardFault* fault, std::string* error);
std::string FormatCardFault(const CardFault& fault);

// ---- A flashloader that really runs --------------------------------------------

// The flashloader image that WRITE_FILE put in the card's RAM, running on an
// emulated CPU after a good JUMP_ADDRESS (instead of the card's built-in
// flashloader model). The card hands it the host's reports and takes its
// answers; the CPU shares the card's NOR flash and fuse words. Called with the
// card's lock held.
class CardFlashloaderCpu {
 public:
  virtual ~CardFlashloaderCpu() = default;
  // What the device enumerated with (valid once the factory returned it).
  virtual HidAttributes attributes() const = 0;
  virtual HidCaps caps() const = 0;
  virtual std::string manufacturer() const = 0;
  virtual std::string product() const = 0;
  // One output report as SET_REPORT on endpoint 0; false: the device did
  // not take it.
  virtual bool SendOutputReport(const uint8_t* report, size_t length) = 0;
  // The next input report on the interrupt endpoint; false: none is coming.
  virtual bool TakeInputReport(std::vector<uint8_t>* report) = 0;
  virtual bool HasInputReport() = 0;
  // The firmware asked for a chip reset.
  virtual bool ResetRequested() const = 0;
  // Why the device stopped working (broken register rules, a fault), or "".
  virtual std::string failure() const = 0;
  // How long the chip has run so far in modelled time (code at its core
  // clock, flash frames and busy waits), in seconds; 0 when not modelled.
  // The card adds it to its device time.
  virtual double modeledSeconds() const { return 0; }
  // Any other control request on endpoint 0, as a host's USB stack sends it
  // (descriptors, configuration, SET_IDLE...), for a card served as a real USB
  // device. IN: the data stage in *in. Stalled when the firmware stalled it.
  enum class ControlOutcome { Answered, Stalled, Failed };
  virtual ControlOutcome Control(uint8_t /*requestType*/, uint8_t /*request*/,
                                 uint16_t /*value*/, uint16_t /*index*/, uint16_t /*length*/,
                                 const std::vector<uint8_t>& /*out*/,
                                 std::vector<uint8_t>* /*in*/) {
    return ControlOutcome::Failed;
  }
};

struct CardCpuContext {
  const SparseMemory* ram = nullptr;  // the card's RAM at 0x20000000
  uint32_t entry = 0;                 // the IVT's entry (Thumb address)
  SpiNorFlash* nor = nullptr;
  uint32_t* fuses = nullptr;
  size_t fuseWords = 0;
  // Which card this is (its port): what makes one emulated chip differ from
  // the next, such as its unique ID.
  std::string card;
  std::function<void(const std::string&)> log;
};

// Starts the CPU at the entry and plays the host through enumeration; null
// with *error when the device never came up.
using CardCpuFactory =
    std::function<std::unique_ptr<CardFlashloaderCpu>(const CardCpuContext&, std::string* error)>;

// ---- Configuration, counters --------------------------------------------------

struct VirtualCardConfig {
  std::string name = "card";
  // The port the card is plugged into (DeviceLayer::PortOf): the same in
  // every mode, as a real card's USB port is. Empty: the card's name.
  std::string port;
  CardStartMode startMode = CardStartMode::PowerOn;
  UsbIdentity running = kTalvoxCardA;
  uint8_t productStringIndex = 2;     // iProduct of the running firmware
  uint16_t hidProductId = 0x0130;     // boot ROM and flashloader
  uint16_t hidRelease = 0x0001;
  uint16_t flashId = 0x16EF;          // manufacturer in the low byte, capacity code high
  // Which part of that capacity: by default one with every instruction the
  // capacity allows (above 16 MB: 12h and 21h, no QPI; up to 16 MB: QPI);
  // W25Q256FV: 32 MB with QPI and without 12h/21h (flashId 0x18EF).
  CardFlashPart flashPart = CardFlashPart::ByCapacity;
  // Status registers 1, 2, 3 of a card without a state file.
  uint8_t statusRegisters[3] = {0x00, 0x02, 0x60};
  // The part ignores WRITE_STATUS (sent without write enable), so its
  // protection can never be lifted.
  bool statusWriteNeedsWriteEnable = false;
  uint32_t reenumerateMs = 300;
  CardTimingModel timing = CardTimingModel::Off;
  // The built-in flashloader model as it was before it skipped needless work:
  // every erase carried out at once, every page programmed. For comparisons.
  bool loaderDoesAllWork = false;
  std::vector<CardFault> faults;
  // Flash, status registers and fuses are kept here when not empty.
  std::string stateFile;
  // Set: a good JUMP_ADDRESS runs the downloaded image on this emulated CPU
  // instead of the built-in flashloader model.
  CardCpuFactory emulator;
};

// One command report, as the card read it.
struct CardCommandRecord {
  CardMode mode = CardMode::Absent;
  uint16_t code = 0;  // as the tool names it: report byte 1 | byte 2 << 8
  uint32_t address = 0;
  uint8_t format = 0;
  uint32_t count = 0;
  uint32_t data = 0;
};

struct CardCounters {
  uint64_t outputReports = 0;   // accepted while on the bus
  uint64_t inputReports = 0;    // produced, including those a fault swallowed
  uint64_t lostReports = 0;     // swallowed by a fault
  uint32_t busDepartures = 0;   // times the card left the bus
  uint32_t stateSaves = 0;
  std::vector<CardCommandRecord> commands;  // in arrival order
  std::map<uint32_t, uint32_t> sectorErases;    // by sector address
  std::map<uint32_t, uint32_t> sectorPrograms;  // PROGRAM_SECTOR commands per sector
};

// ---- The card -------------------------------------------------------------------

// Locking: every public member takes the card's mutex itself (sleeping for the
// timing model, PayOwed, happens after it lets go). A member whose name ends in
// Locked expects the caller to hold the mutex already; every private member
// that needs the mutex carries the suffix. The others: PayOwed runs after the
// lock is let go, ReportCostUs reads only the fixed timing, Log only writes
// the event line.
class VirtualCard {
 public:
  // Outcome of a GET_DESCRIPTOR(string) control request.
  enum class ControlOutcome {
    NotPresent,  // no running card on the bus: the request cannot be sent
    Answered,    // the descriptor is in *descriptor
    Stalled,     // an index the firmware does not know
    ModeSwitch,  // index 0xD9: the firmware reboots into the boot ROM
  };

  VirtualCard(VirtualCardConfig config, Clock& clock);
  ~VirtualCard();  // saves a changed state
  VirtualCard(const VirtualCard&) = delete;
  VirtualCard& operator=(const VirtualCard&) = delete;

  const VirtualCardConfig& config() const { return config_; }
  const std::string& port() const { return config_.port.empty() ? config_.name : config_.port; }
  Clock& clock() { return clock_; }

  // ---- Bus --------------------------------------------------------------------
  CardMode mode();
  bool IsHidPresent();  // boot ROM or flashloader on the bus
  // Changes each time the card leaves the bus; handles opened under an older
  // generation are dead.
  uint64_t busGeneration();
  // Microseconds until an absent card comes back; 0 when present or gone for good.
  uint64_t UsUntilReturn();
  // Power off and on: comes back at once, as CardStartMode::PowerOn decides.
  void PowerCycle();
  // Leaves the bus for good (until PowerCycle).
  void Unplug();

  // ---- Host side: HID ----------------------------------------------------------
  HidAttributes hidAttributes() const;
  HidCaps hidCaps() const;
  std::string manufacturerString() const;
  std::string productString() const;
  // A host handle was opened: its input buffer starts empty, so reports nobody
  // read before are dropped.
  void OnHandleOpened();
  // One output report (id first) from a handle of `generation`. False when the
  // card is not on the bus under that generation: the report is lost.
  bool ReceiveOutputReport(uint64_t generation, const uint8_t* report, size_t length);
  // The next input report for a handle of `generation`. A handle whose card left
  // the bus still gets the reports sent before it left. False: none will come.
  bool NextInputReport(uint64_t generation, std::vector<uint8_t>* report);
  bool HasInputFor(uint64_t generation);

  // While the emulated flashloader runs (a handle of `generation`): one
  // control request answered by its emulated USB controller. Nothing when no
  // emulated flashloader runs: the card's own descriptors answer then.
  std::optional<CardFlashloaderCpu::ControlOutcome> EmulatedControl(
      uint64_t generation, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
      uint16_t length, const std::vector<uint8_t>& out, std::vector<uint8_t>* in);

  // ---- Host side: the running firmware --------------------------------------------
  ControlOutcome GetStringDescriptor(uint8_t index, uint16_t language, uint16_t length,
                                     std::vector<uint8_t>* descriptor);

  // ---- Inspection and set-up ----------------------------------------------------------
  uint32_t flashCapacity() const { return flash_.size(); }
  std::vector<uint8_t> ReadFlash(uint32_t address, size_t length);
  std::vector<uint8_t> ReadSector(uint32_t sectorIndex);
  void WriteFlash(uint32_t address, const std::vector<uint8_t>& data);  // raw, for set-up
  size_t AllocatedFlashSectors();
  std::vector<uint8_t> ReadRam(uint32_t address, size_t length);
  uint32_t Fuse(uint32_t word);
  void SetFuse(uint32_t word, uint32_t value);  // ORs, as programming does
  uint8_t StatusRegister(int index);
  void SetStatusRegister(int index, uint8_t value);
  // FlexSPI configuration block and IVT valid and the boot fuse burnt.
  bool IsFlashBootable();
  CardCounters counters();
  // What the flash itself did, which is less than the commands asked for
  // where the flashloader skipped needless erases and pages of 0xFF.
  SpiNorFlash::Counters flashCounters();
  // Total device time of the timing model (USB transfers and flash work).
  uint64_t modeledDeviceUs();
  // Called with a line for each command and bus change (for `card serve -v`).
  void SetEventLog(std::function<void(const std::string&)> log);

  // ---- Persistence ---------------------------------------------------------------------
  // Loads config().stateFile when it exists (a missing file is a new card) and
  // powers the card on again if it starts in PowerOn mode.
  bool LoadState(std::string* error);
  // Writes the state file now (temp file and rename). True when there is none.
  bool SaveState(std::string* error);
  // Saves when something changed since the last save.
  bool FlushState(std::string* error);
  // The whole flash, C bytes, unwritten bytes as 0xFF.
  bool SaveFlashImage(const std::string& path, std::string* error);

 private:
  enum class Role : uint8_t { Hab, Status, Ack, Data };
  struct PendingReport {
    std::vector<uint8_t> bytes;
    Role role = Role::Status;
    uint16_t command = 0;
    uint32_t occurrence = 0;
  };
  struct DataPhase {
    bool active = false;
    uint16_t command = 0;
    uint32_t address = 0;
    uint32_t count = 0;
    std::vector<uint8_t> data;
  };
  struct FlashStream {
    bool active = false;
    uint32_t address = 0;
    uint32_t remaining = 0;
    uint16_t command = 0;
    uint32_t occurrence = 0;
  };

  void UpdateBusLocked();
  void PowerOnLocked();
  void LeaveBusLocked(CardMode next, bool forever);
  bool IsFlashBootableLocked();
  void ChargeLocked(uint64_t us);
  uint64_t ReportCostUs(size_t length) const;
  uint64_t TakeOwedLocked(bool answerComplete);
  void PayOwed(uint64_t us);  // sleeps outside the lock
  void Log(const std::string& line);

  void HandleCommandLocked(const uint8_t* report, size_t length);
  void HandleDataLocked(const uint8_t* report, size_t length);
  void BeginDataPhaseLocked(const CardCommandRecord& command);
  void FinishDataPhaseLocked();
  void HandleRomCommandLocked(const CardCommandRecord& command);
  void HandleLoaderCommandLocked(const CardCommandRecord& command);
  bool CheckJumpLocked(uint32_t address);
  bool StartCpuLocked(uint32_t ivtAddress);
  void ForwardToCpuLocked(const uint8_t* report, size_t length);
  void ProgramFlashLocked(uint32_t address, const uint8_t* data, uint32_t count);
  bool LoaderReadMatchesLocked(uint32_t address, const uint8_t* expected, uint32_t count);
  void EraseUnlessBlankLocked(uint32_t sector);
  void SettleHeldEraseLocked();
  void ChargeCpuLocked();

  void QueueHabLocked();
  void QueueStatusLocked(uint32_t status, Role role = Role::Status,
                         const uint8_t* extra = nullptr, size_t extraLength = 0);
  void QueueDataLocked(const uint8_t* data, size_t length);
  void QueueRegisterReadLocked(const CardCommandRecord& command, uint32_t markValue);
  // Fuse words 1 and 2 from the card's port, when both are blank.
  void BurnUidIfBlankLocked();
  bool TakeReportLocked(std::deque<PendingReport>* queue, bool stream, std::vector<uint8_t>* out);
  bool ApplyFaultsLocked(PendingReport* report);
  void CorruptForFaultsLocked(uint32_t address, uint8_t* data, size_t length);

  void MarkDirtyLocked(bool saveNow);
  bool SaveStateLocked(std::string* error);

  VirtualCardConfig config_;
  Clock& clock_;
  CardTiming timing_;
  mutable std::mutex mutex_;
  std::function<void(const std::string&)> log_;

  // Bus.
  CardMode mode_ = CardMode::Absent;
  CardMode returnMode_ = CardMode::Absent;
  bool gone_ = false;
  uint64_t returnAtUs_ = 0;
  uint64_t generation_ = 1;

  // Reports to the host; the previous generation's leftovers.
  std::deque<PendingReport> queue_;
  FlashStream stream_;
  std::deque<PendingReport> parting_;
  uint64_t partingGeneration_ = 0;
  DataPhase dataPhase_;

  // The emulated flashloader, while it runs, and the chip time of it already
  // charged.
  std::unique_ptr<CardFlashloaderCpu> cpu_;
  double cpuChargedSeconds_ = 0;
  // An ERASE_SECTOR answered but not carried out yet (the model's loader, as
  // ours does, lets the next command decide it).
  bool eraseHeld_ = false;
  uint32_t heldErase_ = 0;
  void AfterCpuLocked();

  // Chip.
  SpiNorFlash nor_;
  SparseMemory& flash_;  // the NOR's array
  SparseMemory ram_;
  uint32_t ramWrittenEnd_ = 0;  // one past the highest byte WRITE_FILE stored
  uint32_t romLastError_ = kCardRomNoError;
  uint32_t fuses_[kCardFuseWords] = {};
  uint8_t* statusRegisters_;  // the NOR's three status registers

  // Faults that fire once.
  std::vector<bool> faultFired_;
  std::map<uint16_t, uint32_t> commandOccurrences_;
  uint16_t currentCommand_ = 0;
  uint32_t currentOccurrence_ = 0;

  CardCounters counters_;
  uint64_t modeledUs_ = 0;
  uint64_t owedUs_ = 0;
  uint64_t oversleptUs_ = 0;

  // State file.
  bool dirty_ = false;
  uint32_t changesSinceSave_ = 0;
  uint64_t lastSaveUs_ = 0;
};

}  // namespace talvox
