// The flash image that the programming procedure writes: what the boot ROM
// needs to start the firmware from the external SPI NOR flash.
#include "engine/flash_image.h"
#include "base/byte_order.h"

#include <cstring>
#include <new>

#include "package/czip.h"
#include "package/package.h"

namespace talvox {

namespace {

// Offsets inside the FlexSPI NOR configuration block (memory configuration
// block first, then the serial NOR part).
constexpr size_t kFcbTag = 0x000;
constexpr size_t kFcbVersion = 0x004;
constexpr size_t kFcbCsHoldTime = 0x00D;
constexpr size_t kFcbCsSetupTime = 0x00E;
constexpr size_t kFcbDeviceType = 0x044;
constexpr size_t kFcbSflashPadType = 0x045;
constexpr size_t kFcbSerialClkFreq = 0x046;
constexpr size_t kFcbLutCustomSeqEnable = 0x047;
constexpr size_t kFcbSflashA1Size = 0x050;
constexpr size_t kFcbDataValidTimeA = 0x078;
constexpr size_t kFcbLookupTable = 0x080;
constexpr size_t kFcbLutCustomSeq = 0x180;
constexpr size_t kFcbPageSize = 0x1C0;
constexpr size_t kFcbSectorSize = 0x1C4;

constexpr uint32_t kFcbTagValue = 0x42464346;      // "FCFB"
constexpr uint32_t kFcbVersionValue = 0x56010400;  // 'V' 1.4.0

// Lookup-table words. Each word holds two FlexSPI instructions, the first in
// its low half: opcode in bits 15-10, pad code in bits 9-8, operand in 7-0.
struct LutWord {
  int sequence;
  int word;
  uint32_t value;
};
constexpr LutWord kLutWords[] = {
    {0, 0, 0x0818040B},  // fast read: CMD 0x0B, RADDR 24 bits,
    {0, 1, 0x24043008},  //   DUMMY 8 cycles, READ
    {1, 0, 0x24040405},  // read status register: CMD 0x05, READ
    {3, 0, 0x00000406},  // write enable: CMD 0x06
    {5, 0, 0x08180420},  // 4 KB sector erase: CMD 0x20, RADDR 24 bits
    {9, 0, 0x08180432},  // quad-input page program: CMD 0x32, RADDR 24 bits,
    {9, 1, 0x00002204},  //   WRITE on four pads
    {11, 0, 0x00000460}, // chip erase: CMD 0x60
};

// lutCustomSeq: one entry per sequence above, {count 1, index}; the rest 0.
constexpr uint32_t kLutCustomSeq[] = {0x00000001, 0x00000101, 0x00000301,
                                      0x00000501, 0x00000901, 0x00000B01};

// Boot header of the flash image: IVT version 0x41, pointers are flash
// offsets, not bus addresses.
constexpr uint32_t kFlashIvtHeader = 0x412000D1;
constexpr uint32_t kFlashIvtEntry = kFirmwareOffset;
constexpr uint32_t kFlashBootDataOffset = kBootHeaderOffset + 0x20;

}  // namespace

void BuildFlexspiConfigBlock(uint32_t capacity, uint8_t* destination) {
  uint8_t block[kConfigBlockSize] = {};
  PutLe32(block + kFcbTag, kFcbTagValue);
  PutLe32(block + kFcbVersion, kFcbVersionValue);
  block[kFcbCsHoldTime] = 3;
  block[kFcbCsSetupTime] = 3;
  block[kFcbDeviceType] = 1;          // serial NOR
  block[kFcbSflashPadType] = 4;       // quad pads
  block[kFcbSerialClkFreq] = 5;
  block[kFcbLutCustomSeqEnable] = 1;
  PutLe32(block + kFcbSflashA1Size, capacity);
  PutLe16(block + kFcbDataValidTimeA, 240);
  for (const LutWord& w : kLutWords) {
    PutLe32(block + kFcbLookupTable + (w.sequence * 4 + w.word) * 4, w.value);
  }
  for (size_t i = 0; i < sizeof kLutCustomSeq / sizeof kLutCustomSeq[0]; ++i) {
    PutLe32(block + kFcbLutCustomSeq + i * 4, kLutCustomSeq[i]);
  }
  PutLe32(block + kFcbPageSize, 256);
  PutLe32(block + kFcbSectorSize, kSectorSize);
  std::memcpy(destination, block, sizeof block);
}

bool BuildBootHeader(uint8_t* destination, uint32_t imageSize) {
  const uint32_t words[kBootHeaderSize / 4] = {
      kFlashIvtHeader,
      kFlashIvtEntry,
      0,                     // reserved
      0,                     // DCD pointer: no device configuration data
      kFlashBootDataOffset,  // boot data pointer
      kBootHeaderOffset,     // self
      0,                     // CSF pointer: unsigned image
      0,                     // reserved
      0,                     // boot data: start of the image
      imageSize,             // boot data: bytes the ROM copies
      0,                     // boot data: not a plugin
  };
  for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i) {
    PutLe32(destination + i * 4, words[i]);
  }
  return true;
}

