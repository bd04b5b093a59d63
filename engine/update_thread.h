// The update engine: transport, boot-ROM and flashloader commands, the
// boot-ROM stage, the programming procedure and the job, as operations of one
// worker object. Every result is a signed 32-bit integer: 0 success, -1 any
// transport or framing failure, or a non-zero status word of the card.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/clock.h"
#include "device/hid_device.h"
#include "device/probe.h"
#include "engine/job_reporter.h"
#include "engine/result_log.h"

namespace talvox {

class FirmwarePackage;
struct FlashImage;

// Thread messages between a front end and the worker.
constexpr unsigned WM_UPDATE_START = 1000;
constexpr unsigned WM_UPDATE_RESULT = 1001;

// Job results besides 0 and the stages' codes. ProgramFlash may also return
// kImageTooLarge (-12, flash_image.h): the firmware does not fit the flash, and
// nothing was erased.
constexpr int32_t kResultNoCard = -10;
constexpr int32_t kResultFlashloaderTimeout = -11;  // the card never came back as flashloader
// The package's signature refused it (signing::SignatureRefuses): nothing was
// sent to any card.
constexpr int32_t kResultSignatureRefused = -13;
// How long the job waits for the flashloader after the jump (probes every 500 ms).
constexpr uint32_t kFlashloaderWaitMs = 20000;
constexpr uint32_t kFlashloaderProbeIntervalMs = 500;
// Passes of UnprotectFlash before it gives up (a flash that ignores
// write-status without write enable never clears its bits).
constexpr int kUnprotectMaxPasses = 4;

// Log lines shared by the update and the service jobs, and read by the
// factory line's table and records (engine/result_log.h).
constexpr const char* kLogSwitchUsb = "切换MCU的USB状态";
// The wait for the flashloader, with its bound in seconds (%u).
constexpr const char* kLogWaitFlashloader = "等待Flashloader连接 (最长 %u 秒)";
constexpr const char* kLogUnsupportedFlash = "SPI-Flash不在支持列表中";
constexpr const char* kLogFlashBroken = "SPI-Flash 读写错误,此Flash无法使用!";
constexpr const char* kLogRestart = "重启设备!";
constexpr const char* kLogWritingFlash = "写入SPI NorFlash";
constexpr const char* kLogFirmwareTooLarge = "固件大小超出Flash容量!";

// The service jobs' last lines (backup, verify, restore), shared by the
// command line and the web page.
constexpr const char* kBackupDone = "Flash备份完成!";
constexpr const char* kBackupFailed = "Flash备份失败!";
constexpr const char* kVerifyEqual = "Flash与固件包一致!";
constexpr const char* kVerifyDifferent = "Flash与固件包不一致!";
constexpr const char* kVerifyFailed = "Flash校验失败!";
constexpr const char* kRestoreDone = "Flash恢复完成!";
constexpr const char* kRestoreFailed = "Flash恢复失败!";

// Command codes, as the card reads them (big-endian on the wire).
enum CommandCode : uint16_t {
  READ_REGISTER = 0x0101,
  WRITE_FILE = 0x0404,
  ERROR_STATUS = 0x0505,
  JUMP_ADDRESS = 0x0B0B,
  SKIP_DCD_HEADER = 0x0C0C,
  RESTART = 0x0C0C,
  READ_FLASH_ID = 0x15A0,
  READ_STATUS_REGISTER = 0x15A2,
  ERASE_SECTOR = 0x15A3,
  PROGRAM_SECTOR = 0x15A5,
  READ_FLASH = 0x15A6,
  WRITE_STATUS_REGISTER = 0x15A7,
  PROGRAM_FUSE = 0x35A7,
};

constexpr uint32_t kRamImageBase = 0x20000000;
constexpr uint32_t kRamIvtAddress = 0x20000400;
constexpr uint32_t kRamFlashloaderOffset = 0x2000;
constexpr uint32_t kStatusWriteFileComplete = 0x88888888;
constexpr uint32_t kStatusSkipDcdAck = 0x900DD009;
constexpr uint32_t kHabOpen = 0x56787856;  // 56 78 78 56 on the wire
constexpr uint32_t kFlashloaderVerifyFailed = 0x5AA5;

// Builds the RAM boot image (IVT at 0x400 with version 0x40, boot data at
// 0x420, flashloader at 0x2000) for a flashloader of `size` bytes.
std::vector<uint8_t> BuildRamBootImage(const uint8_t* flashloader, uint32_t size);

// Flash capacity from the capacity code (high byte of the flash ID); 0 when
// the code is not supported.
uint32_t CapacityFromFlashId(uint16_t id);

// What a verify job found (valid when the job's result is 0).
struct VerifyOutcome {
  bool match = false;
  int64_t firstDifference = -1;  // flash address of the first differing byte, -1 when equal
  uint32_t sectors = 0;          // sectors the image covers
};

// The worker: the job API is public; the stages, the commands and the
// transport are the job's own steps, protected so that a test subclass
// (tests/support/engine_access.h) can drive them one by one.
class CUSBUpdateThread {
 public:
  CUSBUpdateThread(DeviceLayer& devices, JobReporter& reporter, Clock& clock = SystemClock());
  virtual ~CUSBUpdateThread();
  CUSBUpdateThread(const CUSBUpdateThread&) = delete;
  CUSBUpdateThread& operator=(const CUSBUpdateThread&) = delete;

