// The flashloader's NOR command logic, compiled for the host, driving the
// virtual card's SPI NOR model frame by frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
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

// A part as the running firmware may leave it, in front of the SPI NOR
// model: continuous-read mode (the first bytes of a frame are taken as
// address and mode bits), QPI mode (only four-pad frames are heard), 4-byte
// address mode (3-byte commands misread), an extended address register
// (C5h) that selects the 16 MB that 3-byte commands reach, a JEDEC ID and an
// SFDP table; a part without 12h/21h ignores them (W25Q256FV).
struct PartBench {
  explicit PartBench(uint32_t capacity, uint16_t id, std::vector<uint8_t> sfdp = {})
      : flash(capacity, SpiNorPart{id}), sfdp(std::move(sfdp)), capacity(capacity) {
    nor.transfer = &PartBench::Transfer;
    nor.context = this;
    nor.busy_poll_limit = 100;
  }
  static int Transfer(void* context, const fl_nor_frame* frame) {
    static_cast<PartBench*>(context)->Play(*frame);
    return 0;
  }
  void Fill(const fl_nor_frame& f, uint8_t value) {
    if (f.rx) std::memset(f.rx, value, f.length);
  }
  void Reset() {
    continuousRead = qpi = false;
    fourByteMode = fourByteAfterReset;
    extendedAddress = 0;
  }
  void Play(const fl_nor_frame& f) {
    opcodes.push_back(f.opcode);
    const bool resetEnabled = lastWasResetEnable;
    lastWasResetEnable = false;
    if (qpi) {
      Fill(f, 0xFF);
      if (!f.quad) return;
      if (f.opcode == 0xFF) qpi = continuousRead = false;
      if (f.opcode == 0x66) lastWasResetEnable = true;
      if (f.opcode == 0x99 && resetEnabled) Reset();
      return;
    }
    if (f.quad) return;  // two clocks of a command byte: ignored
    if (continuousRead) {
      // Address and mode bits: sixteen clocks of ones end the mode.
      if (f.opcode == 0xFF && f.tx && f.length >= 1 && f.tx[0] == 0xFF) continuousRead = false;
      Fill(f, 0xA5);  // the part streams array data
      return;
    }
    if (f.opcode == 0x66) lastWasResetEnable = true;
    if (f.opcode == 0x99 && resetEnabled) Reset();
    if (f.opcode == 0xE9) fourByteMode = false;
    if (f.opcode == 0xC5 && f.tx && f.length == 1) extendedAddress = f.tx[0];
    if (f.opcode == 0x9F && f.rx && f.length == 3) {
      uint8_t code = 0;
      while ((1u << code) < capacity) ++code;
      const uint8_t jedec[3] = {static_cast<uint8_t>(flash.part().id & 0xFF), 0x40, code};
      std::memcpy(f.rx, jedec, 3);
      return;
    }
    if (f.opcode == 0x5A) {
      for (uint32_t i = 0; i < f.length; ++i) {
        f.rx[i] = f.address + i < sfdp.size() ? sfdp[f.address + i] : 0xFF;
      }
      return;
    }
    if (fourByteMode && f.address_bytes == 3) {
      Fill(f, 0x00);  // the fourth address byte is taken from what follows
      return;
    }
    if (noDirectFourByte && (f.opcode == 0x12 || f.opcode == 0x21)) return;
    fl_nor_frame played = f;
    // 3-byte commands above the first 16 MB: through the extended address
    // register, the model's 4-byte commands stand for them.
    if (f.address_bytes == 3 && extendedAddress != 0 &&
        (f.opcode == 0x03 || f.opcode == 0x02 || f.opcode == 0x20)) {
      played.address_bytes = 4;
      played.address = f.address | uint32_t{extendedAddress} << 24;
      played.opcode = f.opcode == 0x03 ? 0x13 : f.opcode == 0x02 ? 0x12 : 0x21;
    }
    PlayNorFrame(flash, played);
  }

  SpiNorFlash flash;
  std::vector<uint8_t> sfdp;
  uint32_t capacity;
  fl_nor nor{};
  bool continuousRead = false;
  bool qpi = false;
  bool fourByteMode = false;
  bool fourByteAfterReset = false;
  bool noDirectFourByte = false;
  uint8_t extendedAddress = 0;
  bool lastWasResetEnable = false;
  std::vector<uint8_t> opcodes;
  uint8_t scratch[FL_PAGE_SIZE] = {};
};

