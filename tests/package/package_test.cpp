// The package loader's checks, the "[CORE.BIN]" lookups, the file loader, the
// messages and the writers (PackCZip, BuildPackage).
//
// Malformed packages are built by hand and sealed with a correct CRC, so that
// they reach the entry lookup. Each block lives in a vector of exactly its own
// size: under AddressSanitizer any read past the block is reported.
#include "package/package.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "package/crc32.h"
#include "package/czip.h"
#include "package/pack/pack.h"
#include "support/test_support.h"
#include "tools/firmware_like.h"

namespace talvox {
namespace {

uint32_t GetU32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void PutU32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Stores the CRC as the loader expects it: computed with the field zero.
void Seal(std::vector<uint8_t>* b) {
  PutU32(b, 12, 0);
  PutU32(b, 12, Crc32Update(b->data(), b->size(), 0xFFFFFFFFu));
}

// A hand-made package: header for `size` bytes, `count` in entryCount, and
// entries written with SetEntry. Not sealed until Seal() is called.
struct RawPackage {
  std::vector<uint8_t> bytes;

  RawPackage(size_t size, int32_t count) : bytes(size, 0) {
    PutU32(&bytes, 0, kPackageMagic);
    PutU32(&bytes, 4, kPackageHeaderSize);
    PutU32(&bytes, 8, static_cast<uint32_t>(size));
    PutU32(&bytes, 28, static_cast<uint32_t>(count));
  }
  void SetEntry(size_t index, uint32_t nameOffset, uint32_t dataOffset, int32_t dataSize) {
    size_t at = kPackageHeaderSize + kPackageEntrySize * index;
    PutU32(&bytes, at + 20, nameOffset);
    PutU32(&bytes, at + 24, dataOffset);
    PutU32(&bytes, at + 28, static_cast<uint32_t>(dataSize));
  }
  void SetText(size_t at, const std::string& text) {  // with its zero byte
    std::memcpy(&bytes[at], text.c_str(), text.size() + 1);
  }
  std::vector<uint8_t> Sealed() {
    Seal(&bytes);
    return bytes;
  }
};

std::vector<uint8_t> Firmware(size_t size = 20000) { return FirmwareLikeBytes(size, 7); }

std::vector<uint8_t> Container(const std::vector<uint8_t>& firmware) {
  return PackCZip(firmware.data(), firmware.size());
}

std::vector<uint8_t> Build(const std::vector<PackageEntryInput>& entries) {
  std::string error;
  std::vector<uint8_t> package = BuildPackage(entries, &error);
  EXPECT_FALSE(package.empty()) << error;
  return package;
}

std::vector<uint8_t> ValidPackage() { return Build({{kCoreEntryName, Container(Firmware())}}); }

// A valid package grown to exactly `size` bytes by a filler entry after the core.
std::vector<uint8_t> PackageOfSize(size_t size) {
  std::vector<uint8_t> core = Container(Firmware());
  size_t fixed = kPackageHeaderSize + 2 * kPackageEntrySize + sizeof "[CORE.BIN]" + sizeof "PAD" +
                 core.size();
  return Build({{kCoreEntryName, core}, {"PAD", std::vector<uint8_t>(size - fixed, 0x5A)}});
}

// --- ValidatePackage ---------------------------------------------------------

struct ValidateCase {
  const char* what;
  std::vector<uint8_t> (*make)();
  int expected;
};

const ValidateCase kValidateCases[] = {
    {"valid package", [] { return ValidPackage(); }, kMsgNone},
    {"header only: 316 bytes, below the bounds",
     [] { return RawPackage(316, 0).Sealed(); }, kMsgBadPackage},
    {"317 bytes passes the bounds, has no entry",
     [] { return RawPackage(317, 0).Sealed(); }, kMsgNoFirmware},
    {"131071 bytes is accepted", [] { return PackageOfSize(131071); }, kMsgNone},
    {"131072 bytes is refused by the bounds",
     [] {
       std::vector<uint8_t> b = PackageOfSize(131071);
       b.push_back(0);
       PutU32(&b, 8, static_cast<uint32_t>(b.size()));
       Seal(&b);
       return b;
     },
     kMsgBadPackage},
    {"wrong magic",
     [] {
       std::vector<uint8_t> b = ValidPackage();
       PutU32(&b, 0, 0x19761025);
       Seal(&b);
       return b;
     },
     kMsgBadPackage},
    {"headerSize not 316",
     [] {
       std::vector<uint8_t> b = ValidPackage();
       PutU32(&b, 4, 0x13D);
       Seal(&b);
       return b;
     },
     kMsgBadPackage},
    {"fileLength differs from the block",
     [] {
       std::vector<uint8_t> b = ValidPackage();
       PutU32(&b, 8, static_cast<uint32_t>(b.size() + 1));
       Seal(&b);
       return b;
     },
     kMsgBadPackage},
    {"CRC computed with the field holding a non-zero value",
     [] {
       std::vector<uint8_t> b = ValidPackage();
       PutU32(&b, 12, 0xFFFFFFFF);
       PutU32(&b, 12, Crc32Update(b.data(), b.size(), 0xFFFFFFFFu));
       return b;
     },
     kMsgBadPackage},
    {"one payload byte changed after sealing",
     [] {
       std::vector<uint8_t> b = ValidPackage();
       b[b.size() - 1] ^= 0x01;
       return b;
     },
     kMsgBadPackage},
    {"entryCount 0",
     [] {
       std::vector<uint8_t> b = ValidPackage();
       PutU32(&b, 28, 0);
       Seal(&b);
       return b;
     },
     kMsgNoFirmware},
    {"entryCount negative",
     [] {
       std::vector<uint8_t> b = ValidPackage();
       PutU32(&b, 28, 0xFFFFFFFF);
       Seal(&b);
       return b;
     },
     kMsgNoFirmware},
    {"name in lower case is found",
     [] { return Build({{"[core.bin]", Container(Firmware())}}); }, kMsgNone},
    {"name with a trailing blank is not",
     [] { return Build({{"[CORE.BIN] ", Container(Firmware())}}); }, kMsgNoFirmware},
    {"case folding is for letters only: {core.bin} is not [CORE.BIN]",
     [] { return Build({{"{core.bin}", Container(Firmware())}}); }, kMsgNoFirmware},
    {"core entry after other entries",
     [] { return Build({{"README", {1, 2, 3}}, {"[Core.Bin]", Container(Firmware())}}); },
     kMsgNone},
    {"first [CORE.BIN] has dataSize 0, the second has data: refused",
     [] { return Build({{kCoreEntryName, {}}, {kCoreEntryName, Container(Firmware())}}); },
     kMsgNoFirmware},
    {"first [CORE.BIN] has a negative dataSize",
     [] {
       RawPackage p(400, 1);
       p.SetEntry(0, 348, 380, -5);
       p.SetText(348, kCoreEntryName);
       return p.Sealed();
     },
     kMsgNoFirmware},
    {"core data reaches one byte past the end",
     [] {
       RawPackage p(400, 1);
       p.SetEntry(0, 348, 380, 21);
       p.SetText(348, kCoreEntryName);
       return p.Sealed();
     },
     kMsgNoFirmware},
    {"core data ending exactly at the end is usable",
     [] {
       RawPackage p(400, 1);
       p.SetEntry(0, 348, 380, 20);
       p.SetText(348, kCoreEntryName);
       return p.Sealed();
     },
     kMsgNone},
    {"dataOffset + dataSize wraps around 32 bits",
     [] {
       RawPackage p(400, 1);
       p.SetEntry(0, 348, 0xFFFFFFF0u, 0x20);
       p.SetText(348, kCoreEntryName);
       return p.Sealed();
     },
     kMsgNoFirmware},
    {"faulty first [CORE.BIN] ends the search: a later good one is not used",
     [] {
       RawPackage p(500, 2);
       p.SetEntry(0, 380, 0x10000, 10);
       p.SetEntry(1, 391, 420, 50);
       p.SetText(380, kCoreEntryName);
       p.SetText(391, kCoreEntryName);
       return p.Sealed();
     },
     kMsgNoFirmware},
    {"name offset outside the file is passed over",
     [] {
       RawPackage p(500, 2);
       p.SetEntry(0, 0x7FFFFFFF, 420, 50);
       p.SetEntry(1, 391, 420, 50);
       p.SetText(391, kCoreEntryName);
       return p.Sealed();
     },
     kMsgNone},
    {"name without a zero byte before the end is passed over",
     [] {
       RawPackage p(400, 1);
       p.SetEntry(0, 390, 360, 20);
       std::memcpy(&p.bytes[390], "[CORE.BIN]", 10);  // the last byte of the file, no zero
       return p.Sealed();
     },
     kMsgNoFirmware},
    {"entryCount far beyond the file: the table is read only inside it",
     [] {
       RawPackage p(400, 0x7FFFFFFF);
       p.SetEntry(0, 0x7FFFFFFF, 0, 0);  // record 0 passed over; record 1 (zeros)
                                         // names the header's first bytes
       return p.Sealed();
     },
     kMsgNoFirmware},
    {"entryCount beyond the file with the core entry first",
     [] {
       RawPackage p(400, 1000);
       p.SetEntry(0, 348, 380, 20);
       p.SetText(348, kCoreEntryName);
       return p.Sealed();
     },
     kMsgNone},
};

class ValidatePackageTest : public testing::TestWithParam<ValidateCase> {};

TEST_P(ValidatePackageTest, Verdict) {
  std::vector<uint8_t> block = GetParam().make();
  const std::vector<uint8_t> before = block;
  EXPECT_EQ(ValidatePackage(block.data(), block.size()), GetParam().expected) << GetParam().what;
  // The check works on the block as it stands and never writes to it.
  EXPECT_EQ(block, before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ValidatePackageTest, testing::ValuesIn(kValidateCases));

TEST(ValidatePackage, BoundsAreDecidedBeforeAnyRead) {
  EXPECT_TRUE(SizeBoundsRefused(0));
  EXPECT_TRUE(SizeBoundsRefused(316));
  EXPECT_FALSE(SizeBoundsRefused(317));
  EXPECT_FALSE(SizeBoundsRefused(131071));
  EXPECT_TRUE(SizeBoundsRefused(131072));
  EXPECT_TRUE(SizeBoundsRefused(0x100000000ull + 400));  // a high half that is not zero
  // Blocks too short for a header: refused without being read.
  EXPECT_EQ(ValidatePackage(nullptr, 0), kMsgBadPackage);
  std::vector<uint8_t> tiny(10, 0);
  EXPECT_EQ(ValidatePackage(tiny.data(), tiny.size()), kMsgBadPackage);
}

// --- FindCoreEntrySize / ExtractCoreImage -----------------------------------

TEST(FindCoreEntrySize, Results) {
  EXPECT_EQ(FindCoreEntrySize(nullptr), -1);

  std::vector<uint8_t> core = Container(Firmware());
  FirmwarePackage valid(Build({{"A", {1}}, {kCoreEntryName, core}}));
  EXPECT_EQ(FindCoreEntrySize(&valid), static_cast<int32_t>(core.size()));

  FirmwarePackage none(Build({{"A", {1}}}));
  EXPECT_EQ(FindCoreEntrySize(&none), -2);

  RawPackage negative(400, 1);
  negative.SetEntry(0, 348, 0, -7);
  negative.SetText(348, kCoreEntryName);
  FirmwarePackage negativePackage(negative.Sealed());
  EXPECT_EQ(FindCoreEntrySize(&negativePackage), -7);  // reported as it stands

  // The first of two equal names counts, even when the second has data.
  FirmwarePackage duplicate(Build({{kCoreEntryName, {}}, {kCoreEntryName, core}}));
  EXPECT_EQ(FindCoreEntrySize(&duplicate), 0);
}

TEST(FindCoreEntrySize, UnvalidatedBlocksOfAnySize) {
  // Blocks that never passed the loader, down to nothing at all.
  for (size_t size : {0, 1, 27, 31, 32, 315, 316, 317, 347, 348}) {
    std::vector<uint8_t> bytes(size, 0xFF);
    if (size >= 32) PutU32(&bytes, 28, 0x7FFFFFFF);
    FirmwarePackage package(bytes);
    EXPECT_EQ(FindCoreEntrySize(&package), -2) << size;
    uint8_t* out = nullptr;
    EXPECT_EQ(ExtractCoreImage(&package, &out, 0), -2) << size;
    EXPECT_EQ(out, nullptr);
  }
}

TEST(ExtractCoreImage, Results) {
  uint8_t* out = nullptr;
  EXPECT_EQ(ExtractCoreImage(nullptr, &out, 0), -1);
  EXPECT_EQ(ExtractCoreImage(nullptr, nullptr, 0), -1);

  FirmwarePackage none(Build({{"A", {1}}}));
  EXPECT_EQ(ExtractCoreImage(&none, nullptr, 0), -2);
  EXPECT_EQ(ExtractCoreImage(&none, &out, 0), -2);

  std::vector<uint8_t> firmware = Firmware(70000);
  std::vector<uint8_t> core = Container(firmware);
  FirmwarePackage package(Build({{kCoreEntryName, core}}));

  // No destination: the packed size, nothing decoded.
  EXPECT_EQ(ExtractCoreImage(&package, nullptr, 0), static_cast<int32_t>(core.size()));

  // The decoder allocates.
  out = nullptr;
  ASSERT_EQ(ExtractCoreImage(&package, &out, 0), static_cast<int32_t>(firmware.size()));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(out, out + firmware.size()), firmware);
  delete[] out;

  // The caller's buffer with exactly the room needed; guard bytes stay put.
  std::vector<uint8_t> room(firmware.size() + 16, 0xEE);
  out = room.data();
  ASSERT_EQ(ExtractCoreImage(&package, &out, static_cast<uint32_t>(firmware.size())),
            static_cast<int32_t>(firmware.size()));
  EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), room.begin()));
  for (size_t i = firmware.size(); i < room.size(); ++i) ASSERT_EQ(room[i], 0xEE);

  // Too little room: refused before a byte is written.
  std::fill(room.begin(), room.end(), 0xEE);
  out = room.data();
  EXPECT_EQ(ExtractCoreImage(&package, &out, static_cast<uint32_t>(firmware.size() - 1)),
            kCZipBadLength);
  for (size_t i = firmware.size() - 1; i < room.size(); ++i) ASSERT_EQ(room[i], 0xEE);
}

