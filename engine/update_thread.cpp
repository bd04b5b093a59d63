// The update engine: HID report transport, the boot ROM's and the
// flashloader's commands, the boot-ROM stage, the programming procedure and
// the job, all run by one worker object on its own thread.
#include "engine/update_thread.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "engine/flash_image.h"
#include "engine/log_format.h"
#include "package/czip.h"
#include "base/byte_order.h"
#include "package/package.h"

namespace talvox {

namespace {

// The message that ends the worker's loop (the value of WM_QUIT).
constexpr unsigned kQuitMessage = 0x0012;

// Report ids: 1 command and 2 data to the card, 3 security and 4 answer from it.
constexpr uint8_t kReportCommand = 1;
constexpr uint8_t kReportData = 2;
constexpr uint8_t kReportSecurity = 3;
constexpr uint8_t kReportAnswer = 4;

constexpr size_t kDataChunk = kOutputReportLength - 1;  // 1024 bytes per data report
constexpr size_t kAnswerChunk = kInputReportLength - 1; // 64 bytes per input report

constexpr uint8_t kFormatFlashRead = 1;

// Fuse word 6, bit 4: the boot-fuse-select bit (BT_FUSE_SEL), so that the chip
// boots from its flash instead of the serial downloader.
constexpr uint32_t kBootFuseWord = 6;
constexpr uint32_t kBootFuseValue = 0x10;

// A sector whose read-back differs is erased and programmed again; the fourth
// mismatch gives up on the flash.
constexpr int kSectorAttempts = 4;

// RAM boot image: IVT version 0x40 at 0x400, boot data right behind it.
constexpr uint32_t kRamIvtOffset = kRamIvtAddress - kRamImageBase;
constexpr uint32_t kRamBootDataAddress = kRamIvtAddress + 0x20;
constexpr uint32_t kRamIvtHeader = 0x402000D1;

// Log line (shown to the user as it stands).
constexpr const char* kLogFlashloaderTimeout = "等待Flashloader超时";

}  // namespace

std::vector<uint8_t> BuildRamBootImage(const uint8_t* flashloader, uint32_t size) {
  std::vector<uint8_t> image(size_t{size} + kRamFlashloaderOffset, 0);
  if (size > 0) std::memcpy(image.data() + kRamFlashloaderOffset, flashloader, size);
  // Word 1 of the Cortex-M vector table is the reset handler: the IVT's entry.
  const uint32_t entry = size >= 8 ? GetLe32(flashloader + 4) : 0;
  uint8_t* ivt = image.data() + kRamIvtOffset;
  PutLe32(ivt + 0, kRamIvtHeader);
  PutLe32(ivt + 4, entry);
  // 8 reserved, 12 DCD pointer: 0 (no device configuration data)
  PutLe32(ivt + 16, kRamBootDataAddress);
  PutLe32(ivt + 20, kRamIvtAddress);
  // 24 CSF pointer, 28 reserved: 0 (unsigned image)
  uint8_t* bootData = ivt + 0x20;
  PutLe32(bootData + 0, kRamImageBase);
  PutLe32(bootData + 4, size + kRamFlashloaderOffset);
  PutLe32(bootData + 8, 0);  // not a plugin
  return image;
}

uint32_t CapacityFromFlashId(uint16_t id) {
  // The high byte is the flash's device code, which encodes its size.
  const unsigned code = id >> 8;
  if (code == 0x05) return 65536;
  // Device code 0x16 is an 8 MB part, 0x12 a 512 KB one: 2 << c bytes.
  if (code >= 16 && code <= 25) return 2u << code;
  return 0;
}

CUSBUpdateThread::CUSBUpdateThread(DeviceLayer& devices, JobReporter& reporter, Clock& clock)
    : devices_(devices),
      reporter_(reporter),
      clock_(clock),
      trustedKeyFolders_(signing::TrustedKeyFolders()) {}

CUSBUpdateThread::~CUSBUpdateThread() { Quit(); }

// ---------------------------------------------------------------------------
// Worker thread

void CUSBUpdateThread::Start(std::function<void(int32_t)> onResult) {
  if (thread_.joinable()) return;
  onResult_ = std::move(onResult);
  thread_ = std::thread([this] { WorkerLoop(); });
}

void CUSBUpdateThread::PostUpdateStart() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(WM_UPDATE_START);
  }
  wake_.notify_one();
}

