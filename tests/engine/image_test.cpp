// The two images the engine builds: the RAM boot image for the boot ROM and
// the flash image, byte for byte, and the refusal of a payload that cannot fit.
#include <gtest/gtest.h>

#include "engine/flash_image.h"
#include "engine_fixture.h"
#include "package/czip.h"
#include "package/pack/pack.h"
#include "tools/firmware_like.h"

namespace talvox::test {
namespace {

uint32_t Le32At(const std::vector<uint8_t>& bytes, size_t offset) {
  return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 |
         uint32_t{bytes[offset + 2]} << 16 | uint32_t{bytes[offset + 3]} << 24;
}

struct Field {
  size_t offset;
  size_t width;  // 1, 2 or 4 bytes, little-endian
  uint32_t value;
};

uint32_t ValueAt(const uint8_t* bytes, const Field& f) {
  uint32_t value = 0;
  for (size_t i = 0; i < f.width; ++i) value |= uint32_t{bytes[f.offset + i]} << (8 * i);
  return value;
}

// Checks the tabled fields and that every byte of [begin, end) outside them is
// `fill`.
void ExpectFields(const uint8_t* bytes, size_t begin, size_t end, const std::vector<Field>& fields,
                  uint8_t fill) {
  std::vector<bool> covered(end - begin, false);
  for (const Field& f : fields) {
    EXPECT_EQ(ValueAt(bytes, f), f.value) << "offset 0x" << std::hex << f.offset;
    for (size_t i = 0; i < f.width; ++i) covered[f.offset + i - begin] = true;
  }
  for (size_t i = begin; i < end; ++i) {
    if (!covered[i - begin]) {
      ASSERT_EQ(bytes[i], fill) << "offset 0x" << std::hex << i;
    }
  }
}

// --- RAM boot image ------------------------------------------------------------

TEST(RamBootImage, LayoutAroundTheFlashloader) {
  const std::vector<uint8_t> flashloader = FlashloaderProgram(1000);
  const std::vector<uint8_t> image = BuildRamBootImage(flashloader.data(), 1000);
  ASSERT_EQ(image.size(), 1000u + 8192u);
  ExpectFields(image.data(), 0, 0x2000,
               {
                   {0x400, 4, 0x402000D1},  // IVT header, version 0x40
                   {0x404, 4, 0x20002415},  // entry: the flashloader's reset handler
                   {0x410, 4, 0x20000420},  // boot data pointer
                   {0x414, 4, 0x20000400},  // self
                   {0x420, 4, 0x20000000},  // boot data: start
                   {0x424, 4, 1000 + 8192}, // boot data: size
               },
               0x00);
  EXPECT_EQ(image[0x400], 0xD1);
  EXPECT_EQ(image[0x403], 0x40);
  EXPECT_TRUE(std::equal(flashloader.begin(), flashloader.end(), image.begin() + 0x2000));
}

// --- FlexSPI configuration block and boot header ------------------------------

TEST(FlashImageParts, ConfigurationBlockFields) {
  uint8_t block[512];
  std::fill(std::begin(block), std::end(block), 0xCC);
  BuildFlexspiConfigBlock(8 * 1024 * 1024, block);
  ExpectFields(block, 0, 512,
               {
                   {0x000, 4, 0x42464346},  // "FCFB"
                   {0x004, 4, 0x56010400},  // version 1.4.0
                   {0x00D, 1, 3},           // csHoldTime
                   {0x00E, 1, 3},           // csSetupTime
                   {0x044, 1, 1},           // deviceType: serial NOR
                   {0x045, 1, 4},           // sflashPadType: quad
                   {0x046, 1, 5},           // serialClkFreq
                   {0x047, 1, 1},           // lutCustomSeqEnable
                   {0x050, 4, 0x00800000},  // sflashA1Size
                   {0x078, 2, 240},         // dataValidTime, port A
                   {0x080, 4, 0x0818040B},  // LUT 0: fast read
                   {0x084, 4, 0x24043008},
                   {0x090, 4, 0x24040405},  // LUT 1: read status
                   {0x0B0, 4, 0x00000406},  // LUT 3: write enable
                   {0x0D0, 4, 0x08180420},  // LUT 5: sector erase
                   {0x110, 4, 0x08180432},  // LUT 9: quad page program
                   {0x114, 4, 0x00002204},
                   {0x130, 4, 0x00000460},  // LUT 11: chip erase
                   {0x180, 4, 0x00000001},  // lutCustomSeq 0-5
                   {0x184, 4, 0x00000101},
                   {0x188, 4, 0x00000301},
                   {0x18C, 4, 0x00000501},
                   {0x190, 4, 0x00000901},
                   {0x194, 4, 0x00000B01},
                   {0x1C0, 4, 256},   // pageSize
                   {0x1C4, 4, 4096},  // sectorSize
               },
               0x00);
  // The capacity as it lies on the flash.
  EXPECT_EQ(std::vector<uint8_t>(block + 0x50, block + 0x54),
            (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x00}));
}

TEST(FlashImageParts, BootHeaderWritesAllElevenWords) {
  std::vector<uint8_t> header(48, 0xCC);
  EXPECT_TRUE(BuildBootHeader(header.data(), 5 * 4096));
  ExpectFields(header.data(), 0, 44,
               {{0x00, 4, 0x412000D1}, {0x04, 4, 0x2000}, {0x10, 4, 0x1020}, {0x14, 4, 0x1000},
                {0x24, 4, 5 * 4096}},
               0x00);
  EXPECT_EQ(header[3], 0x41);
  EXPECT_EQ(header[44], 0xCC);  // nothing behind the 44 bytes
}

TEST(FlashImageParts, SectorCount) {
  const struct {
    uint32_t payload;
    uint32_t sectors;
  } cases[] = {{1, 3}, {4096, 3}, {4097, 4}, {8192, 4}, {10000, 5}, {57344, 16}};
  for (const auto& c : cases) {
    EXPECT_EQ(SectorCountForPayload(c.payload), c.sectors) << "payload " << c.payload;
  }
}

// --- Whole image ---------------------------------------------------------------

TEST(FlashImageBuild, LayoutOfAFiveThousandBytePayload) {
  const std::vector<uint8_t> payload = FirmwareLikeBytes(5000, 7);
  const FirmwarePackage package = MakePackage(payload);
  FlashImage image;
  ASSERT_EQ(BuildFlashImage(&package, 65536, &image), 0);
  ASSERT_EQ(image.buffer.size(), 65536u + 4096u);
  EXPECT_EQ(image.sectorCount, 4u);
  EXPECT_EQ(image.payloadSize, 5000u);
  EXPECT_EQ(image.readBack(), image.buffer.data() + 65536);

  const std::vector<uint8_t>& b = image.buffer;
  EXPECT_EQ(Le32At(b, 0x000), 0x42464346u);
  EXPECT_EQ(Le32At(b, 0x050), 65536u);
  EXPECT_EQ(Le32At(b, 0x1000), 0x412000D1u);
  EXPECT_EQ(Le32At(b, 0x1024), 4u * 4096u);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), b.begin() + 0x2000));
  // 0xFF, not zero, wherever nothing is written: behind the configuration
  // block, behind the boot header, behind the payload up to the flash's end.
  const struct {
    size_t begin, end;
  } erased[] = {{0x200, 0x1000}, {0x102C, 0x2000}, {0x2000 + 5000, 65536}};
  for (const auto& r : erased) {
    for (size_t i = r.begin; i < r.end; ++i) ASSERT_EQ(b[i], 0xFF) << std::hex << i;
  }
}