TEST(ExtractCoreImage, EntriesWithoutUsableData) {
  // dataSize 0: the decoder sees no bytes and refuses the header.
  FirmwarePackage empty(Build({{kCoreEntryName, {}}}));
  EXPECT_EQ(ExtractCoreImage(&empty, nullptr, 0), 0);
  uint8_t* out = nullptr;
  EXPECT_EQ(ExtractCoreImage(&empty, &out, 0), kCZipBadHeader);
  EXPECT_EQ(out, nullptr);

  // Data past the end of the block: never read.
  RawPackage p(400, 1);
  p.SetEntry(0, 348, 390, 4096);
  p.SetText(348, kCoreEntryName);
  FirmwarePackage outside(p.Sealed());
  EXPECT_EQ(ExtractCoreImage(&outside, nullptr, 0), -2);
  EXPECT_EQ(ExtractCoreImage(&outside, &out, 0), -2);
  const uint8_t* data = nullptr;
  int32_t size = 0;
  EXPECT_FALSE(FindCoreEntry(&outside, &data, &size));
}

TEST(FindCoreEntry, PointsIntoTheBlock) {
  std::vector<uint8_t> core = Container(Firmware());
  FirmwarePackage package(Build({{"X", {9, 9}}, {kCoreEntryName, core}}));
  const uint8_t* data = nullptr;
  int32_t size = 0;
  ASSERT_TRUE(FindCoreEntry(&package, &data, &size));
  ASSERT_EQ(size, static_cast<int32_t>(core.size()));
  EXPECT_GE(data, package.data());
  EXPECT_LE(data + size, package.data() + package.size());
  EXPECT_EQ(std::vector<uint8_t>(data, data + size), core);
  EXPECT_FALSE(FindCoreEntry(nullptr, &data, &size));
}

