// The serial NOR flash model at chip-select level: on parts above 16 MB the
// 4-byte address commands reach the whole array under the same protection
// rules, the 3-byte ones stay in the lowest 16 MB; on a clock, a program,
// erase or status write keeps the part busy for the datasheet's time, however
// often it is polled, and it ignores other commands meanwhile.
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

}  // namespace
}  // namespace talvox