// A reader that compares gets the same sectors without the rest of the flash;
// the size check is still against the whole flash.
TEST(FlashImageBuild, CoveredExtentHoldsTheSameSectors) {
  const FirmwarePackage package = MakePackage(FirmwareLikeBytes(5000, 7));
  FlashImage whole, covered;
  ASSERT_EQ(BuildFlashImage(&package, 65536, &whole), 0);
  ASSERT_EQ(BuildFlashImage(&package, 65536, &covered, FlashImageExtent::Covered), 0);
  ASSERT_EQ(covered.buffer.size(), 4u * 4096u + 4096u);
  EXPECT_EQ(covered.sectorCount, 4u);
  EXPECT_EQ(covered.capacity, 65536u);
  EXPECT_EQ(covered.readBack(), covered.buffer.data() + 4 * 4096);
  EXPECT_TRUE(std::equal(whole.buffer.begin(), whole.buffer.begin() + 4 * 4096, covered.buffer.begin()));

  const FirmwarePackage tooLarge = MakePackage(std::vector<uint8_t>(65536 - 8192 + 1, 0x11));
  EXPECT_EQ(BuildFlashImage(&tooLarge, 65536, &covered, FlashImageExtent::Covered), kImageTooLarge);
}

TEST(FlashImageBuild, PayloadThatFillsTheFlashExactlyFits) {
  const std::vector<uint8_t> payload(65536 - 8192, 0x3C);
  const FirmwarePackage package = MakePackage(payload);
  FlashImage image;
  ASSERT_EQ(BuildFlashImage(&package, 65536, &image), 0);
  EXPECT_EQ(image.sectorCount, 16u);
  EXPECT_EQ(Le32At(image.buffer, 0x1024), 65536u);
}