// Arbitrary bytes behind a valid-looking header: whatever the entries say,
// the lookups stay inside the block (ASan reports any stray read).
TEST(FindCoreEntrySize, RandomEntryTablesStayInsideTheBlock) {
  std::mt19937 random(12345);
  for (int round = 0; round < 2000; ++round) {
    size_t size = 317 + random() % 400;
    RawPackage p(size, static_cast<int32_t>(random() % 40) - 4);
    for (size_t i = kPackageHeaderSize; i < size; ++i) p.bytes[i] = static_cast<uint8_t>(random());
    // Aim some offsets near the end of the block, where the faults are.
    for (size_t e = 0; kPackageHeaderSize + 32 * (e + 1) <= size; ++e) {
      if (random() % 2) p.SetEntry(e, static_cast<uint32_t>(size - random() % 16),
                                   static_cast<uint32_t>(size - random() % 64),
                                   static_cast<int32_t>(random() % 128) - 8);
    }
    if (random() % 2) p.SetText(size - 11, kCoreEntryName);
    FirmwarePackage package(p.Sealed());
    int32_t found = FindCoreEntrySize(&package);
    const uint8_t* data = nullptr;
    int32_t length = 0;
    if (FindCoreEntry(&package, &data, &length)) {
      ASSERT_EQ(length, found);
      ASSERT_LE(data + length, package.data() + package.size());
    }
    std::vector<uint8_t> room(64);
    uint8_t* out = room.data();
    ExtractCoreImage(&package, &out, static_cast<uint32_t>(room.size()));
  }
}