  // The package that jobs read (LoadedPackage). It must stay in place while a
  // job runs; the owner replaces it only between jobs.
  void SetPackage(const FirmwarePackage* package) { package_ = package; }
  // The flashloader container (resource 1006). Empty: the boot-ROM stage fails.
  void SetFlashloaderContainer(std::vector<uint8_t> container) {
    flashloader_ = std::move(container);
  }

  // --- The package's signature ---
  // Every job that uses the package (update, verify) first checks its
  // signature, NAME.ekf.sig beside the file the package was read from,
  // against the trusted keys of these folders (by default those of
  // signing::TrustedKeyFolders(), read when the worker is made). When a key is
  // trusted and the check does not find the package signed by one, the job
  // ends with kResultSignatureRefused before it probes a card, unless unsigned
  // packages are allowed (the command line's --allow-unsigned).
  void SetTrustedKeyFolders(std::vector<signing::TrustFolder> folders) {
    trustedKeyFolders_ = std::move(folders);
  }
  void SetAllowUnsigned(bool allow) { allowUnsigned_ = allow; }
  // The last job's check (valid after a job that uses the package).
  const signing::SignatureVerdict& signatureVerdict() const { return signatureVerdict_; }

  // --- The host's stack ---
  // The most bytes one READ_FLASH asks for; 0 (the default) is no limit, one
  // command per read. A longer read goes out as several commands. For stacks
  // that drop input reports beyond a small buffer when their reader falls
  // behind: Linux's hidraw holds 64 reports, and a browser's WebHID reader
  // cannot be counted on to keep up with a sector's 65.
  void SetFlashReadLimit(uint32_t bytes) { flashReadLimit_ = bytes; }

  // --- The job ---
  int32_t RunUpdateJob();
  // What the last job's log lines said about the card's flash, for
  // ExplainResult (engine/result_log.h): read once the job has ended.
  const JobFindings& findings() const { return findings_; }
  // The last job's chip ID (ChipUidText), read from the boot ROM before the
  // flashloader went in; empty when unknown (the card already ran a
  // flashloader, or no card was found).
  const std::string& chipUid() const { return chipUid_; }

  // --- Service jobs (engine/service_jobs.cpp) ---
  // Each reaches flashloader mode as an update does, works on the flash and,
  // when `restart` is set, restarts the card as an update does. None of them
  // erases anything except restore, and none burns a fuse.
  //
  // Backup: the flash range that the card's boot header says is in use (a
  // valid configuration block and IVT at 0x1000: its boot data size, whole
  // sectors), else the whole capacity; the whole capacity when `whole`.
  int32_t RunBackupJob(bool whole, bool restart, std::vector<uint8_t>* flash);
  // Verify: the sectors that the current package's image covers, read back
  // and compared with the image that an update would write.
  int32_t RunVerifyJob(bool restart, VerifyOutcome* outcome);
  // Restore: a raw flash image of whole sectors, written with the update's
  // sector procedure (sector 0 erased first and written last, every sector
  // read back, up to four attempts). kImageTooLarge when it does not fit the
  // flash, refused before anything is changed.
  int32_t RunRestoreJob(const std::vector<uint8_t>& image, bool restart);

  // --- Worker thread: a message queue of its own ---
  // Starts the thread; `onResult` is called on the worker thread with each
  // job's result (the Windows dialog posts WM_UPDATE_RESULT from it).
  void Start(std::function<void(int32_t)> onResult);
  // Queues WM_UPDATE_START; jobs run one after the other.
  void PostUpdateStart();
  // Queues WM_QUIT behind any job and waits for the thread to end.
  void Quit();

  // --- What a front end shares with the job ---
  // A line in the job's log (the dialog's reporter writes the signature's
  // lines through it, so that the log position moves on).
  void AppendLog(const std::string& text);
  int logPos() const { return logPos_; }
  // The card the last probe found (DevicePath); the dialog probes between
  // jobs to enable "升级".
  const std::string& devicePath() const { return devicePath_; }
  DeviceMode ProbeDeviceMode();