// Whatever mode the running firmware left the part in, it answers its ID
// afterwards, and the first 16 MB are where 3-byte commands reach.
TEST(FlashloaderNor, PowerOnStateFromWhatTheFirmwareLeft) {
  struct Case {
    const char* what;
    bool continuousRead, qpi, fourByteMode, fourByteAfterReset;
    uint8_t extendedAddress;
  };
  const Case cases[] = {
      {"power-on state", false, false, false, false, 0},
      {"continuous read", true, false, false, false, 0},
      {"QPI", false, true, false, false, 0},
      {"QPI and continuous read", true, true, false, false, 0},
      {"4-byte mode", false, false, true, false, 0},
      {"4-byte mode as its power-up default", false, false, true, true, 0},
      {"extended address register set", false, false, false, false, 1},
      {"all of it", true, true, true, true, 1},
  };
  for (const Case& c : cases) {
    PartBench bench(32u << 20, 0x18EF);
    bench.continuousRead = c.continuousRead;
    bench.qpi = c.qpi;
    bench.fourByteMode = c.fourByteMode;
    bench.fourByteAfterReset = c.fourByteAfterReset;
    bench.extendedAddress = c.extendedAddress;
    std::vector<uint8_t> data(256, 0x3C);
    bench.flash.memory().Write(0x1000, data.data(), data.size());
    ASSERT_EQ(fl_nor_power_on(&bench.nor), uint32_t{FL_STATUS_OK}) << c.what;
    EXPECT_EQ(bench.nor.answers, 1) << c.what;
    uint8_t id[2] = {};
    ASSERT_EQ(fl_nor_read_id(&bench.nor, id), uint32_t{FL_STATUS_OK});
    EXPECT_EQ(id[0], 0xEF) << c.what;
    EXPECT_EQ(id[1], 0x18) << c.what;
    EXPECT_EQ(bench.nor.capacity, 32u << 20) << c.what;  // from the device code: no SFDP
    std::vector<uint8_t> read(256);
    ASSERT_EQ(fl_nor_read(&bench.nor, 0x1000, read.data(), 256), uint32_t{FL_STATUS_OK});
    EXPECT_EQ(read, data) << c.what;
    // Four-pad frames only for a part that did not answer on one pad.
    const bool quadSent = std::count(bench.opcodes.begin(), bench.opcodes.end(), 0x66) > 1;
    EXPECT_EQ(quadSent, c.qpi) << c.what;
  }
}

// Above 16 MB the part's SFDP table decides: the 4-byte commands its 4-byte
// address instruction table lists, else the 3-byte commands behind the
// extended address register. A W25Q256FV has 13h but not 12h/21h.
TEST(FlashloaderNor, FourByteCommandsFromTheSfdpTable) {
  struct Case {
    const char* what;
    bool fourByteTable;
    uint32_t support;
    bool noDirect;
    uint8_t read4, program4, erase4;
  };
  const Case cases[] = {
      {"13h, 12h, 21h listed", true, 0x241, false, 0x13, 0x12, 0x21},
      {"only 13h listed (W25Q256FV)", true, 0x001, true, 0x13, 0, 0},
      {"no 4-byte table", false, 0, true, 0, 0, 0},
      {"no SFDP table at all", false, 0, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> sfdp = std::string(c.what) == "no SFDP table at all"
                                    ? std::vector<uint8_t>{}
                                    : SfdpTable(32u << 20, c.fourByteTable, c.support);
    for (uint32_t address : {0x00FFF000u, 0x01000000u, 0x01FFF000u}) {
      PartBench bench(32u << 20, 0x18EF, sfdp);
      bench.noDirectFourByte = c.noDirect;
      ASSERT_EQ(fl_nor_power_on(&bench.nor), uint32_t{FL_STATUS_OK}) << c.what;
      EXPECT_EQ(bench.nor.capacity, 32u << 20) << c.what;
      EXPECT_EQ(bench.nor.read4, c.read4) << c.what;
      EXPECT_EQ(bench.nor.program4, c.program4) << c.what;
      EXPECT_EQ(bench.nor.erase4, c.erase4) << c.what;
      std::vector<uint8_t> old(4096, 0x00);
      bench.flash.memory().Write(address, old.data(), old.size());
      std::vector<uint8_t> data(4096);
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
      ASSERT_EQ(fl_nor_erase_sector(&bench.nor, address), uint32_t{FL_STATUS_OK}) << c.what;
      ASSERT_EQ(fl_nor_program(&bench.nor, address, data.data(), 4096, bench.scratch),
                uint32_t{FL_STATUS_OK})
          << c.what << std::hex << address;
      std::vector<uint8_t> stored(4096);
      bench.flash.memory().Read(address, stored.data(), stored.size());
      EXPECT_EQ(stored, data) << c.what << std::hex << address;  // where it belongs
      if (c.noDirect) {
        EXPECT_EQ(std::count(bench.opcodes.begin(), bench.opcodes.end(), 0x12), 0) << c.what;
        EXPECT_EQ(std::count(bench.opcodes.begin(), bench.opcodes.end(), 0x21), 0) << c.what;
      }
    }
    // A read across 16 MB: one 4-byte read, or two frames either side.
    PartBench bench(32u << 20, 0x18EF, sfdp);
    ASSERT_EQ(fl_nor_power_on(&bench.nor), uint32_t{FL_STATUS_OK});
    std::vector<uint8_t> data(512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ 0x5A);
    bench.flash.memory().Write(0x00FFFF00, data.data(), data.size());
    std::vector<uint8_t> read(512);
    ASSERT_EQ(fl_nor_read(&bench.nor, 0x00FFFF00, read.data(), 512), uint32_t{FL_STATUS_OK});
    EXPECT_EQ(read, data) << c.what;
  }
}

// The SFDP density is the capacity; an 8 MB part without a table gets it
// from its device code, as the host computes it.
TEST(FlashloaderNor, CapacityFromSfdpOrDeviceCode) {
  PartBench withTable(16u << 20, 0x16EF, SfdpTable(16u << 20, false));  // the table wins
  ASSERT_EQ(fl_nor_power_on(&withTable.nor), uint32_t{FL_STATUS_OK});
  EXPECT_EQ(withTable.nor.capacity, 16u << 20);
  NorBench model;  // the card's model: no SFDP, no JEDEC ID
  ASSERT_EQ(fl_nor_power_on(&model.nor), uint32_t{FL_STATUS_OK});
  EXPECT_EQ(model.nor.capacity, 8u << 20);
  EXPECT_EQ(model.nor.read4, 0);
  EXPECT_EQ(model.flash.counters().pagePrograms + model.flash.counters().sectorErases, 0u);
  EXPECT_FALSE(model.flash.writeEnabled());  // no write enable left behind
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