// --- LoadPackageFile ---------------------------------------------------------

struct LoadCase {
  const char* what;
  std::vector<uint8_t> (*make)();  // nullptr: no file at all
  int expected;
};

const LoadCase kLoadCases[] = {
    {"missing file", nullptr, kMsgCannotOpen},
    {"empty file", [] { return std::vector<uint8_t>(); }, kMsgBadPackage},
    {"316 bytes", [] { return RawPackage(316, 0).Sealed(); }, kMsgBadPackage},
    {"131072 bytes", [] { return std::vector<uint8_t>(131072, 0); }, kMsgBadPackage},
    {"bad CRC",
     [] {
       std::vector<uint8_t> b = ValidPackage();
       b[400] ^= 0x80;
       return b;
     },
     kMsgBadPackage},
    {"no payload", [] { return Build({{"A", {1, 2}}}); }, kMsgNoFirmware},
    {"valid", [] { return ValidPackage(); }, kMsgNone},
};

class LoadPackageFileTest : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadPackageFileTest, MessageAndBlock) {
  std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '_');
  std::string dir = test::TempDir("load_package_" + name);
  std::string path = dir + "/firmware.ekf";
  std::vector<uint8_t> bytes;
  if (GetParam().make) {
    bytes = GetParam().make();
    test::WriteFileBytes(path, bytes);
  }
  LoadOutcome outcome = LoadPackageFile(path);
  EXPECT_EQ(outcome.messageId, GetParam().expected) << GetParam().what;
  EXPECT_EQ(outcome.package != nullptr, GetParam().expected == kMsgNone);
  if (outcome.package) {
    // The accepted block is the file as stored, crc32 field included.
    ASSERT_EQ(outcome.package->size(), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), outcome.package->data()));
    EXPECT_NE(GetU32(bytes, 12), 0u);
  }
  if (GetParam().expected == kMsgCannotOpen) {
    EXPECT_FALSE(outcome.ioError.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadPackageFileTest, testing::ValuesIn(kLoadCases));

TEST(LoadPackageFile, DirectoryCannotBeOpened) {
  std::string dir = test::TempDir("load_package_dir");
  LoadOutcome outcome = LoadPackageFile(dir);
  EXPECT_EQ(outcome.messageId, kMsgCannotOpen);
  EXPECT_FALSE(outcome.ioError.empty());
  EXPECT_EQ(outcome.package, nullptr);
}

TEST(LoadPackageFile, RefusedBlockIsKeptForDiagnostics) {
  std::string path = test::TempDir("load_package_refused") + "/bad.ekf";
  std::vector<uint8_t> bytes = ValidPackage();
  bytes[12] ^= 1;
  test::WriteFileBytes(path, bytes);
  LoadOutcome outcome = LoadPackageFile(path);
  EXPECT_EQ(outcome.messageId, kMsgBadPackage);
  EXPECT_EQ(outcome.refusedBytes, bytes);
}

// --- Messages ----------------------------------------------------------------

TEST(PackageMessages, Texts) {
  EXPECT_STREQ(PackageMessageText(108), "固件文件加载出错!");
  EXPECT_STREQ(PackageMessageText(109), "无法打开固件！\n\n[%s]\n\n");
  for (int id : {110, 111}) {
    std::string text = PackageMessageText(id);
    ASSERT_FALSE(text.empty()) << id;
    // Exactly one argument, the file name, and no other conversion.
    size_t at = text.find('%');
    ASSERT_NE(at, std::string::npos) << id;
    EXPECT_EQ(text.substr(at, 2), "%s");
    EXPECT_EQ(text.find('%', at + 1), std::string::npos) << id;
  }
  EXPECT_NE(std::string(PackageMessageText(110)), PackageMessageText(111));
  // A refused file: what is wrong with it, and to get it again.
  EXPECT_EQ(FormatPackageMessage(110, "a.ekf"),
            "固件文件已损坏或不完整！\n\n[a.ekf]\n\n文件的大小、文件头或校验值不对。\n"
            "请重新下载或拷贝这个固件文件后再试。");
  EXPECT_STREQ(PackageMessageText(0), "");
  EXPECT_STREQ(PackageMessageText(999), "");
}

TEST(PackageMessages, FormatFillsTheFileName) {
  EXPECT_EQ(FormatPackageMessage(109, "a.ekf"), "无法打开固件！\n\n[a.ekf]\n\n");
  EXPECT_EQ(FormatPackageMessage(108, "a.ekf"), "固件文件加载出错!");
  // A file name is text, not a format.
  EXPECT_EQ(FormatPackageMessage(109, "100%s%d.ekf"), "无法打开固件！\n\n[100%s%d.ekf]\n\n");
}

TEST(PackageMessages, FileNameFromPath) {
  struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"C:\\Firmware\\v2\\card.ekf", "card.ekf"},
      {"card.ekf", "card.ekf"},
      {"D:\\dir\\", ""},
      {"/home/user/card.ekf", "/home/user/card.ekf"},  // only a backslash separates
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FileNameFromPath(c.path), c.name) << c.path;
}