 protected:
  // --- Stages ---
  int32_t LoadFlashloader();
  // The flashloader container (resource 1006) copied into `buffer`, rounded up
  // to a multiple of 4 bytes with zero fill. Returns the size before rounding,
  // 0 when there is no container.
  int32_t LoadFlashloaderResource(std::vector<uint8_t>* buffer) const;
  int32_t ProgramFlash();
  int32_t UnprotectFlash();
  // Brings the card into flashloader mode as an update does: probe, the
  // chip ID and the boot-ROM stage when needed, and the wait for the
  // flashloader. 0 when the flashloader answers; kResultNoCard without a card.
  // The card the first probe finds is the job's card: the wait takes only the
  // flashloader at that card's port (DeviceLayer::PortOf), never another card
  // that answers first.
  int32_t ReachFlashloader();
  // Reads the flash ID (logged) and its capacity (logged); the device must be
  // open. 0 with *capacity, else the result the update gives for it.
  int32_t IdentifyFlash(uint32_t* capacity);
  // Reads the sector at `address` into `readBack` and compares it with
  // `expected`: *firstDifference is the offset of the first differing byte,
  // -1 when equal. The update's read-back and the service jobs share it.
  int32_t ReadBackSector(uint32_t address, const uint8_t* expected, uint8_t* readBack,
                         int32_t* firstDifference);

  // --- Commands ---
  int32_t SdpWriteFile(uint32_t length, const uint8_t* data);
  int32_t SdpErrorStatus(uint32_t* status);
  int32_t SdpSkipDcdHeader();
  int32_t SdpJumpAddress();
  int32_t FlashReadId(uint16_t* id);
  int32_t FlashReadStatusRegister(uint32_t index, uint8_t* value);
  int32_t FlashProgramSector(uint32_t address, const uint8_t* data);
  int32_t FlashRead(uint32_t address, uint8_t* buffer, int32_t length);
  int32_t SendCommand(uint16_t code, uint32_t address, uint32_t data);

  // --- Test access ---
  // Sets the path that the stages open; normally left there by the probe.
  void SetDevicePath(std::string path) { devicePath_ = std::move(path); }
  // The open device (null when not open).
  HidDevice* device() { return device_.get(); }
  bool OpenDevice();   // from devicePath_
  void CloseDevice();

 private:
  // Transport phases.
  int32_t SendCommandBlock(uint16_t code, uint32_t address, uint8_t format, uint32_t count,
                           uint32_t data);
  int32_t SendData(const uint8_t* data, uint32_t count);
  int32_t ReceiveSecurity();
  int32_t ReceiveReport(uint8_t expectedId);
  int32_t SendReport();
  int32_t WaitForFlashloader();
  int32_t FlashReadOnce(uint32_t address, uint8_t* buffer, int32_t length);
  // A new job's log, findings and chip ID.
  void BeginJob();
  // The chip ID of the boot-ROM card at devicePath_ into chipUid_ (left
  // empty when the ROM does not tell it).
  void ReadChipUidFromBootRom();
  // The signature check at the start of a job; 0 or kResultSignatureRefused.
  int32_t AdmitPackage();
  // The sector procedure over `sectors` sectors of `image` (sector 0 erased
  // first and written last, every sector read back, up to four attempts).
  int32_t ProgramSectors(const uint8_t* image, uint32_t sectors, uint8_t* readBack);
  void RestartCard();
  int32_t BackupFlash(bool whole, bool restart, std::vector<uint8_t>* flash);
  int32_t VerifyFlash(bool restart, VerifyOutcome* outcome);
  int32_t RestoreFlash(const std::vector<uint8_t>& image, bool restart);
  void WorkerLoop();

  DeviceLayer& devices_;
  JobReporter& reporter_;
  Clock& clock_;
  const FirmwarePackage* package_ = nullptr;
  std::vector<uint8_t> flashloader_;
  std::vector<signing::TrustFolder> trustedKeyFolders_;
  bool allowUnsigned_ = false;
  uint32_t flashReadLimit_ = 0;
  signing::SignatureVerdict signatureVerdict_;

  int logPos_ = 0;
  JobFindings findings_;
  std::string chipUid_;
  uint8_t inputReport_[kInputReportLength] = {};
  uint8_t outputReport_[kOutputReportLength] = {};
  std::unique_ptr<HidDevice> device_;  // deviceHandle
  std::string devicePath_;             // DevicePath
  std::string cardPort_;               // where the job's card hangs
  // The job's card hangs where the layer cannot tell and other cards were
  // present: the card cannot be told from them once it re-enumerates.
  bool cardAmongOthers_ = false;

  // Worker thread state.
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<unsigned> queue_;
  std::function<void(int32_t)> onResult_;
};

// The flashloader container that this build carries (empty when the build had
// no image). Defined by the talvox_flashloader library.
const std::vector<uint8_t>& EmbeddedFlashloaderContainer();

}  // namespace talvox
