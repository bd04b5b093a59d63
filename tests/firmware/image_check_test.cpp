// Checks on the flashloader image the build embeds: where it is linked, its
// vector table, its size, and that everything it writes (data, stack) is RAM
// the boot ROM's download leaves to it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "support/test_support.h"

namespace talvox {
namespace {

constexpr uint32_t kLoadAddress = 0x20002000;
constexpr uint32_t kRamBase = 0x20000000;
// The DTCM of the chip's default FlexRAM split: 128 KB.
constexpr uint32_t kRamEnd = 0x20020000;
constexpr uint32_t kImageLimit = 32 * 1024;

struct Segment {
  uint32_t type, vaddr, filesz, memsz, flags;
};

struct Elf {
  uint32_t entry = 0;
  std::vector<Segment> segments;
  std::vector<std::pair<std::string, uint32_t>> symbols;
  uint32_t Symbol(const std::string& name) const {
    for (const auto& [n, v] : symbols) {
      if (n == name) return v;
    }
    return 0;
  }
};

bool ParseElf(const std::vector<uint8_t>& f, Elf* elf) {
  if (f.size() < 52 || std::memcmp(f.data(), "\x7F" "ELF", 4) != 0 || f[4] != 1 || f[5] != 1) return false;
  if (GetLe16(&f[18]) != 40) return false;  // EM_ARM
  elf->entry = GetLe32(&f[24]);
  uint32_t phoff = GetLe32(&f[28]), shoff = GetLe32(&f[32]);
  uint16_t phnum = GetLe16(&f[44]), shentsize = GetLe16(&f[46]), shnum = GetLe16(&f[48]);
  for (uint16_t i = 0; i < phnum; ++i) {
    const uint8_t* p = &f[phoff + 32u * i];
    elf->segments.push_back({GetLe32(p), GetLe32(p + 8), GetLe32(p + 16), GetLe32(p + 20), GetLe32(p + 24)});
  }
  for (uint16_t i = 0; i < shnum; ++i) {
    const uint8_t* s = &f[shoff + uint32_t{shentsize} * i];
    if (GetLe32(s + 4) != 2) continue;  // SHT_SYMTAB
    uint32_t offset = GetLe32(s + 16), size = GetLe32(s + 20), link = GetLe32(s + 24);
    const uint8_t* strtab = &f[shoff + uint32_t{shentsize} * link];
    uint32_t strOffset = GetLe32(strtab + 16);
    for (uint32_t at = offset; at + 16 <= offset + size; at += 16) {
      std::string name(reinterpret_cast<const char*>(&f[strOffset + GetLe32(&f[at])]));
      elf->symbols.push_back({name, GetLe32(&f[at + 4])});
    }
  }
  return true;
}

TEST(FlashloaderImage, LinkedForTheBootRomStage) {
  const std::string elfPath = TALVOX_FLASHLOADER_ELF;
  if (elfPath.empty()) GTEST_SKIP() << "this build has no Arm cross compiler";
  std::vector<uint8_t> image = test::ReadFileBytes(TALVOX_FLASHLOADER_BIN);
  Elf elf;
  ASSERT_TRUE(ParseElf(test::ReadFileBytes(elfPath), &elf));

  ASSERT_GE(image.size(), 64u);
  EXPECT_LE(image.size(), kImageLimit);
  // Vector table at the load address: the initial stack pointer, then the
  // reset handler, which is the entry the host writes into the IVT.
  const uint32_t stack = GetLe32(&image[0]);
  const uint32_t reset = GetLe32(&image[4]);
  EXPECT_EQ(elf.Symbol("vector_table"), kLoadAddress);
  EXPECT_EQ(stack, elf.Symbol("__stack_top__"));
  EXPECT_EQ(stack % 8, 0u);
  EXPECT_EQ(reset & 1, 1u) << "not a Thumb address";
  EXPECT_EQ(reset & ~1u, elf.entry & ~1u);
  EXPECT_GE(reset & ~1u, kLoadAddress);
  EXPECT_LT(reset & ~1u, kLoadAddress + image.size());

  // Everything loaded or written lies in RAM above the IVT area, below the
  // stack top, and the stack top is inside the chip's RAM.
  uint32_t highest = 0;
  for (const Segment& s : elf.segments) {
    if (s.type != 1) continue;  // PT_LOAD
    EXPECT_GE(s.vaddr, kLoadAddress);
    EXPECT_LE(uint64_t{s.vaddr} + s.memsz, kRamEnd);
    if (s.flags & 2) {
      EXPECT_GE(s.vaddr, kRamBase) << "writable data outside RAM";
    }
    highest = std::max(highest, s.vaddr + s.memsz);
  }
  EXPECT_GT(stack, kRamBase);
  EXPECT_LE(stack, kRamEnd);
  EXPECT_LE(stack, highest);
  EXPECT_GT(elf.Symbol("__stack_top__"), elf.Symbol("__bss_end__"));
}

}  // namespace
}  // namespace talvox