// --- Writers -----------------------------------------------------------------

TEST(PackCZip, RoundTripsThroughOurDecoder) {
  std::mt19937 random(99);
  std::vector<uint8_t> noise(50000);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
  struct {
    const char* what;
    std::vector<uint8_t> data;
    int level;
  } cases[] = {
      {"empty", {}, 9},
      {"one byte", {0x42}, 9},
      {"firmware-like", Firmware(200000), 9},
      {"incompressible", noise, 9},
      {"stored blocks", Firmware(100000), 0},
      {"runs of zeros", std::vector<uint8_t>(300000, 0), 6},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> container = PackCZip(c.data.data(), c.data.size(), c.level);
    ASSERT_GE(container.size(), kCZipHeaderSize + 4) << c.what;
    EXPECT_EQ(std::string(container.begin(), container.begin() + 8), "CZip1.00") << c.what;
    EXPECT_EQ(GetU32(container, 8), c.data.size()) << c.what;
    // The check value is CRC-32/JAMCRC: the complement of zlib's CRC-32.
    uint32_t zlibCrc = static_cast<uint32_t>(crc32(0, c.data.data(), static_cast<uInt>(c.data.size())));
    EXPECT_EQ(GetU32(container, container.size() - 4), ~zlibCrc) << c.what;

    uint8_t* out = nullptr;
    int32_t result = UnpackCZip(container.data(), static_cast<int32_t>(container.size()), &out, 0);
    ASSERT_EQ(result, static_cast<int32_t>(c.data.size())) << c.what;
    EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), out)) << c.what;
    delete[] out;
  }
  EXPECT_TRUE(PackCZip(noise.data(), noise.size(), 10).empty());
  EXPECT_TRUE(PackCZip(noise.data(), noise.size(), -1).empty());
}