TEST(FlashImageBuild, PayloadOneByteTooLargeIsRefused) {
  const std::vector<uint8_t> payload(65536 - 8192 + 1, 0x3C);
  const FirmwarePackage package = MakePackage(payload);
  FlashImage image;
  EXPECT_EQ(BuildFlashImage(&package, 65536, &image), kImageTooLarge);
  EXPECT_TRUE(image.buffer.empty());
}

// A container whose header declares a size but whose stream is garbage: the
// verdict on the size must come before any decoding.
std::vector<uint8_t> ContainerDeclaring(uint32_t size) {
  std::vector<uint8_t> container = {'C', 'Z', 'i', 'p', '1', '.', '0', '0',
                                    uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16),
                                    uint8_t(size >> 24)};
  container.insert(container.end(), 64, 0xFF);  // reserved block type: invalid DEFLATE
  return container;
}

TEST(FlashImageBuild, SizeIsJudgedFromTheHeaderBeforeDecoding) {
  const FirmwarePackage tooLarge = MakePackageWithCore(ContainerDeclaring(1 << 20));
  FlashImage image;
  EXPECT_EQ(BuildFlashImage(&tooLarge, 65536, &image), kImageTooLarge);

  const FirmwarePackage fits = MakePackageWithCore(ContainerDeclaring(1000));
  EXPECT_EQ(BuildFlashImage(&fits, 65536, &image), kImageNoPayload);
  EXPECT_TRUE(image.buffer.empty());
}

TEST(FlashImageBuild, NothingToUnpackFails) {
  FlashImage image;
  EXPECT_EQ(BuildFlashImage(nullptr, 65536, &image), kImageNoPayload);

  std::string error;
  const FirmwarePackage noCore(BuildPackage({{"[OTHER.BIN]", {1, 2, 3}}}, &error));
  EXPECT_EQ(BuildFlashImage(&noCore, 65536, &image), kImageNoPayload);

  const FirmwarePackage empty = MakePackage({});
  EXPECT_EQ(BuildFlashImage(&empty, 65536, &image), kImageNoPayload);

  const FirmwarePackage notCZip = MakePackageWithCore(std::vector<uint8_t>(40, 0x00));
  EXPECT_EQ(BuildFlashImage(&notCZip, 65536, &image), kImageNoPayload);
}

}  // namespace
}  // namespace talvox::test
