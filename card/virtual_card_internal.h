// What the parts of the virtual card (virtual_card.cpp, card_boot_rom.cpp,
// card_flashloader_model.cpp) share beyond the public header.
#pragma once

#include <cstdint>

namespace talvox {
namespace card_internal {

// The RAM boot image the ROM accepts: IVT header D1 00 20 40, the flashloader
// image at 0x20002000 whose word 1 is its entry point.
constexpr uint32_t kRamIvtHeader = 0x402000D1;
constexpr uint32_t kRamImageAddress = 0x20002000;

// PROGRAM_SECTOR takes at most this many bytes in one command; the tool
// always sends one 4 KB sector.
constexpr uint32_t kMaxProgramCount = 64 * 1024;

}  // namespace card_internal
}  // namespace talvox