TEST(BuildPackage, Layout) {
  std::vector<uint8_t> core = Container(Firmware());
  std::vector<uint8_t> b = Build({{kCoreEntryName, core}, {"NOTES.TXT", {'h', 'i'}}});
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(GetU32(b, 0), kPackageMagic);
  EXPECT_EQ(GetU32(b, 4), kPackageHeaderSize);
  EXPECT_EQ(GetU32(b, 8), b.size());
  EXPECT_EQ(GetU32(b, 28), 2u);
  // Header bytes the loader does not read are zero, and so are the unread
  // first 20 bytes of every entry.
  for (size_t i = 16; i < 28; ++i) EXPECT_EQ(b[i], 0) << i;
  for (size_t i = 32; i < kPackageHeaderSize; ++i) ASSERT_EQ(b[i], 0) << i;
  for (size_t e = 0; e < 2; ++e) {
    for (size_t i = 0; i < 20; ++i) ASSERT_EQ(b[kPackageHeaderSize + 32 * e + i], 0);
  }
  // Names zero-terminated, data as given.
  size_t entry1 = kPackageHeaderSize + 32;
  EXPECT_STREQ(reinterpret_cast<const char*>(&b[GetU32(b, entry1 + 20)]), "NOTES.TXT");
  EXPECT_EQ(GetU32(b, entry1 + 28), 2u);
  EXPECT_EQ(b[GetU32(b, entry1 + 24)], 'h');
  size_t coreAt = GetU32(b, kPackageHeaderSize + 24);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + coreAt, b.begin() + coreAt + core.size()), core);
  // CRC computed with its field zero.
  std::vector<uint8_t> zeroed = b;
  PutU32(&zeroed, 12, 0);
  EXPECT_EQ(GetU32(b, 12), Crc32Update(zeroed.data(), zeroed.size(), 0xFFFFFFFFu));
  EXPECT_EQ(ValidatePackage(b.data(), b.size()), kMsgNone);
}

