// The command codes the card answers, as the tool names them: one table for
// the card's behaviour and for the names its fault syntax and logs use. The
// card is the tool's peer and keeps its own copy of the protocol, apart from
// the engine's.
//
// The tool writes a code low byte first, so READ_FLASH_ID (0x15A0) arrives as
// A0 15, which the flashloader itself reads big-endian as 0xA015; the
// symmetric boot-ROM codes read the same either way. SKIP_DCD_HEADER and
// RESTART share 0x0C0C: the boot ROM and the flashloader give it different
// meanings.
#pragma once

#include <cstdint>

namespace talvox {

enum CardCommand : uint16_t {
  kReadRegister = 0x0101,
  kWriteFile = 0x0404,
  kErrorStatus = 0x0505,
  kJumpAddress = 0x0B0B,
  kSkipDcdOrRestart = 0x0C0C,
  kReadFlashId = 0x15A0,
  kReadStatusRegister = 0x15A2,
  kEraseSector = 0x15A3,
  kProgramSector = 0x15A5,
  kReadFlash = 0x15A6,
  kWriteStatusRegister = 0x15A7,
  kProgramFuse = 0x35A7,
};

struct NamedCommand {
  const char* name;
  uint16_t code;
};

constexpr NamedCommand kCommandNames[] = {
    {"READ_REGISTER", kReadRegister},         {"WRITE_FILE", kWriteFile},
    {"ERROR_STATUS", kErrorStatus},           {"JUMP_ADDRESS", kJumpAddress},
    {"SKIP_DCD_HEADER", kSkipDcdOrRestart},   {"RESTART", kSkipDcdOrRestart},
    {"READ_FLASH_ID", kReadFlashId},          {"READ_STATUS_REGISTER", kReadStatusRegister},
    {"ERASE_SECTOR", kEraseSector},           {"PROGRAM_SECTOR", kProgramSector},
    {"READ_FLASH", kReadFlash},               {"WRITE_STATUS_REGISTER", kWriteStatusRegister},
    {"PROGRAM_FUSE", kProgramFuse},
};

}  // namespace talvox
