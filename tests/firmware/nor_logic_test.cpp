// The flashloader's NOR command logic, compiled for the host, driving the
// virtual card's SPI NOR model frame by frame.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "card/spi_nor.h"
#include "fl_nor.h"
#include "fl_protocol.h"
#include "nor_frames.h"

namespace talvox {
namespace {

// Bridges the firmware's transfer callback to the model's chip-select frames.
struct NorBench {
  explicit NorBench(SpiNorPart part = {}, uint32_t capacity = 8u << 20) : flash(capacity, part) {
    nor.transfer = &NorBench::Transfer;
    nor.context = this;
    nor.busy_poll_limit = 100;
  }
  static int Transfer(void* context, const fl_nor_frame* frame) {
    auto* self = static_cast<NorBench*>(context);
    ++self->frames;
    if (self->failTransfers) return -1;
    self->addressBytes.push_back(frame->address_bytes);
    PlayNorFrame(self->flash, *frame);
    return 0;
  }
  std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
  }
  SpiNorFlash flash;
  fl_nor nor{};
  uint64_t frames = 0;
  std::vector<uint8_t> addressBytes;  // of every frame, in order
  bool failTransfers = false;
  uint8_t scratch[FL_PAGE_SIZE] = {};
};

TEST(FlashloaderNor, IdentityAndStatusRegisters) {
  NorBench bench;
  std::memcpy(bench.flash.statusRegisters(), "\x1C\x42\x60", 3);
  uint8_t id[2] = {};
  ASSERT_EQ(fl_nor_read_id(&bench.nor, id), FL_STATUS_OK);
  EXPECT_EQ(id[0], 0xEF);  // manufacturer first,
  EXPECT_EQ(id[1], 0x16);  // then the device (capacity) code
  const uint8_t expected[3] = {0x1C, 0x42, 0x60};
  for (uint32_t index = 0; index < 3; ++index) {
    uint8_t value = 0;
    ASSERT_EQ(fl_nor_read_status(&bench.nor, index, &value), FL_STATUS_OK);
    EXPECT_EQ(value, expected[index]) << index;
  }
  uint8_t value = 0;
  EXPECT_EQ(fl_nor_read_status(&bench.nor, 3, &value), FL_STATUS_BAD_ARGUMENT);
  bench.failTransfers = true;
  EXPECT_EQ(fl_nor_read_id(&bench.nor, id), FL_STATUS_FLASH_TRANSFER);
}

// The host's unprotect procedure writes the status registers without a write
// enable: a part that accepts that is unprotected, one that does not keeps its
// bits, and both answer success (the flashloader cannot tell).
TEST(FlashloaderNor, StatusWritesWithoutWriteEnable) {
  for (bool needsWriteEnable : {false, true}) {
    SpiNorPart part;
    part.statusWriteNeedsWriteEnable = needsWriteEnable;
    NorBench bench(part);
    std::memcpy(bench.flash.statusRegisters(), "\x1C\x42\x60", 3);
    EXPECT_EQ(fl_nor_write_status(&bench.nor, 0, 0x00), FL_STATUS_OK);
    EXPECT_EQ(fl_nor_write_status(&bench.nor, 1, 0x02), FL_STATUS_OK);
    EXPECT_EQ(fl_nor_write_status(&bench.nor, 2, 0x00), FL_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(bench.flash.statusRegisters()[0], needsWriteEnable ? 0x1C : 0x00);
    EXPECT_EQ(bench.flash.statusRegisters()[1], needsWriteEnable ? 0x42 : 0x02);
    EXPECT_FALSE(bench.flash.busy());
  }
}

TEST(FlashloaderNor, EraseProgramAndReadBack) {
  NorBench bench;
  std::vector<uint8_t> old(4096, 0x00);
  bench.flash.memory().Write(0x3000, old.data(), old.size());
  ASSERT_EQ(fl_nor_erase_sector(&bench.nor, 0x3123), FL_STATUS_OK);  // any address in the sector
  std::vector<uint8_t> bytes(4096);
  ASSERT_EQ(fl_nor_read(&bench.nor, 0x3000, bytes.data(), 4096), FL_STATUS_OK);
  EXPECT_EQ(bytes, std::vector<uint8_t>(4096, 0xFF));

  std::vector<uint8_t> data = bench.Pattern(4096, 3);
  ASSERT_EQ(fl_nor_program(&bench.nor, 0x3000, data.data(), 4096, bench.scratch), FL_STATUS_OK);
  ASSERT_EQ(fl_nor_read(&bench.nor, 0x3000, bytes.data(), 4096), FL_STATUS_OK);
  EXPECT_EQ(bytes, data);
  EXPECT_EQ(bench.flash.counters().pagePrograms, 16u);
  EXPECT_EQ(bench.flash.counters().ignoredWithoutWriteEnable, 0u);
  EXPECT_EQ(bench.flash.counters().ignoredWhileBusy, 0u);  // it waited for every operation
}

// Parts above 16 MB are reached there with the 4-byte-address commands; every
// frame inside the first 16 MB keeps the 3-byte commands that smaller parts
// know, and a read across the boundary is one 4-byte read.
TEST(FlashloaderNor, FourByteAddressesAboveSixteenMegabytes) {
  struct Case {
    const char* what;
    uint32_t address;
    uint32_t length;
    uint8_t addressBytes;
  };
  const Case cases[] = {
      {"below 16 MB", 0x00FFF000, 4096, 3},
      {"at 16 MB", 0x01000000, 4096, 4},
      {"top of a 32 MB part", 0x01FFF000, 4096, 4},
  };
  for (const Case& c : cases) {
    NorBench bench(SpiNorPart{0x18EF}, 32u << 20);
    std::vector<uint8_t> data = bench.Pattern(c.length, 7);
    ASSERT_EQ(fl_nor_erase_sector(&bench.nor, c.address), FL_STATUS_OK) << c.what;
    ASSERT_EQ(fl_nor_program(&bench.nor, c.address, data.data(), c.length, bench.scratch), FL_STATUS_OK)
        << c.what;
    std::vector<uint8_t> stored(c.length);
    bench.flash.memory().Read(c.address, stored.data(), stored.size());
    EXPECT_EQ(stored, data) << c.what;  // in the array where it belongs, not 16 MB lower
    for (uint8_t bytes : bench.addressBytes) EXPECT_TRUE(bytes == 0 || bytes == c.addressBytes) << c.what;
  }
  NorBench bench(SpiNorPart{0x18EF}, 32u << 20);
  std::vector<uint8_t> data = bench.Pattern(512, 9);
  bench.flash.memory().Write(0x00FFFF00, data.data(), data.size());
  std::vector<uint8_t> read(512);
  ASSERT_EQ(fl_nor_read(&bench.nor, 0x00FFFF00, read.data(), 512), FL_STATUS_OK);
  EXPECT_EQ(read, data);
  EXPECT_EQ(bench.addressBytes, std::vector<uint8_t>{4});
}

// Page programs never run past a page end, whatever the start and length.
TEST(FlashloaderNor, ProgramSplitsAtPageBoundaries) {
  struct Case {
    uint32_t address;
    uint32_t length;
    uint64_t pages;
  };
  for (const Case& c : {Case{0x1000, 1, 1}, Case{0x10FF, 2, 2}, Case{0x10C8, 300, 2}, Case{0x10C8, 400, 3},
                        Case{0x1080, 256, 2}, Case{0x1F00, 256, 1}}) {
    NorBench bench;
    // No chunk of all 0xFF, which is not programmed at all.
    std::vector<uint8_t> data = bench.Pattern(c.length, static_cast<uint8_t>(c.address ^ 0x5A));
    ASSERT_EQ(fl_nor_program(&bench.nor, c.address, data.data(), c.length, bench.scratch),
              FL_STATUS_OK);
    std::vector<uint8_t> bytes(c.length);
    bench.flash.memory().Read(c.address, bytes.data(), c.length);
    EXPECT_EQ(bytes, data) << std::hex << c.address;
    EXPECT_EQ(bench.flash.counters().pagePrograms, c.pages) << std::hex << c.address;
    EXPECT_EQ(bench.flash.counters().crossedPage, 0u) << std::hex << c.address;
  }
}

// What the part holds decides: a protected sector and a stuck cell both fail
// the read-back with the verify status.
TEST(FlashloaderNor, ReadBackCatchesWhatThePartDidNotTake) {
  NorBench protectedPart;
  protectedPart.flash.statusRegisters()[0] = 0x1C;  // BP2-BP0: the whole array
  std::vector<uint8_t> data = protectedPart.Pattern(4096, 9);
  EXPECT_EQ(fl_nor_erase_sector(&protectedPart.nor, 0), FL_STATUS_OK);
  EXPECT_EQ(fl_nor_program(&protectedPart.nor, 0, data.data(), 4096, protectedPart.scratch),
            FL_STATUS_VERIFY_FAILED);

  NorBench stuck;
  stuck.flash.AddStuckByte(0x5000);
  ASSERT_EQ(fl_nor_erase_sector(&stuck.nor, 0x5000), FL_STATUS_OK);
  EXPECT_EQ(fl_nor_program(&stuck.nor, 0x5000, data.data(), 4096, stuck.scratch),
            FL_STATUS_VERIFY_FAILED);
}

// A part whose busy bit never clears costs exactly the poll bound, then the
// command fails with the busy status instead of hanging the flashloader.
TEST(FlashloaderNor, BusyBitThatNeverClears) {
  SpiNorPart part;
  part.neverReady = true;
  NorBench bench(part);
  EXPECT_EQ(fl_nor_erase_sector(&bench.nor, 0), FL_STATUS_FLASH_BUSY);
  EXPECT_EQ(bench.flash.counters().statusPolls, 100u);
  std::vector<uint8_t> data(16, 0);
  EXPECT_EQ(fl_nor_program(&bench.nor, 0x100, data.data(), 16, bench.scratch), FL_STATUS_FLASH_BUSY);
  EXPECT_EQ(fl_nor_write_status(&bench.nor, 0, 0), FL_STATUS_FLASH_BUSY);
}

}  // namespace
}  // namespace talvox