TEST(BuildPackage, Refusals) {
  std::string error;
  EXPECT_TRUE(BuildPackage({}, &error).empty());
  EXPECT_FALSE(error.empty());

  error.clear();
  EXPECT_TRUE(BuildPackage({{std::string("A\0B", 3), {1}}}, &error).empty());
  EXPECT_FALSE(error.empty());

  // 131,071 bytes is the largest package; one byte more is refused.
  size_t fixed = kPackageHeaderSize + kPackageEntrySize + sizeof "[CORE.BIN]";
  EXPECT_EQ(BuildPackage({{kCoreEntryName, std::vector<uint8_t>(131071 - fixed)}}, &error).size(),
            131071u);
  error.clear();
  EXPECT_TRUE(BuildPackage({{kCoreEntryName, std::vector<uint8_t>(131072 - fixed)}}, &error).empty());
  EXPECT_NE(error.find("131071"), std::string::npos);

  // The smallest package is above the 317-byte minimum without padding.
  std::vector<uint8_t> smallest = BuildPackage({{"", {}}}, &error);
  EXPECT_EQ(smallest.size(), kPackageHeaderSize + kPackageEntrySize + 1);
  EXPECT_FALSE(SizeBoundsRefused(smallest.size()));
}

}  // namespace
}  // namespace talvox