uint32_t BootImageSizeFromHeader(const uint8_t* head, uint32_t capacity) {
  const uint8_t* ivt = head + kBootHeaderOffset;
  if (GetLe32(head + kFcbTag) != kFcbTagValue) return 0;
  if (GetLe32(ivt + 0) != kFlashIvtHeader || GetLe32(ivt + 16) != kFlashBootDataOffset ||
      GetLe32(ivt + 20) != kBootHeaderOffset) {
    return 0;
  }
  const uint8_t* bootData = head + kFlashBootDataOffset;
  if (GetLe32(bootData + 0) != 0) return 0;
  const uint64_t size = GetLe32(bootData + 4);
  if (size < kFirmwareOffset || size > capacity) return 0;
  return static_cast<uint32_t>((size + kSectorSize - 1) / kSectorSize * kSectorSize);
}

uint32_t SectorCountForPayload(uint32_t payloadSize) {
  // 64-bit so that a size near 4 GiB cannot wrap; real sizes stay far below.
  uint64_t sectors = (uint64_t{payloadSize} + kSectorSize - 1) / kSectorSize + 2;
  return static_cast<uint32_t>(sectors);
}

int32_t BuildFlashImage(const FirmwarePackage* package, uint32_t capacity, FlashImage* image,
                        FlashImageExtent extent) {
  image->buffer.clear();
  image->capacity = 0;
  image->sectorCount = 0;
  image->payloadSize = 0;

  // The firmware goes behind the two header sectors, so it has C - 8192 bytes
  // of room. The container declares its unpacked size up front: a payload that
  // cannot fit is refused here, before a byte is decoded and long before the
  // card is erased.
  const uint8_t* container = nullptr;
  int32_t containerSize = 0;
  if (!FindCoreEntry(package, &container, &containerSize) || containerSize <= 0) {
    return kImageNoPayload;
  }
  uint32_t declared = 0;
  if (!ReadCZipUnpackedSize(container, static_cast<size_t>(containerSize), &declared)) {
    return kImageNoPayload;
  }
  if (capacity <= kFirmwareOffset) return kImageTooLarge;
  const uint32_t room = capacity - kFirmwareOffset;
  if (declared > room) return kImageTooLarge;
  if (declared == 0) return kImageNoPayload;

  // C bytes of image (or the covered sectors: the decoder writes exactly the
  // declared size, so they are known before decoding) plus the read-back
  // area, all 0xFF in one pass (the read-back area's contents do not matter;
  // one pass over up to 64 MiB is most of the host's work in an update). An
  // allocation failure is a failed build, not an exception across the engine.
  const size_t imageBytes = extent == FlashImageExtent::Whole
                                ? size_t{capacity}
                                : size_t{SectorCountForPayload(declared)} * kSectorSize;
  try {
    image->buffer.assign(imageBytes + kSectorSize, 0xFF);
  } catch (const std::bad_alloc&) {
    image->buffer.clear();
    return kImageNoPayload;
  }

  uint8_t* firmware = image->buffer.data() + kFirmwareOffset;
  int32_t payload =
      ExtractCoreImage(package, &firmware, static_cast<uint32_t>(imageBytes - kFirmwareOffset));
  if (payload < 1) {
    image->buffer.clear();
    image->buffer.shrink_to_fit();
    return kImageNoPayload;
  }

  const uint32_t sectors = SectorCountForPayload(static_cast<uint32_t>(payload));
  BuildBootHeader(image->buffer.data() + kBootHeaderOffset, sectors * kSectorSize);
  BuildFlexspiConfigBlock(capacity, image->buffer.data());
  image->capacity = capacity;
  image->sectorCount = sectors;
  image->payloadSize = static_cast<uint32_t>(payload);
  return 0;
}

}  // namespace talvox