void CUSBUpdateThread::Quit() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(kQuitMessage);
  }
  wake_.notify_one();
  // Called from the result callback the thread cannot wait for itself; the
  // quit is queued and a later Quit (or the destructor) joins.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  thread_.join();
}

void CUSBUpdateThread::WorkerLoop() {
  for (;;) {
    unsigned message;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty(); });
      message = queue_.front();
      queue_.pop_front();
    }
    if (message == kQuitMessage) return;
    if (message == WM_UPDATE_START) {
      const int32_t result = RunUpdateJob();
      if (onResult_) onResult_(result);
    }
  }
}

// ---------------------------------------------------------------------------
// The job

void CUSBUpdateThread::BeginJob() {
  logPos_ = 0;
  findings_ = JobFindings();
  chipUid_.clear();
}

int32_t CUSBUpdateThread::RunUpdateJob() {
  BeginJob();
  if (AdmitPackage() != 0) return kResultSignatureRefused;
  int32_t result = ReachFlashloader();
  if (result == 0) result = ProgramFlash();
  CloseDevice();
  return result;
}

int32_t CUSBUpdateThread::AdmitPackage() {
  signatureVerdict_ = signing::SignatureVerdict();
  // Without a package the job fails by itself when it builds the image.
  if (package_ == nullptr) return 0;
  // The very bytes the job writes are checked, and the signature file is read
  // now: one that was added, replaced or removed since the package was loaded
  // counts.
  signatureVerdict_ = signing::CheckPackageSignature(package_->data(), package_->size(),
                                                     package_->path(), trustedKeyFolders_,
                                                     allowUnsigned_);
  reporter_.SignatureChecked(signatureVerdict_);
  return signatureVerdict_.refused ? kResultSignatureRefused : 0;
}

int32_t CUSBUpdateThread::ReachFlashloader() {
  cardPort_.clear();
  cardAmongOthers_ = false;
  const DeviceMode mode = ProbeDeviceMode();
  if (mode != ModeNone) {
    // The card's identity is where it hangs: its interface path changes when
    // it re-enumerates as the flashloader, its port does not.
    cardPort_ = devices_.PortOf(devicePath_);
    // The boot ROM tells the chip's ID; the flashloader that replaces it
    // cannot, so it is asked now.
    if (mode == ModeBootRom) ReadChipUidFromBootRom();
    reporter_.CardChosen(devicePath_, cardPort_, chipUid_);
    if (cardPort_.empty() && mode == ModeBootRom) {
      cardAmongOthers_ = OtherCardPresent(devices_, devicePath_);
    }
  }
  switch (mode) {
    case ModeBootRom: {
      AppendLog(kLogSwitchUsb);
      const int32_t result = LoadFlashloader();
      return result == 0 ? WaitForFlashloader() : result;
    }
    case ModeFlashloader:
      // Left running by an earlier job that stopped halfway.
      return 0;
    default:
      return kResultNoCard;
  }
}

void CUSBUpdateThread::ReadChipUidFromBootRom() {
  if (!OpenDevice()) return;  // the stage that follows fails on its own
  uint64_t uid = 0;
  if (ReadChipUid(*device_, &uid)) chipUid_ = ChipUidText(uid);
  CloseDevice();
}

int32_t CUSBUpdateThread::WaitForFlashloader() {
  // After the jump the card leaves the bus and comes back as the flashloader.
  // A card that never does (unplugged, or the flashloader did not start) would
  // keep the job running forever, so the wait is bounded. The bound is taken
  // on the clock rather than by counting probes: a probe of a card that does
  // not answer can itself take seconds.
  // It may take that long: said now, so that a bar at 0 % is not taken for
  // a job that hangs.
  AppendLog(FormatLogLine(kLogWaitFlashloader, kFlashloaderWaitMs / 1000));
  const uint64_t start = clock_.NowUs();
  const uint64_t limit = uint64_t{kFlashloaderWaitMs} * 1000;
  for (;;) {
    clock_.SleepMs(kFlashloaderProbeIntervalMs);
    // Only the card that was given the flashloader: another card that runs a
    // flashloader (left by an earlier job, or being updated by another
    // process) must never be taken for it. Without a port the card is known
    // again only as the one card present, which says nothing when there were
    // others: then no card is taken.
    if (!cardAmongOthers_ &&
        talvox::ProbeCardAt(devices_, cardPort_, &devicePath_) == ModeFlashloader) {
      return 0;
    }
    if (clock_.NowUs() - start >= limit) {
      AppendLog(kLogFlashloaderTimeout);
      return kResultFlashloaderTimeout;
    }
  }
}

