// The virtual card's built-in model of our flashloader: its commands and its
// work on the NOR flash (held erases, page programs, its own read-back).
#include "card/virtual_card.h"

#include <algorithm>

#include "card/card_commands.h"
#include "card/virtual_card_internal.h"

namespace talvox {

using namespace card_internal;

void VirtualCard::HandleLoaderCommandLocked(const CardCommandRecord& command) {
  uint32_t capacity = flash_.size();
  // A held erase waits only for a program of its own sector; any other
  // command sees the flash as an immediate erase would have left it.
  if (!(command.code == kProgramSector && eraseHeld_ &&
        heldErase_ == (command.address & ~(kCardSectorSize - 1)))) {
    SettleHeldEraseLocked();
  }
  switch (command.code) {
    case kReadRegister:
      QueueRegisterReadLocked(command,
                              command.address == kCardModeRegister ? kCardFlashloaderMark : 0);
      return;
    case kReadFlashId: {
      // The flash answers 0x90 with the manufacturer code, then the device code.
      uint8_t id[2] = {static_cast<uint8_t>(config_.flashId & 0xFF),
                       static_cast<uint8_t>(config_.flashId >> 8)};
      QueueHabLocked();
      QueueStatusLocked(kCardLoaderOk, Role::Status, id, 2);
      return;
    }
    case kReadStatusRegister:
      QueueHabLocked();
      if (command.address > 2) {
        QueueStatusLocked(kCardLoaderBadArgument);
      } else {
        QueueStatusLocked(kCardLoaderOk, Role::Status, &statusRegisters_[command.address], 1);
      }
      return;
    case kWriteStatusRegister:
      QueueHabLocked();
      if (command.address > 1) {
        QueueStatusLocked(kCardLoaderBadArgument);
        return;
      }
      // Sent without a write enable: a part that needs one ignores it, and the
      // flashloader cannot tell.
      if (nor_.WriteStatus(static_cast<int>(command.address), static_cast<uint8_t>(command.data),
                           false)) {
        ChargeLocked(timing_.statusWriteUs);
        MarkDirtyLocked(true);
      }
      QueueStatusLocked(kCardLoaderOk);
      return;
    case kEraseSector: {
      QueueHabLocked();
      if (command.address >= capacity) {
        QueueStatusLocked(kCardLoaderBadArgument);
        return;
      }
      uint32_t sector = command.address & ~(kCardSectorSize - 1);
      ++counters_.sectorErases[sector];
      if (sector == 0 || config_.loaderDoesAllWork) {
        // Sector 0 at once: an update interrupted anywhere leaves it erased.
        EraseUnlessBlankLocked(sector);
      } else {
        eraseHeld_ = true;
        heldErase_ = sector;
      }
      QueueStatusLocked(kCardLoaderOk);
      return;
    }
    case kProgramSector:
      if (command.count == 0 || command.count > kMaxProgramCount ||
          uint64_t{command.address} + command.count > capacity) {
        QueueHabLocked();
        QueueStatusLocked(kCardLoaderBadArgument);
        return;
      }
      BeginDataPhaseLocked(command);
      return;
    case kReadFlash:
      QueueHabLocked();
      if (command.count > 0) {
        stream_.active = true;
        stream_.address = command.address % capacity;
        stream_.remaining = command.count;
        stream_.command = command.code;
        stream_.occurrence = currentOccurrence_;
      }
      return;
    case kProgramFuse: {
      // A burnt fuse cannot be undone, and the other words hold the lock and
      // the boot and security configuration: the loader burns the
      // boot-fuse-select bit and nothing else, and only when it is not set.
      QueueHabLocked();
      uint32_t word = command.address & 0xFF;
      if (word != kCardBootFuseWord || command.data != kCardBootFuseBit) {
        QueueStatusLocked(kCardLoaderBadArgument);
        return;
      }
      if ((fuses_[word] & kCardBootFuseBit) == 0) {
        fuses_[word] |= kCardBootFuseBit;
        MarkDirtyLocked(true);
      }
      QueueStatusLocked(kCardLoaderOk);
      return;
    }
    case kSkipDcdOrRestart: {
      // RESTART: the answer goes out, then the chip resets and boots from its
      // flash when it can, else the boot ROM takes over.
      QueueHabLocked();
      QueueStatusLocked(kCardLoaderOk);
      CardMode next = IsFlashBootableLocked() ? CardMode::Running : CardMode::BootRom;
      LeaveBusLocked(next, false);
      return;
    }
    default:
      QueueHabLocked();
      QueueStatusLocked(kCardLoaderUnknownCommand);
      return;
  }
}

// Pages of 256 bytes, each programmed (bits only cleared) unless all 0xFF,
// then everything read back by the flashloader; any difference fails the
// command with its verify status. A program of the sector whose erase is held
// first compares: a sector that already holds the data needs neither.
void VirtualCard::ProgramFlashLocked(uint32_t address, const uint8_t* data, uint32_t count) {
  for (uint32_t sector = address & ~(kCardSectorSize - 1); sector < address + count;
       sector += kCardSectorSize) {
    ++counters_.sectorPrograms[sector];
  }
  QueueHabLocked();
  if (eraseHeld_ && heldErase_ == (address & ~(kCardSectorSize - 1))) {
    eraseHeld_ = false;
    if (address == heldErase_ && count == kCardSectorSize &&
        LoaderReadMatchesLocked(address, data, count)) {
      QueueStatusLocked(kCardLoaderOk);
      return;
    }
    EraseUnlessBlankLocked(heldErase_);
  }
  for (uint32_t done = 0; done < count;) {
    uint32_t at = address + done;
    uint32_t chunk = std::min(count - done, kCardPageSize - at % kCardPageSize);
    if (config_.loaderDoesAllWork ||
        std::any_of(data + done, data + done + chunk, [](uint8_t b) { return b != 0xFF; })) {
      nor_.ProgramPage(at, data + done, chunk);
      ChargeLocked(timing_.pageProgramUs);
    }
    done += chunk;
  }
  MarkDirtyLocked(false);
  QueueStatusLocked(LoaderReadMatchesLocked(address, data, count) ? kCardLoaderOk
                                                            : kCardLoaderVerifyFailed);
}

// The loader reads a page at a time and stops at the first page that
// differs; each page read costs its serial frame. expected null: all 0xFF.
bool VirtualCard::LoaderReadMatchesLocked(uint32_t address, const uint8_t* expected,
                                          uint32_t count) {
  uint8_t page[kCardPageSize];
  for (uint32_t done = 0; done < count;) {
    uint32_t chunk = std::min(count - done, kCardPageSize);
    flash_.Read(address + done, page, chunk);
    if (timing_.flashClockHz != 0) {
      uint64_t bits = 32 + 8 * uint64_t{chunk};  // command, 3-byte address, data
      ChargeLocked((bits * 1000000 + timing_.flashClockHz - 1) / timing_.flashClockHz);
    }
    for (uint32_t i = 0; i < chunk; ++i) {
      if (page[i] != (expected ? expected[done + i] : 0xFF)) return false;
    }
    done += chunk;
  }
  return true;
}

void VirtualCard::EraseUnlessBlankLocked(uint32_t sector) {
  if (!config_.loaderDoesAllWork && LoaderReadMatchesLocked(sector, nullptr, kCardSectorSize)) return;
  nor_.EraseSector(sector);
  MarkDirtyLocked(false);
  ChargeLocked(timing_.sectorEraseUs);
}

void VirtualCard::SettleHeldEraseLocked() {
  if (!eraseHeld_) return;
  eraseHeld_ = false;
  EraseUnlessBlankLocked(heldErase_);
}

}  // namespace talvox
