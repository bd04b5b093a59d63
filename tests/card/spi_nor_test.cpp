// The serial NOR flash model at chip-select level: on parts above 16 MB the
// 4-byte address commands reach the whole array under the same protection
// rules, the 3-byte ones stay in the lowest 16 MB; on a clock, a program,
// erase or status write keeps the part busy for the datasheet's time, however
// often it is polled, and it ignores other commands meanwhile. A part left in
// continuous read, QPI or 4-byte mode hears every frame as that mode has it,
// until the datasheet's way out; it describes itself in SFDP (JESD216).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "card/spi_nor.h"

namespace talvox {
namespace {

constexpr uint32_t kMB = 1024 * 1024;
constexpr uint8_t kWriteEnable = 0x06;

using Frame = std::vector<uint8_t>;

Frame Command(uint8_t opcode, uint32_t address, int addressBytes, Frame data = {}) {
  Frame frame{opcode};
  for (int i = addressBytes - 1; i >= 0; --i) frame.push_back(static_cast<uint8_t>(address >> (8 * i)));
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}
Frame Read4(uint32_t address) { return Command(0x13, address, 4); }
Frame Read3(uint32_t address) { return Command(0x03, address, 3); }
Frame Program4(uint32_t address, Frame data) { return Command(0x12, address, 4, std::move(data)); }
Frame Program3(uint32_t address, Frame data) { return Command(0x02, address, 3, std::move(data)); }
Frame Erase4(uint32_t address) { return Command(0x21, address, 4); }
Frame Erase3(uint32_t address) { return Command(0x20, address, 3); }

struct NorCase {
  const char* name;
  uint32_t capacity;
  uint8_t sr1;
  std::vector<uint32_t> zeroedSectors;  // programmed to 0x00 before the frames
  std::vector<Frame> frames;            // sent in order; the last one may be a read
  std::vector<uint8_t> answer;          // what the last frame reads (empty: nothing read)
  std::vector<std::pair<uint32_t, uint8_t>> array;  // bytes of the array afterwards
};

void PrintTo(const NorCase& c, std::ostream* os) { *os << c.name; }

class SpiNorAddressing : public ::testing::TestWithParam<NorCase> {};

TEST_P(SpiNorAddressing, CommandsReachWhatThePartAddresses) {
  const NorCase& c = GetParam();
  SpiNorPart part;
  part.busyPolls = 0;  // ready again at once: no polling between frames
  SpiNorFlash flash(c.capacity, part);
  flash.statusRegisters()[0] = c.sr1;
  const Frame zeros(SpiNorFlash::kSectorSize, 0x00);
  for (uint32_t sector : c.zeroedSectors) flash.memory().Write(sector, zeros.data(), zeros.size());

  std::vector<uint8_t> answer(c.answer.size());
  for (size_t i = 0; i < c.frames.size(); ++i) {
    flash.Select();
    flash.Write(c.frames[i].data(), c.frames[i].size());
    if (i + 1 == c.frames.size() && !answer.empty()) flash.Read(answer.data(), answer.size());
    flash.Deselect();
  }
  EXPECT_EQ(answer, c.answer);
  for (const auto& [address, value] : c.array) {
    uint8_t byte = 0;
    flash.memory().Read(address, &byte, 1);
    EXPECT_EQ(byte, value) << std::hex << "at 0x" << address;
  }
  // Even a 64 MB array costs only the sectors written.
  EXPECT_LE(flash.memory().AllocatedBlocks(), c.zeroedSectors.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(
    LargeFlashes, SpiNorAddressing,
    ::testing::Values(
        // 4-byte commands above 16 MB.
        NorCase{"read4_above_16m", 32 * kMB, 0x00, {0x1FFF000}, {Read4(0x1FFEFFF)}, {0xFF, 0x00}, {}},
        NorCase{"program4_above_16m",
                32 * kMB, 0x00, {},
                {{kWriteEnable}, Program4(0x1800010, {0x12, 0x34})}, {},
                {{0x1800010, 0x12}, {0x1800011, 0x34}, {0x0800010, 0xFF}}},
        NorCase{"erase4_above_16m",
                32 * kMB, 0x00, {0x0FFF000, 0x1FFF000},
                {{kWriteEnable}, Erase4(0x1FFF800)}, {},
                {{0x1FFF000, 0xFF}, {0x1FFFFFF, 0xFF}, {0x0FFF000, 0x00}}},
        NorCase{"program4_wraps_in_its_page",
                32 * kMB, 0x00, {},
                {{kWriteEnable}, Program4(0x10000FF, {0x11, 0x22})}, {},
                {{0x10000FF, 0x11}, {0x1000000, 0x22}, {0x1000100, 0xFF}}},
        NorCase{"program4_top_of_64m",
                64 * kMB, 0x00, {},
                {{kWriteEnable}, Program4(0x3FFFF00, {0x5A})}, {},
                {{0x3FFFF00, 0x5A}, {0x1FFFF00, 0xFF}, {0x0FFFF00, 0xFF}}},
        // 3-byte commands: the extended address register is 0, the lowest 16 MB.
        NorCase{"read3_lowest_16m", 32 * kMB, 0x00, {0x0FFF000, 0x1FFF000}, {Read3(0xFFEFFF)}, {0xFF, 0x00}, {}},
        NorCase{"program3_lowest_16m",
                32 * kMB, 0x00, {},
                {{kWriteEnable}, Program3(0x800010, {0x12})}, {},
                {{0x0800010, 0x12}, {0x1800010, 0xFF}}},
        NorCase{"erase3_lowest_16m",
                32 * kMB, 0x00, {0x0FFF000, 0x1FFF000},
                {{kWriteEnable}, Erase3(0xFFF000)}, {},
                {{0x0FFF000, 0xFF}, {0x1FFF000, 0x00}}},
        // The same protection as below 16 MB.
        NorCase{"program4_needs_write_enable",
                32 * kMB, 0x00, {},
                {Program4(0x1800010, {0x12})}, {},
                {{0x1800010, 0xFF}}},
        NorCase{"erase4_needs_write_enable",
                32 * kMB, 0x00, {0x1FFF000},
                {Erase4(0x1FFF000)}, {},
                {{0x1FFF000, 0x00}}},
        NorCase{"erase4_in_protected_top_512k",
                32 * kMB, 0x04, {0x1FFF000},
                {{kWriteEnable}, Erase4(0x1FFF000)}, {},
                {{0x1FFF000, 0x00}}},
        NorCase{"erase4_below_protected_top_512k",
                32 * kMB, 0x04, {0x1F7F000},
                {{kWriteEnable}, Erase4(0x1F7F000)}, {},
                {{0x1F7F000, 0xFF}}},
        NorCase{"program4_everything_protected",
                32 * kMB, 0x1C, {},
                {{kWriteEnable}, Program4(0x1800010, {0x12})}, {},
                {{0x1800010, 0xFF}}},
        // Flashes of 16 MB or less have no 4-byte commands.
        NorCase{"small_part_read4_floats", 8 * kMB, 0x00, {0x0000}, {Read4(0x0000)}, {0xFF, 0xFF}, {}},
        NorCase{"small_part_program4_ignored",
                8 * kMB, 0x00, {},
                {{kWriteEnable}, Program4(0x10, {0x12})}, {},
                {{0x00, 0xFF}, {0x10, 0xFF}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends one chip-select frame; reads `answer` bytes after it.
std::vector<uint8_t> Send(SpiNorFlash& flash, const Frame& frame, size_t answer = 0) {
  std::vector<uint8_t> out(answer);
  flash.Select();
  flash.Write(frame.data(), frame.size());
  if (answer) flash.Read(out.data(), out.size());
  flash.Deselect();
  return out;
}

bool Busy(SpiNorFlash& flash) { return (Send(flash, {0x05}, 1)[0] & 1) != 0; }

uint8_t ByteAt(SpiNorFlash& flash, uint32_t address) {
  uint8_t byte = 0;
  flash.memory().Read(address, &byte, 1);
  return byte;
}

struct BusyCase {
  const char* name;
  std::vector<Frame> frames;  // write enable and the operation
  double seconds;             // typical time of a 64 Mbit part (W25Q64JV)
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class SpiNorBusyTime : public ::testing::TestWithParam<BusyCase> {};

TEST_P(SpiNorBusyTime, BusyLastsTheOperationsTimeOnTheClock) {
  const BusyCase& c = GetParam();
  SpiNorFlash flash(8 * kMB, SpiNorPart{});
  const Frame zeros(SpiNorFlash::kSectorSize, 0x00);
  flash.memory().Write(0x2000, zeros.data(), zeros.size());
  double now = 1.0;
  flash.SetClock(&now);
  for (const Frame& frame : c.frames) Send(flash, frame);

  // Polled a thousand times just before the end: still busy.
  now = 1.0 + c.seconds * 0.999;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(Busy(flash)) << "poll " << i;
  // A driver that goes on without waiting: the part ignores it.
  const uint64_t ignored = flash.counters().ignoredWhileBusy;
  Send(flash, {kWriteEnable});
  Send(flash, Program3(0x3000, {0x5A}));
  EXPECT_EQ(flash.counters().ignoredWhileBusy, ignored + 2);
  EXPECT_EQ(ByteAt(flash, 0x3000), 0xFF);

  now = 1.0 + c.seconds;
  EXPECT_FALSE(Busy(flash));
  Send(flash, {kWriteEnable});
  Send(flash, Program3(0x3000, {0x5A}));
  EXPECT_EQ(ByteAt(flash, 0x3000), 0x5A);
}

INSTANTIATE_TEST_SUITE_P(
    DatasheetTimes, SpiNorBusyTime,
    ::testing::Values(BusyCase{"page_program", {{kWriteEnable}, Program3(0x1000, {0x12})}, 0.4e-3},
                      BusyCase{"sector_erase", {{kWriteEnable}, Erase3(0x2000)}, 45e-3},
                      BusyCase{"status_register_1", {{kWriteEnable}, {0x01, 0x00}}, 10e-3},
                      BusyCase{"status_register_2", {{kWriteEnable}, {0x31, 0x02}}, 10e-3}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a clock (the host-side firmware tests, the card's model) BUSY lasts
// a number of status polls; a clock taken back leaves the part ready, as it
// is once its operation has run out while nobody looked.
TEST(SpiNorBusyPolls, WithoutAClockBusyCountsPolls) {
  SpiNorPart part;
  part.busyPolls = 2;
  SpiNorFlash flash(8 * kMB, part);
  Send(flash, {kWriteEnable});
  Send(flash, Erase3(0x2000));
  EXPECT_TRUE(Busy(flash));
  EXPECT_TRUE(Busy(flash));
  EXPECT_FALSE(Busy(flash));

  double now = 0;
  flash.SetClock(&now);
  Send(flash, {kWriteEnable});
  Send(flash, Erase3(0x2000));
  EXPECT_TRUE(Busy(flash));
  flash.SetClock(nullptr);
  EXPECT_FALSE(Busy(flash));
}

// ---- Modes a running firmware leaves ----------------------------------------------

// One phase of a frame: bytes on 1, 2 or 4 lines, or dummy clocks (no bytes).
struct Phase {
  Frame bytes;
  unsigned lines = 1;
  size_t dummyClocks = 0;
};
struct ModeFrame {
  std::vector<Phase> phases;
  size_t answer = 0;        // bytes read after the phases
  unsigned answerLines = 1;
};

ModeFrame Spi(Frame bytes, size_t answer = 0) { return {{{std::move(bytes), 1, 0}}, answer, 1}; }
ModeFrame Qpi(Frame bytes, size_t answer = 0) { return {{{std::move(bytes), 4, 0}}, answer, 4}; }
// Fast Read Quad I/O in SPI: EBh on IO0, address and mode bits on four lines,
// 4 dummy clocks, data on four lines.
ModeFrame QuadRead(uint32_t address, int addressBytes, uint8_t mode, size_t answer) {
  Frame a = Command(0, address, addressBytes);
  a.erase(a.begin());
  a.push_back(mode);
  return {{{{0xEB}, 1, 0}, {a, 4, 0}, {{}, 1, 4}}, answer, 4};
}
// The same read once the part is in continuous read: no instruction.
ModeFrame ContinuousRead(uint32_t address, int addressBytes, uint8_t mode, size_t answer) {
  Frame a = Command(0, address, addressBytes);
  a.erase(a.begin());
  a.push_back(mode);
  return {{{a, 4, 0}, {{}, 1, 4}}, answer, 4};
}

std::vector<uint8_t> Send(SpiNorFlash& flash, const ModeFrame& frame) {
  std::vector<uint8_t> out(frame.answer);
  flash.Select();
  for (const Phase& p : frame.phases) {
    if (p.dummyClocks) flash.Clocks(p.dummyClocks);
    flash.Write(p.bytes.data(), p.bytes.size(), p.lines);
  }
  if (frame.answer) flash.Read(out.data(), out.size(), frame.answerLines);
  flash.Deselect();
  return out;
}

struct ModeCase {
  const char* name;
  SpiNorPart part;
  uint32_t capacity;
  SpiNorModes start;
  std::vector<ModeFrame> frames;  // the last one's answer is checked
  std::vector<uint8_t> answer;
  SpiNorModes end;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

SpiNorModes Xip(bool fourByte = false) {
  SpiNorModes m;
  m.continuousRead = true;
  m.fourByteAddress = fourByte;
  return m;
}
SpiNorModes QpiMode(bool continuous = false) {
  SpiNorModes m;
  m.qpi = true;
  m.continuousRead = continuous;
  return m;
}
SpiNorModes FourByte(uint8_t ear = 0) {
  SpiNorModes m;
  m.fourByteAddress = true;
  m.extendedAddress = ear;
  return m;
}
SpiNorModes Ear(uint8_t ear) {
  SpiNorModes m;
  m.extendedAddress = ear;
  return m;
}

const Frame kJedec{0x9F};
const std::vector<uint8_t> kJedec8M{0xEF, 0x40, 0x17};
const std::vector<uint8_t> kJedec32M{0xEF, 0x40, 0x19};

class SpiNorModesTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SpiNorModesTest, EachModeHearsFramesAsTheDatasheetSays) {
  const ModeCase& c = GetParam();
  SpiNorPart part = c.part;
  part.busyPolls = 0;
  SpiNorFlash flash(c.capacity, part);
  flash.statusRegisters()[1] = 0x02;  // QE, as a quad firmware leaves it
  const Frame marks(16, 0x5A);
  flash.memory().Write(0x000000, marks.data(), 1);
  if (c.capacity > 16 * kMB) {
    const uint8_t high = 0xA6;
    flash.memory().Write(0x1000000, &high, 1);
  }
  flash.SetModes(c.start);
  std::vector<uint8_t> answer;
  for (const ModeFrame& f : c.frames) answer = Send(flash, f);
  EXPECT_EQ(answer, c.answer);
  EXPECT_TRUE(flash.modes() == c.end)
      << "continuous " << flash.modes().continuousRead << " qpi " << flash.modes().qpi
      << " 4-byte " << flash.modes().fourByteAddress << " EAR " << int(flash.modes().extendedAddress);
}

const SpiNorPart kFv8M{};
const SpiNorPart kFv32M = W25Q256FVPart();

INSTANTIATE_TEST_SUITE_P(
    LeftByTheFirmware, SpiNorModesTest,
    ::testing::Values(
        // Continuous read: every frame is the next read's address.
        // 9Fh on IO0 is heard as address bits; its bit 1 falls on M4, so the
        // part leaves continuous read by chance, and the ID is lost.
        ModeCase{"xip_takes_jedec_id_for_an_address", kFv8M, 8 * kMB, Xip(), {Spi(kJedec, 3)},
                 {0xFF, 0xFF, 0xFF}, {}},
        ModeCase{"xip_reads_without_instruction", kFv8M, 8 * kMB, Xip(),
                 {ContinuousRead(0, 3, 0x20, 1)}, {0x5A}, Xip()},
        // Two clocks of 66h or 99h on four lines are the start of an address:
        // no reset happens in continuous read. (The ID read's own clocks then
        // reach the mode bits with the lines idle high: M5-4 = (1,1) ends
        // continuous read, but the part stays in QPI.)
        ModeCase{"xip_ignores_the_reset_pair", kFv8M, 8 * kMB, QpiMode(true),
                 {Qpi({0x66}), Qpi({0x99}), Qpi(kJedec, 3)}, {0xFF, 0xFF, 0xFF}, QpiMode()},
        // Mode bit reset: FFh on IO0 puts M4 = 1 at the mode clocks.
        ModeCase{"xip_left_by_ffh_on_io0", kFv8M, 8 * kMB, Xip(), {Spi({0xFF}), Spi(kJedec, 3)},
                 kJedec8M, {}},
        ModeCase{"xip_left_by_mode_bits", kFv8M, 8 * kMB, Xip(),
                 {ContinuousRead(0, 3, 0xFF, 1), Spi(kJedec, 3)}, kJedec8M, {}},
        ModeCase{"quad_read_enters_xip", kFv8M, 8 * kMB, {}, {QuadRead(0, 3, 0xA0, 1)}, {0x5A},
                 Xip()},
        ModeCase{"quad_read_needs_quad_enable", kFv8M, 8 * kMB, {},
                 {Spi({kWriteEnable}), Spi({0x31, 0x00}), QuadRead(0, 3, 0xA0, 1)}, {0xFF}, {}},
        // In 4-byte mode the address takes 8 clocks: one FFh ends before the
        // mode bits (the ID read after it is one more address), two reach them.
        // (A31-A24 of each address go to the extended address register.)
        ModeCase{"xip_4byte_one_ffh_is_too_short", kFv32M, 32 * kMB, Xip(true),
                 {Spi({0xFF}), Spi(kJedec, 3)}, {0xFF, 0xFF, 0xFF},
                 FourByte(0xFE)},  // 9Fh on IO0, IO1-IO3 high: address FEEFFFFFh
        ModeCase{"xip_4byte_left_by_ffffh", kFv32M, 32 * kMB, Xip(true),
                 {Spi({0xFF, 0xFF}), Spi(kJedec, 3)}, kJedec32M, FourByte(0xFF)},
        // QPI: an instruction on IO0 alone is no instruction.
        ModeCase{"qpi_ignores_spi_instructions", kFv8M, 8 * kMB, QpiMode(), {Spi(kJedec, 3)},
                 {0xFF, 0xFF, 0xFF}, QpiMode()},
        ModeCase{"qpi_answers_on_four_lines", kFv8M, 8 * kMB, QpiMode(), {Qpi(kJedec, 3)},
                 kJedec8M, QpiMode()},
        ModeCase{"qpi_left_by_ffh_on_four_lines", kFv8M, 8 * kMB, QpiMode(),
                 {Qpi({0xFF}), Spi(kJedec, 3)}, kJedec8M, {}},
        ModeCase{"qpi_left_by_reset", kFv8M, 8 * kMB, QpiMode(),
                 {Qpi({0x66}), Qpi({0x99}), Spi(kJedec, 3)}, kJedec8M, {}},
        ModeCase{"qpi_reset_cancelled_by_another_instruction", kFv8M, 8 * kMB, QpiMode(),
                 {Qpi({0x66}), Qpi({0x05}, 1), Qpi({0x99}), Spi(kJedec, 3)}, {0xFF, 0xFF, 0xFF},
                 QpiMode()},
        // QPI and continuous read: the mode bits first, then FFh.
        ModeCase{"qpi_xip_ffh_ends_xip_only", kFv8M, 8 * kMB, QpiMode(true),
                 {Qpi({0xFF, 0xFF, 0xFF, 0xFF}), Spi(kJedec, 3)}, {0xFF, 0xFF, 0xFF}, QpiMode()},
        ModeCase{"qpi_xip_mode_bits_then_ffh", kFv8M, 8 * kMB, QpiMode(true),
                 {Qpi({0xFF, 0xFF, 0xFF, 0xFF}), Qpi({0xFF}), Spi(kJedec, 3)}, kJedec8M, {}},
        ModeCase{"enter_qpi", kFv8M, 8 * kMB, {}, {Spi({0x38}), Qpi(kJedec, 3)}, kJedec8M,
                 QpiMode()},
        // 4-byte mode: a 3-byte address is one byte short; the part takes the
        // first byte the controller reads (idle, FFh) as A7-A0, so the answer
        // starts a byte late, with the device code.
        ModeCase{"4byte_id_read_with_3_address_bytes", kFv32M, 32 * kMB, FourByte(),
                 {Spi({0x90, 0, 0, 0}, 2)}, {0xFF, 0x18}, FourByte(0x00)},
        ModeCase{"4byte_left_by_e9h", kFv32M, 32 * kMB, FourByte(),
                 {Spi({0xE9}), Spi({0x90, 0, 0, 0}, 2)}, {0xEF, 0x18}, {}},
        ModeCase{"4byte_left_by_reset", kFv32M, 32 * kMB, FourByte(0x01),
                 {Spi({0x66}), Spi({0x99}), Spi(Read3(0), 1)}, {0x5A}, {}},
        // The extended address register: 3-byte reads reach A31-A24 = EAR.
        ModeCase{"ear_moves_3byte_reads", kFv32M, 32 * kMB, Ear(1), {Spi(Read3(0), 1)}, {0xA6},
                 Ear(1)},
        ModeCase{"ear_write_needs_write_enable", kFv32M, 32 * kMB, Ear(1),
                 {Spi({0xC5, 0x00}), Spi({0xC8}, 1)}, {0x01}, Ear(1)},
        ModeCase{"ear_cleared", kFv32M, 32 * kMB, Ear(1),
                 {Spi({kWriteEnable}), Spi({0xC5, 0x00}), Spi(Read3(0), 1)}, {0x5A}, {}},
        ModeCase{"ads_in_status_register_3", kFv32M, 32 * kMB, FourByte(), {Spi({0x15}, 1)},
                 {0x01}, FourByte()},
        // A part without the modes keeps none of them.
        ModeCase{"small_part_has_no_4byte_mode", kFv8M, 8 * kMB, FourByte(1), {Spi(kJedec, 3)},
                 kJedec8M, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// W25Q256FV: the 4-byte read 13h, but no 4-byte program (12h) or erase (21h).
TEST(SpiNorParts, W25Q256FVHasNo4BytePageProgramOrErase) {
  SpiNorPart part = W25Q256FVPart();
  part.busyPolls = 0;
  SpiNorFlash flash(32 * kMB, part);
  const Frame zeros(SpiNorFlash::kSectorSize, 0x00);
  flash.memory().Write(0x1FFF000, zeros.data(), zeros.size());
  Send(flash, {kWriteEnable});
  Send(flash, Erase4(0x1FFF000));
  Send(flash, {kWriteEnable});
  Send(flash, Program4(0x1800000, {0x12}));
  EXPECT_EQ(ByteAt(flash, 0x1FFF000), 0x00);
  EXPECT_EQ(ByteAt(flash, 0x1800000), 0xFF);
  EXPECT_EQ(flash.counters().ignoredInMode, 2u);
  EXPECT_EQ(Send(flash, Read4(0x1FFF000), 1), std::vector<uint8_t>{0x00});
  // Through 4-byte mode the same program reaches the top of the array.
  Send(flash, {0xB7});
  Send(flash, {kWriteEnable});
  Send(flash, Command(0x02, 0x1800000, 4, {0x12}));
  EXPECT_EQ(ByteAt(flash, 0x1800000), 0x12);
}

// SFDP: the JESD216 header and basic flash parameter table of each part, and
// the 4-byte address instruction table only where 12h and 21h exist.
TEST(SpiNorParts, SfdpDescribesEachPart) {
  struct Part {
    const char* name;
    SpiNorPart part;
    uint32_t capacity;
    uint32_t density;      // DWORD 2
    uint32_t addressBytes;  // DWORD 1 bits 18-17
    bool qpi;               // DWORD 5 bit 4
    bool fourByteTable;
  };
  SpiNorPart jv;
  jv.id = 0x18EF;
  jv.qpi = false;
  const Part parts[] = {{"8 MB", SpiNorPart{}, 8 * kMB, 0x03FFFFFF, 0, true, false},
                        {"W25Q256FV", W25Q256FVPart(), 32 * kMB, 0x0FFFFFFF, 1, true, false},
                        {"32 MB with 12h/21h", jv, 32 * kMB, 0x0FFFFFFF, 1, false, true}};
  for (const Part& p : parts) {
    SpiNorFlash flash(p.capacity, p.part);
    // 5Ah, a 3-byte address, 8 dummy clocks.
    auto read = [&](uint32_t address, size_t n) {
      flash.Select();
      const Frame header = Command(0x5A, address, 3);
      flash.Write(header.data(), header.size());
      flash.Clocks(8);
      std::vector<uint8_t> out(n);
      flash.Read(out.data(), n);
      flash.Deselect();
      return out;
    };
    auto dword = [&](uint32_t address) {
      const std::vector<uint8_t> b = read(address, 4);
      return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    };
    const std::vector<uint8_t> header = read(0, 16);
    EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "SFDP") << p.name;
    EXPECT_EQ(header[5], 1) << p.name;                       // major revision
    EXPECT_EQ(header[6], p.fourByteTable ? 1 : 0) << p.name;  // parameter headers - 1
    EXPECT_EQ(header[8], 0x00) << p.name;                     // basic table ID LSB
    EXPECT_EQ(header[15], 0xFF) << p.name;                    // and MSB
    const uint32_t basic = header[12] | header[13] << 8 | header[14] << 16;
    ASSERT_GE(header[11], 9) << p.name;
    EXPECT_EQ(dword(basic + 4), p.density) << p.name;
    EXPECT_EQ((dword(basic) >> 8) & 0xFF, 0x20u) << p.name;  // 4 KB erase
    EXPECT_EQ((dword(basic) >> 17) & 3, p.addressBytes) << p.name;
    EXPECT_EQ((dword(basic + 16) >> 4) & 1, p.qpi ? 1u : 0u) << p.name;
    if (p.fourByteTable) {
      const std::vector<uint8_t> second = read(16, 8);
      EXPECT_EQ(second[0] | second[7] << 8, 0xFF84) << p.name;
      const uint32_t table = second[4] | second[5] << 8 | second[6] << 16;
      const uint32_t supported = dword(table);
      EXPECT_TRUE(supported & (1u << 6)) << p.name;  // 12h
      EXPECT_TRUE(supported & (1u << 9)) << p.name;  // erase type 1 (4 KB) with 4 bytes
      EXPECT_EQ(dword(table + 4) & 0xFF, 0x21u) << p.name;
    }
  }
}

}  // namespace
}  // namespace talvox