void CUSBUpdateThread::AppendLog(const std::string& text) {
  findings_.Observe(text);
  reporter_.AppendLog(text);
  // The log pane counts UTF-16 units, and every line ends with CR LF.
  logPos_ += static_cast<int>(Utf16Length(text)) + 2;
}

DeviceMode CUSBUpdateThread::ProbeDeviceMode() {
  return talvox::ProbeDeviceMode(devices_, &devicePath_);
}

bool CUSBUpdateThread::OpenDevice() {
  device_.reset();
  if (devicePath_.empty()) return false;
  device_ = devices_.OpenHidInterface(devicePath_);
  return device_ != nullptr;
}

void CUSBUpdateThread::CloseDevice() { device_.reset(); }

// ---------------------------------------------------------------------------
// Transport

int32_t CUSBUpdateThread::SendReport() {
  if (!device_) return -1;
  const TransferOutcome outcome =
      device_->WriteReport(outputReport_, kOutputReportLength, kReportTimeoutMs);
  // Done at once counts as sent; the byte count is only checked after a wait.
  if (outcome.completed && outcome.immediate) return 0;
  if (!outcome.completed || outcome.transferred < kOutputReportLength) {
    device_->CancelIo();
    return -1;
  }
  return 0;
}

int32_t CUSBUpdateThread::ReceiveReport(uint8_t expectedId) {
  if (!device_) return -1;
  const TransferOutcome outcome =
      device_->ReadReport(inputReport_, kInputReportLength, kReportTimeoutMs);
  if (!outcome.completed) {
    device_->CancelIo();
    return -1;
  }
  if (!outcome.immediate && outcome.transferred < kInputReportLength) {
    device_->CancelIo();
    return -1;
  }
  // Framing errors of a report that did arrive: nothing is pending, so there
  // is nothing to cancel.
  if (outcome.transferred < kInputReportLength) return -1;
  if (inputReport_[0] != expectedId) return -1;
  if (expectedId == kReportSecurity && GetLe32(inputReport_ + 1) != kHabOpen) return -1;
  return 0;
}

int32_t CUSBUpdateThread::ReceiveSecurity() { return ReceiveReport(kReportSecurity); }

int32_t CUSBUpdateThread::SendCommandBlock(uint16_t code, uint32_t address, uint8_t format,
                                           uint32_t count, uint32_t data) {
  std::memset(outputReport_, 0, sizeof outputReport_);
  outputReport_[0] = kReportCommand;
  // The code goes low byte first; the card reads the pair big-endian, so
  // 0x15A0 arrives as 0xA015.
  outputReport_[1] = static_cast<uint8_t>(code);
  outputReport_[2] = static_cast<uint8_t>(code >> 8);
  PutBe32(outputReport_ + 3, address);
  outputReport_[7] = format;
  PutBe32(outputReport_ + 8, count);
  PutLe32(outputReport_ + 12, data);  // the one little-endian field
  return SendReport();
}

