// The virtual card's boot ROM: its Serial Download Protocol commands, the
// image check before a jump and the start of an emulated flashloader.
#include "card/virtual_card.h"

#include <algorithm>
#include <string>

#include "base/byte_order.h"
#include "card/card_commands.h"
#include "card/virtual_card_internal.h"

namespace talvox {

using namespace card_internal;

void VirtualCard::HandleRomCommandLocked(const CardCommandRecord& command) {
  uint32_t error = kCardRomErrorBase | command.code;
  switch (command.code) {
    case kReadRegister:
      QueueRegisterReadLocked(command, 0);
      return;
    case kWriteFile: {
      uint64_t end = uint64_t{command.address} + command.count;
      if (command.address < kCardRamBase || end > uint64_t{kCardRamBase} + kCardRamSize) break;
      if (command.count == 0) {
        QueueHabLocked();
        QueueStatusLocked(kCardWriteFileComplete, Role::Ack);
        return;
      }
      BeginDataPhaseLocked(command);
      return;
    }
    case kErrorStatus:
      QueueHabLocked();
      QueueStatusLocked(romLastError_);
      return;
    case kSkipDcdOrRestart:
      QueueHabLocked();
      QueueStatusLocked(kCardSkipDcdAck, Role::Ack);
      return;
    case kJumpAddress:
      if (!CheckJumpLocked(command.address)) break;
      // The ROM reports its HAB state and jumps; nothing else is sent.
      QueueHabLocked();
      {
        bool never = std::any_of(config_.faults.begin(), config_.faults.end(), [](const CardFault& f) {
          return f.kind == CardFaultKind::NoFlashloader;
        });
        if (config_.emulator && !never) never = !StartCpuLocked(command.address);
        LeaveBusLocked(CardMode::Flashloader, never);
      }
      return;
    default:
      break;
  }
  romLastError_ = error;
  QueueHabLocked();
  QueueStatusLocked(error);
}

// Runs the downloaded image from the IVT's entry until it has enumerated.
bool VirtualCard::StartCpuLocked(uint32_t ivtAddress) {
  uint8_t entry[4];
  ram_.Read(ivtAddress + 4 - kCardRamBase, entry, 4);
  CardCpuContext context;
  context.ram = &ram_;
  context.entry = GetLe32(entry);
  context.nor = &nor_;
  context.fuses = fuses_;
  context.fuseWords = kCardFuseWords;
  context.card = port();
  context.log = [this](const std::string& line) { Log(line); };
  std::string error;
  cpu_ = config_.emulator(context, &error);
  cpuChargedSeconds_ = 0;
  if (!cpu_) {
    Log("emulated flashloader never came up: " + error);
    return false;
  }
  Log("emulated flashloader enumerated");
  return true;
}

// The boot ROM checks the image vector table before it jumps: header, self
// pointer, boot data covering everything written, and an entry point that is
// the flashloader's reset vector.
bool VirtualCard::CheckJumpLocked(uint32_t address) {
  auto inRam = [](uint64_t start, uint64_t length) {
    return start >= kCardRamBase && start + length <= uint64_t{kCardRamBase} + kCardRamSize;
  };
  auto word = [&](uint32_t at) {
    uint8_t bytes[4];
    ram_.Read(at - kCardRamBase, bytes, 4);
    return GetLe32(bytes);
  };
  if (!inRam(address, 32)) return false;
  if (word(address) != kRamIvtHeader || word(address + 20) != address) return false;
  uint32_t entry = word(address + 4);
  uint32_t bootData = word(address + 16);
  if (!inRam(bootData, 12)) return false;
  uint64_t start = word(bootData);
  uint64_t size = word(bootData + 4);
  if (!inRam(start, size) || start > address || start + size < ramWrittenEnd_) return false;
  if (ramWrittenEnd_ < kRamImageAddress + 8) return false;  // no flashloader behind the IVT
  return entry != 0 && entry == word(kRamImageAddress + 4);
}

}  // namespace talvox
