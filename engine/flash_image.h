// The flash image: FlexSPI NOR configuration block at 0, IVT and boot data at
// 0x1000, firmware from 0x2000, 0xFF elsewhere.
#pragma once

#include <cstdint>
#include <vector>

namespace talvox {

class FirmwarePackage;

constexpr uint32_t kSectorSize = 4096;
constexpr uint32_t kConfigBlockSize = 512;
constexpr uint32_t kBootHeaderOffset = 0x1000;
constexpr uint32_t kBootHeaderSize = 44;
constexpr uint32_t kFirmwareOffset = 0x2000;

// Writes the 512-byte FlexSPI NOR configuration block for capacity C.
void BuildFlexspiConfigBlock(uint32_t capacity, uint8_t* destination);

// Writes the 44 bytes of IVT (version 0x41) and boot data; always succeeds.
bool BuildBootHeader(uint8_t* destination, uint32_t imageSize);

// Sector count for a payload of P bytes: its sectors plus the two header sectors.
uint32_t SectorCountForPayload(uint32_t payloadSize);

// The image buffer: C bytes of flash image plus a 4096-byte read-back area
// (or, built with FlashImageExtent::Covered, only the n sectors the image
// covers plus the read-back area).
struct FlashImage {
  std::vector<uint8_t> buffer;  // capacity (or n sectors) + kSectorSize bytes
  uint32_t capacity = 0;
  uint32_t sectorCount = 0;     // n
  uint32_t payloadSize = 0;     // P
  uint8_t* readBack() { return buffer.data() + buffer.size() - kSectorSize; }
};

// How much of the flash the image buffer holds: all of it, as the update
// keeps it, or only the sectors the image covers, for a reader that compares
// them (filling the rest of a 64 MiB buffer with 0xFF would cost more than
// reading the image back).
enum class FlashImageExtent { Whole, Covered };

// The bytes of flash that a card's boot header says are in use: with a valid
// configuration block tag at 0 and a valid IVT at 0x1000 (header, self and
// boot data pointers, boot data from 0), the boot data size rounded up to
// whole sectors when it lies between 0x2000 and `capacity`; else 0. `head`
// holds the first two sectors of the flash.
uint32_t BootImageSizeFromHeader(const uint8_t* head, uint32_t capacity);

// Results of BuildFlashImage beyond success (0).
constexpr int32_t kImageNoPayload = -1;   // nothing unpacked
constexpr int32_t kImageTooLarge = -12;   // payload larger than C - 8192

// Assembles the image for capacity C from the package's "[CORE.BIN]". A payload
// whose declared size exceeds C - 8192 is refused before anything is decoded.
int32_t BuildFlashImage(const FirmwarePackage* package, uint32_t capacity, FlashImage* image,
                        FlashImageExtent extent = FlashImageExtent::Whole);

}  // namespace talvox