int32_t CUSBUpdateThread::SendData(const uint8_t* data, uint32_t count) {
  // The buffer is not cleared between chunks: a short last chunk is followed
  // by bytes of the previous report, which the card ignores because the data
  // count bounds what it takes.
  outputReport_[0] = kReportData;
  for (uint32_t offset = 0; offset < count;) {
    const size_t chunk = std::min<size_t>(count - offset, kDataChunk);
    std::memcpy(outputReport_ + 1, data + offset, chunk);
    if (SendReport() != 0) return -1;
    offset += static_cast<uint32_t>(chunk);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Boot ROM commands

int32_t CUSBUpdateThread::SdpWriteFile(uint32_t length, const uint8_t* data) {
  if (SendCommandBlock(WRITE_FILE, kRamImageBase, 0, length, 0) != 0) return -1;
  if (SendData(data, length) != 0) return -1;
  if (ReceiveSecurity() != 0) return -1;
  if (ReceiveReport(kReportAnswer) != 0) return -1;
  return GetLe32(inputReport_ + 1) == kStatusWriteFileComplete ? 0 : -1;
}

int32_t CUSBUpdateThread::SdpErrorStatus(uint32_t* status) {
  if (SendCommandBlock(ERROR_STATUS, 0, 0, 0, 0) != 0) return -1;
  if (ReceiveSecurity() != 0) return -1;
  if (ReceiveReport(kReportAnswer) != 0) return -1;
  // Any status will do: the command only proves that the ROM answers.
  if (status != nullptr) *status = GetLe32(inputReport_ + 1);
  return 0;
}

int32_t CUSBUpdateThread::SdpSkipDcdHeader() {
  if (SendCommandBlock(SKIP_DCD_HEADER, 0, 0, 0, 0) != 0) return -1;
  if (ReceiveSecurity() != 0) return -1;
  if (ReceiveReport(kReportAnswer) != 0) return -1;
  return GetLe32(inputReport_ + 1) == kStatusSkipDcdAck ? 0 : -1;
}

int32_t CUSBUpdateThread::SdpJumpAddress() {
  if (SendCommandBlock(JUMP_ADDRESS, kRamIvtAddress, 0, 0, 0) != 0) return -1;
  // After the jump the ROM says nothing more.
  return ReceiveSecurity();
}

// ---------------------------------------------------------------------------
// Flashloader commands

int32_t CUSBUpdateThread::FlashReadId(uint16_t* id) {
  if (SendCommandBlock(READ_FLASH_ID, 0, 0, 0, 0) != 0) return -1;
  if (ReceiveSecurity() != 0) return -1;
  if (ReceiveReport(kReportAnswer) != 0) return -1;
  // Manufacturer code in byte 5, device (capacity) code in byte 6; handed out
  // also with a failing status.
  if (id != nullptr) *id = static_cast<uint16_t>(inputReport_[5] | inputReport_[6] << 8);
  return static_cast<int32_t>(GetLe32(inputReport_ + 1));
}

int32_t CUSBUpdateThread::FlashReadStatusRegister(uint32_t index, uint8_t* value) {
  if (SendCommandBlock(READ_STATUS_REGISTER, index, 0, 0, 0) != 0) return -1;
  if (ReceiveSecurity() != 0) return -1;
  if (ReceiveReport(kReportAnswer) != 0) return -1;
  if (value != nullptr) *value = inputReport_[5];
  return static_cast<int32_t>(GetLe32(inputReport_ + 1));
}

int32_t CUSBUpdateThread::FlashProgramSector(uint32_t address, const uint8_t* data) {
  if (SendCommandBlock(PROGRAM_SECTOR, address, 0, kSectorSize, 0) != 0) return -1;
  if (SendData(data, kSectorSize) != 0) return -1;
  if (ReceiveSecurity() != 0) return -1;
  if (ReceiveReport(kReportAnswer) != 0) return -1;
  // 0 or the flashloader's own code, such as its verify failure 0x5AA5.
  return static_cast<int32_t>(GetLe32(inputReport_ + 1));
}

int32_t CUSBUpdateThread::FlashRead(uint32_t address, uint8_t* buffer, int32_t length) {
  // A host whose stack holds only so many input reports reads in pieces
  // (SetFlashReadLimit): each piece's answer fits what it holds.
  const int32_t limit = static_cast<int32_t>(flashReadLimit_);
  if (limit > 0 && length > limit) {
    for (int32_t offset = 0; offset < length; offset += limit) {
      const int32_t result = FlashReadOnce(address + static_cast<uint32_t>(offset), buffer + offset,
                                           std::min(limit, length - offset));
      if (result != 0) return result;
    }
    return 0;
  }
  return FlashReadOnce(address, buffer, length);
}

int32_t CUSBUpdateThread::FlashReadOnce(uint32_t address, uint8_t* buffer, int32_t length) {
  // Nothing to read: no command either, so that a count the card would take
  // as huge (a negative length) never goes out.
  if (length <= 0) return 0;
  if (SendCommandBlock(READ_FLASH, address, kFormatFlashRead, static_cast<uint32_t>(length),
                       0) != 0) {
    return -1;
  }
  if (ReceiveSecurity() != 0) return -1;
  // Pure data: bytes 1-64 of each report 4, no status word.
  for (int32_t offset = 0; offset < length;) {
    if (ReceiveReport(kReportAnswer) != 0) return -1;
    const size_t chunk = std::min<size_t>(static_cast<size_t>(length - offset), kAnswerChunk);
    std::memcpy(buffer + offset, inputReport_ + 1, chunk);
    offset += static_cast<int32_t>(chunk);
  }
  return 0;
}

int32_t CUSBUpdateThread::SendCommand(uint16_t code, uint32_t address, uint32_t data) {
  if (SendCommandBlock(code, address, 0, 0, data) != 0) return -1;
  if (ReceiveSecurity() != 0) return -1;
  // Any complete report 4 will do; its status word is not looked at.
  return ReceiveReport(kReportAnswer);
}

// ---------------------------------------------------------------------------
// Boot-ROM stage

int32_t CUSBUpdateThread::LoadFlashloaderResource(std::vector<uint8_t>* buffer) const {
  buffer->clear();
  if (flashloader_.empty() || flashloader_.size() > 0x7FFFFFFF) return 0;
  const size_t size = flashloader_.size();
  // Rounded up to whole words with zero fill; the decoder gets the real size.
  buffer->assign((size + 3) & ~size_t{3}, 0);
  std::memcpy(buffer->data(), flashloader_.data(), size);
  return static_cast<int32_t>(size);
}

int32_t CUSBUpdateThread::LoadFlashloader() {
  if (!OpenDevice()) return -1;
  int32_t result = SdpErrorStatus(nullptr);
  if (result != 0) {
    CloseDevice();
    return result;
  }

  std::vector<uint8_t> resource;
  const int32_t resourceSize = LoadFlashloaderResource(&resource);
  uint8_t* flashloader = nullptr;
  int32_t size = 0;
  if (resourceSize > 0) {
    size = UnpackCZip(resource.data(), resourceSize, &flashloader, 0);
  }
  resource = std::vector<uint8_t>();
  // Without a flashloader the job must fail now rather than wait for one that
  // was never sent. A program shorter than two words has no reset vector for
  // the IVT's entry.
  if (size < 8 || flashloader == nullptr) {
    delete[] flashloader;
    CloseDevice();
    return -1;
  }

  std::vector<uint8_t> image;
  try {
    image = BuildRamBootImage(flashloader, static_cast<uint32_t>(size));
  } catch (const std::bad_alloc&) {
    delete[] flashloader;
    CloseDevice();
    return -1;
  }
  delete[] flashloader;

  // Write, skip DCD, jump: each only when the one before succeeded.
  result = SdpWriteFile(static_cast<uint32_t>(image.size()), image.data());
  if (result == 0) result = SdpSkipDcdHeader();
  if (result == 0) result = SdpJumpAddress();
  CloseDevice();
  return result;
}

// ---------------------------------------------------------------------------
// Programming procedure

int32_t CUSBUpdateThread::UnprotectFlash() {
  for (int pass = 0; pass < kUnprotectMaxPasses; ++pass) {
    uint8_t registers[3] = {};
    for (uint32_t index = 0; index < 3; ++index) {
      const int32_t result = FlashReadStatusRegister(index, &registers[index]);
      if (result != 0) return result;
    }
    // Status register 1: bits 2-7 are block protection (and SRP); keep BUSY
    // and WEL.
    bool wroteFirst = false;
    if (registers[0] & 0xFC) {
      const int32_t result = SendCommand(WRITE_STATUS_REGISTER, 0, registers[0] & 0x03);
      if (result != 0) return result;
      wroteFirst = true;
    }
    // Status register 2: bit 6 is the complement-protect bit; every other bit,
    // quad enable included, stays.
    if (registers[1] & 0x40) {
      const int32_t result = SendCommand(WRITE_STATUS_REGISTER, 1, registers[1] & 0xBF);
      if (result != 0) return result;
      continue;
    }
    if (wroteFirst) continue;
    return 0;
  }
  // The flashloader writes the status registers without a write enable; a
  // flash that needs one keeps its bits, and another pass would not change
  // that.
  return -1;
}

int32_t CUSBUpdateThread::ReadBackSector(uint32_t address, const uint8_t* expected,
                                         uint8_t* readBack, int32_t* firstDifference) {
  *firstDifference = -1;
  const int32_t result = FlashRead(address, readBack, kSectorSize);
  if (result != 0) return result;
  if (std::memcmp(readBack, expected, kSectorSize) == 0) return 0;
  const auto at = std::mismatch(readBack, readBack + kSectorSize, expected).first;
  *firstDifference = static_cast<int32_t>(at - readBack);
  return 0;
}

int32_t CUSBUpdateThread::ProgramSectors(const uint8_t* flash, uint32_t sectors,
                                         uint8_t* readBack) {
  // Sector 0 holds the configuration block the boot ROM looks for. It is
  // erased first and written last, so a run that stops halfway leaves a card
  // that falls back to the serial downloader instead of booting a half image.
  int32_t result = SendCommand(ERASE_SECTOR, 0, 0);
  if (result != 0) return result;

  int attempts = 0;
  int32_t difference = -1;
  uint32_t verified = 0;
  for (uint32_t sector = 1; sector < sectors; ++sector) {
    const uint32_t address = sector * kSectorSize;
    attempts = 0;
    for (;;) {
      result = SendCommand(ERASE_SECTOR, address, 0);
      if (result != 0) return result;
      result = FlashProgramSector(address, flash + address);
      if (result != 0) return result;
      result = ReadBackSector(address, flash + address, readBack, &difference);
      if (result != 0) return result;
      if (difference < 0) break;
      if (++attempts >= kSectorAttempts) {
        AppendLog(kLogFlashBroken);
        return -1;
      }
    }
    ++verified;
    reporter_.SetPos(static_cast<int>(uint64_t{100} * verified / sectors));
  }

  // Sector 0 continues with the attempt count that the last sector left.
  for (;;) {
    result = FlashProgramSector(0, flash);
    if (result != 0) return result;
    result = ReadBackSector(0, flash, readBack, &difference);
    if (result != 0) return result;
    if (difference < 0) break;
    if (++attempts >= kSectorAttempts) {
      AppendLog(kLogFlashBroken);
      return -1;
    }
    result = SendCommand(ERASE_SECTOR, 0, 0);
    if (result != 0) return result;
  }
  reporter_.SetPos(static_cast<int>(uint64_t{100} * (verified + 1) / sectors));
  return 0;
}

int32_t CUSBUpdateThread::IdentifyFlash(uint32_t* capacity) {
  uint16_t id = 0;
  int32_t result = FlashReadId(&id);
  if (result != 0) return result;
  AppendLog(FormatLogLine("Flash ID = 0x%X", id));
  if (id == 0xFFFF || id == 0x0000) return -1;  // no flash answering

  *capacity = CapacityFromFlashId(id);
  if (*capacity == 0) {
    AppendLog(kLogUnsupportedFlash);
    return -1;
  }
  if (*capacity < 1048576) {
    AppendLog(FormatLogLine("Flash容量 : %d K字节", *capacity / 1024));
  } else {
    AppendLog(FormatLogLine("Flash容量 : %d M字节", *capacity / 1048576));
  }
  return 0;
}

void CUSBUpdateThread::RestartCard() {
  // The restart's answer may be lost in the reset: it does not decide the
  // outcome.
  AppendLog(kLogRestart);
  SendCommand(RESTART, 0, 0);
}

int32_t CUSBUpdateThread::ProgramFlash() {
  if (!OpenDevice()) return -1;

  uint32_t capacity = 0;
  int32_t result = IdentifyFlash(&capacity);
  if (result != 0) return result;

  // Whatever it achieves, writing goes on: a sector that stays protected
  // fails its read-back and is reported there.
  UnprotectFlash();

  FlashImage image;
  result = BuildFlashImage(package_, capacity, &image);
  if (result == kImageTooLarge) {
    AppendLog(kLogFirmwareTooLarge);
    return kImageTooLarge;
  }
  if (result != 0) return -1;

  AppendLog(kLogWritingFlash);
  result = ProgramSectors(image.buffer.data(), image.sectorCount, image.readBack());
  if (result != 0) return result;

  // Burning the fuse again changes nothing: its result does not decide the
  // outcome either.
  SendCommand(PROGRAM_FUSE, kBootFuseWord, kBootFuseValue);
  RestartCard();
  return 0;
}

}  // namespace talvox
