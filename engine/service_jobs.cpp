// Service jobs on a card's flash: back it up, verify it against a package,
// restore a backup. They reach the flashloader, identify the flash, read back
// and restart exactly as an update does, with the same routines.
#include <algorithm>
#include <cstdio>
#include <new>

#include "engine/flash_image.h"
#include "engine/log_format.h"
#include "engine/update_thread.h"

namespace talvox {

namespace {

constexpr const char* kLogReading = "读取SPI NorFlash";
constexpr const char* kLogVerifying = "校验SPI NorFlash";
constexpr const char* kLogVerifyEqual = "Flash内容与固件包一致";
constexpr const char* kLogVerifyDifferent = "Flash内容与固件包不一致, 第一个不同的地址 0x%X";
constexpr const char* kLogImageTooLarge = "映像大小超出Flash容量!";

}  // namespace

int32_t CUSBUpdateThread::RunBackupJob(bool whole, bool restart, std::vector<uint8_t>* flash) {
  BeginJob();
  flash->clear();
  int32_t result = ReachFlashloader();
  if (result == 0) result = BackupFlash(whole, restart, flash);
  CloseDevice();
  // A backup that stopped halfway is no backup: nothing is handed out.
  if (result != 0) {
    flash->clear();
    flash->shrink_to_fit();
  }
  return result;
}

int32_t CUSBUpdateThread::RunVerifyJob(bool restart, VerifyOutcome* outcome) {
  BeginJob();
  *outcome = VerifyOutcome();
  if (AdmitPackage() != 0) return kResultSignatureRefused;
  int32_t result = ReachFlashloader();
  if (result == 0) result = VerifyFlash(restart, outcome);
  CloseDevice();
  return result;
}

int32_t CUSBUpdateThread::RunRestoreJob(const std::vector<uint8_t>& image, bool restart) {
  BeginJob();
  // Whole sectors only: the procedure erases and programs 4 KB at a time.
  if (image.empty() || image.size() % kSectorSize != 0 || image.size() > 0xFFFFFFFFu) return -1;
  int32_t result = ReachFlashloader();
  if (result == 0) result = RestoreFlash(image, restart);
  CloseDevice();
  return result;
}

int32_t CUSBUpdateThread::BackupFlash(bool whole, bool restart, std::vector<uint8_t>* flash) {
  if (!OpenDevice()) return -1;
  uint32_t capacity = 0;
  int32_t result = IdentifyFlash(&capacity);
  if (result != 0) return result;
  AppendLog(kLogReading);

  // One READ_FLASH per sector, as the update reads back. The buffer grows to
  // what is read rather than the whole capacity: filling 64 MiB that a
  // default backup does not need costs more than reading a small image.
  uint32_t length = capacity;
  uint32_t sector = 0;
  auto readSector = [&]() -> int32_t {
    const size_t at = size_t{sector} * kSectorSize;
    flash->resize(at + kSectorSize);
    return FlashRead(static_cast<uint32_t>(at), flash->data() + at, kSectorSize);
  };
  try {
    if (!whole) {
      // The two header sectors tell how much of the flash the firmware uses.
      flash->reserve(2 * kSectorSize);
      for (; sector < 2 && sector * kSectorSize < capacity; ++sector) {
        result = readSector();
        if (result != 0) return result;
      }
      const uint32_t used =
          flash->size() >= 2 * kSectorSize ? BootImageSizeFromHeader(flash->data(), capacity) : 0;
      if (used != 0) length = used;
    }
    flash->reserve(length);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  const uint32_t sectors = length / kSectorSize;
  for (; sector < sectors; ++sector) {
    result = readSector();
    if (result != 0) return result;
    reporter_.SetPos(static_cast<int>(uint64_t{100} * (sector + 1) / sectors));
  }
  if (sectors <= 2) reporter_.SetPos(100);
  if (restart) RestartCard();
  return 0;
}

int32_t CUSBUpdateThread::VerifyFlash(bool restart, VerifyOutcome* outcome) {
  if (!OpenDevice()) return -1;
  uint32_t capacity = 0;
  int32_t result = IdentifyFlash(&capacity);
  if (result != 0) return result;

  // The very image an update would write, from the same builder; only its
  // sectors are held.
  FlashImage image;
  result = BuildFlashImage(package_, capacity, &image, FlashImageExtent::Covered);
  if (result == kImageTooLarge) {
    AppendLog(kLogFirmwareTooLarge);
    return kImageTooLarge;
  }
  if (result != 0) return -1;

  AppendLog(kLogVerifying);
  outcome->sectors = image.sectorCount;
  const uint8_t* expected = image.buffer.data();
  // Ascending, so the first differing sector holds the lowest differing
  // address; the answer is known there and the rest need not be read.
  for (uint32_t sector = 0; sector < image.sectorCount; ++sector) {
    const uint32_t address = sector * kSectorSize;
    int32_t difference = -1;
    result = ReadBackSector(address, expected + address, image.readBack(), &difference);
    if (result != 0) return result;
    if (difference >= 0) {
      outcome->firstDifference = int64_t{address} + difference;
      break;
    }
    reporter_.SetPos(static_cast<int>(uint64_t{100} * (sector + 1) / image.sectorCount));
  }
  outcome->match = outcome->firstDifference < 0;
  if (outcome->match) {
    AppendLog(kLogVerifyEqual);
  } else {
    AppendLog(FormatLogLine(kLogVerifyDifferent, static_cast<unsigned>(outcome->firstDifference)));
  }
  if (restart) RestartCard();
  return 0;
}

int32_t CUSBUpdateThread::RestoreFlash(const std::vector<uint8_t>& image, bool restart) {
  if (!OpenDevice()) return -1;
  uint32_t capacity = 0;
  int32_t result = IdentifyFlash(&capacity);
  if (result != 0) return result;
  // Refused before the status registers or any sector are touched.
  if (image.size() > capacity) {
    AppendLog(kLogImageTooLarge);
    return kImageTooLarge;
  }

  UnprotectFlash();  // as the update: a sector that stays protected fails its read-back
  AppendLog(kLogWritingFlash);
  std::vector<uint8_t> readBack(kSectorSize);
  result = ProgramSectors(image.data(), static_cast<uint32_t>(image.size() / kSectorSize),
                          readBack.data());
  if (result != 0) return result;
  // No fuse: a backup brings back the flash, and the fuse is whatever the
  // card already has.
  if (restart) RestartCard();
  return 0;
}

}  // namespace talvox
