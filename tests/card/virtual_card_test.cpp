// The virtual card at report level: the boot ROM's SDP exchange and its jump
// checks, the flashloader's commands over a serial NOR flash with protection,
// fuses, restart and mode-switch rules, re-enumeration, the state file, the
// timing model and every fault. Everything runs on a virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>

#include "device/probe.h"
#include "card/virtual_card.h"
#include "card/virtual_layer.h"
#include "support/card_reports.h"
#include "support/test_support.h"

namespace talvox {
namespace {

// Tool-side command codes; the host writes them low byte first.
constexpr uint16_t kReadRegister = 0x0101, kWriteFile = 0x0404, kErrorStatus = 0x0505,
                   kJump = 0x0B0B, kSkipDcd = 0x0C0C, kRestart = 0x0C0C, kReadId = 0x15A0,
                   kReadStatus = 0x15A2, kErase = 0x15A3, kProgram = 0x15A5, kRead = 0x15A6,
                   kWriteStatus = 0x15A7, kFuse = 0x35A7;

using Report = std::vector<uint8_t>;

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void PutLe32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

// A flashloader stand-in and the RAM boot image the tool would build for it.
std::vector<uint8_t> BootImage(size_t loaderSize = 3000, uint32_t entry = 0x20002415) {
  std::vector<uint8_t> image(0x2000 + loaderSize, 0);
  for (size_t i = 0; i < loaderSize; ++i) image[0x2000 + i] = static_cast<uint8_t>(i * 7 + 1);
  PutLe32(image, 0x2000, 0x20010000);
  PutLe32(image, 0x2004, entry);
  PutLe32(image, 0x400, 0x402000D1);
  PutLe32(image, 0x404, entry);
  PutLe32(image, 0x410, 0x20000420);
  PutLe32(image, 0x414, 0x20000400);
  PutLe32(image, 0x420, 0x20000000);
  PutLe32(image, 0x424, static_cast<uint32_t>(image.size()));
  return image;
}

// The flash boot header the restart looks for.
void WriteBootableFlash(VirtualCard& card) {
  std::vector<uint8_t> head(0x2000, 0xFF);
  const char tag[] = "FCFB";
  std::copy(tag, tag + 4, head.begin());
  PutLe32(head, 0x1000, 0x412000D1);
  PutLe32(head, 0x1004, 0x2000);
  PutLe32(head, 0x1010, 0x1020);
  PutLe32(head, 0x1014, 0x1000);
  PutLe32(head, 0x1020, 0);
  PutLe32(head, 0x1024, 0x3000);
  card.WriteFlash(0, head);
}

VirtualCardConfig Config(CardStartMode mode = CardStartMode::BootRom,
                         const std::vector<std::string>& faults = {}) {
  VirtualCardConfig config;
  config.name = "t";
  config.startMode = mode;
  for (const auto& text : faults) {
    CardFault fault;
    std::string error;
    EXPECT_TRUE(ParseCardFault(text, &fault, &error)) << error;
    config.faults.push_back(fault);
  }
  return config;
}

// A host with one card, talking reports through the in-process layer.
struct Host {
  explicit Host(const VirtualCardConfig& config = Config()) : card(layer.AddCard(config)) {}

  bool Open() {
    device = layer.OpenHidInterface(VirtualCardLayer::PathFor(card.config().name));
    return device != nullptr;
  }
  bool Write(const Report& report) {
    return device->WriteReport(report.data(), report.size(), kReportTimeoutMs).completed;
  }
  bool Command(uint16_t code, uint32_t address = 0, uint8_t format = 0, uint32_t count = 0,
               uint32_t data = 0) {
    return Write(test::CommandReport(code, address, format, count, data));
  }
  bool Data(const std::vector<uint8_t>& bytes) {
    Report r(kOutputReportLength, 0xEE);  // junk behind a short chunk must be ignored
    r[0] = 2;
    for (size_t at = 0; at < bytes.size(); at += 1024) {
      size_t n = std::min<size_t>(1024, bytes.size() - at);
      std::copy(bytes.begin() + at, bytes.begin() + at + n, r.begin() + 1);
      if (!Write(r)) return false;
    }
    return true;
  }
  std::optional<Report> Read() {
    Report r(kInputReportLength, 0);
    TransferOutcome outcome = device->ReadReport(r.data(), r.size(), kReportTimeoutMs);
    if (!outcome.completed) return std::nullopt;
    r.resize(outcome.transferred);
    return r;
  }
  // Security report, then one status report: the status word (bytes 1-4).
  std::optional<Report> Answer() {
    auto hab = Read();
    if (!hab || (*hab)[0] != 3 || Le32(hab->data() + 1) != kCardHabOpen) return std::nullopt;
    return Read();
  }
  std::optional<uint32_t> Status(uint16_t code, uint32_t address = 0, uint32_t data = 0) {
    if (!Command(code, address, 0, 0, data)) return std::nullopt;
    auto answer = Answer();
    if (!answer || (*answer)[0] != 4) return std::nullopt;
    return Le32(answer->data() + 1);
  }
  std::optional<uint32_t> ReadRegister(uint32_t address) {
    if (!Command(kReadRegister, address, 0x20, 1)) return std::nullopt;
    auto value = Answer();
    if (!value) return std::nullopt;
    return Le32(value->data() + 1);
  }
  std::optional<uint32_t> Program(uint32_t address, const std::vector<uint8_t>& bytes) {
    if (!Command(kProgram, address, 0, static_cast<uint32_t>(bytes.size())) || !Data(bytes)) {
      return std::nullopt;
    }
    auto answer = Answer();
    if (!answer) return std::nullopt;
    return Le32(answer->data() + 1);
  }
  std::optional<std::vector<uint8_t>> ReadFlash(uint32_t address, uint32_t count) {
    if (!Command(kRead, address, 1, count)) return std::nullopt;
    auto hab = Read();
    if (!hab || (*hab)[0] != 3) return std::nullopt;
    std::vector<uint8_t> bytes;
    while (bytes.size() < count) {
      auto r = Read();
      if (!r || (*r)[0] != 4 || r->size() != kInputReportLength) return std::nullopt;
      size_t n = std::min<size_t>(64, count - bytes.size());
      bytes.insert(bytes.end(), r->begin() + 1, r->begin() + 1 + n);
    }
    return bytes;
  }
  // The whole boot-ROM stage; true when the ROM took the jump.
  bool LoadFlashloader(const std::vector<uint8_t>& image = BootImage()) {
    if (!Command(kWriteFile, kCardRamBase, 0, static_cast<uint32_t>(image.size())) || !Data(image)) {
      return false;
    }
    auto ack = Answer();
    if (!ack || Le32(ack->data() + 1) != kCardWriteFileComplete) return false;
    if (Status(kSkipDcd) != kCardSkipDcdAck) return false;
    if (!Command(kJump, 0x20000400)) return false;
    auto hab = Read();
    return hab && (*hab)[0] == 3 && Le32(hab->data() + 1) == kCardHabOpen;
  }

  VirtualClock clock;
  VirtualCardLayer layer{clock};
  VirtualCard& card;
  std::unique_ptr<HidDevice> device;
};

// ---- Identity ---------------------------------------------------------------------

TEST(VirtualCardIdentity, BootRomIsTheRomHidDeviceAndRunningCardsAreUsbDevices) {
  VirtualClock clock;
  VirtualCardLayer layer(clock);
  layer.AddCard(Config(CardStartMode::BootRom));
  VirtualCardConfig b = Config(CardStartMode::Running);
  b.name = "b";
  b.running = kTalvoxCardB;
  b.productStringIndex = 5;
  layer.AddCard(b);

  std::vector<std::string> paths;
  ASSERT_TRUE(layer.EnumerateHidInterfaces(&paths));
  ASSERT_EQ(paths, std::vector<std::string>{"virtual:t"});
  auto device = layer.OpenHidInterface(paths[0]);
  ASSERT_TRUE(device);
  HidAttributes attributes;
  HidCaps caps;
  std::string manufacturer, product;
  ASSERT_TRUE(device->GetAttributes(&attributes) && device->GetCaps(&caps));
  ASSERT_TRUE(device->GetManufacturerString(&manufacturer) && device->GetProductString(&product));
  EXPECT_EQ(attributes.vendorId, 0x1FC9);
  EXPECT_EQ(attributes.productId, 0x0130);
  EXPECT_EQ(caps.inputReportByteLength, 65);
  EXPECT_EQ(caps.outputReportByteLength, 1025);
  EXPECT_EQ(manufacturer, "NXP      SemiConductors Inc ");
  EXPECT_EQ(product, "SE Blank RT Family ");
  EXPECT_FALSE(layer.OpenHidInterface("virtual:b"));  // running firmware is no HID boot device

  std::vector<UsbDeviceEntry> usb;
  ASSERT_TRUE(layer.EnumerateUsbDevices(&usb));
  ASSERT_EQ(usb.size(), 1u);
  EXPECT_EQ(usb[0].path, "virtual:b");
  EXPECT_EQ(usb[0].vendorId, 0x152A);
  EXPECT_EQ(usb[0].productId, 0x85DD);
  EXPECT_EQ(usb[0].bcdDevice, 0x06F2);
  EXPECT_EQ(usb[0].iProduct, 5);
}

TEST(VirtualCardIdentity, ModeRegisterTellsRomFromFlashloaderThroughTheProbe) {
  Host host;
  std::string path;
  EXPECT_EQ(ProbeDeviceMode(host.layer, &path), ModeBootRom);
  EXPECT_EQ(path, "virtual:t");
  ASSERT_TRUE(host.Open());
  EXPECT_EQ(host.ReadRegister(kCardModeRegister), 0x00000001u);
  ASSERT_TRUE(host.LoadFlashloader());
  host.device.reset();
  host.clock.SleepMs(300);
  EXPECT_EQ(ProbeDeviceMode(host.layer, &path), ModeFlashloader);
  ASSERT_TRUE(host.Open());
  EXPECT_EQ(host.ReadRegister(kCardModeRegister), 0xA5B60001u);
  EXPECT_EQ(host.ReadRegister(0x400FC014), 0u);  // only the mode register is marked
}

// Each card carries its own chip ID in fuse words 1 and 2, the same in every
// run; the boot ROM reads it at the fuses' shadow addresses, our flashloader
// does not.
TEST(VirtualCardIdentity, EachCardHasItsOwnChipIdInItsFusesWhichTheRomReads) {
  VirtualClock clock;
  VirtualCardLayer layer(clock);
  VirtualCardConfig a = Config(CardStartMode::BootRom);
  a.name = "a";
  VirtualCardConfig b = Config(CardStartMode::BootRom);
  b.name = "b";
  VirtualCard& cardA = layer.AddCard(a);
  VirtualCard& cardB = layer.AddCard(b);
  EXPECT_NE(cardA.Fuse(kCardUidFuseWord0) | uint64_t{cardA.Fuse(kCardUidFuseWord1)} << 32, 0u);
  EXPECT_NE(cardA.Fuse(kCardUidFuseWord0), cardB.Fuse(kCardUidFuseWord0));

  std::map<std::string, std::string> uids;
  for (const InterfaceReport& r : SurveyInterfaces(layer)) uids[r.path] = r.uid;
  const auto expected = [](VirtualCard& card) {
    return ChipUidText(uint64_t{card.Fuse(kCardUidFuseWord1)} << 32 | card.Fuse(kCardUidFuseWord0));
  };
  EXPECT_EQ(uids["virtual:a"], expected(cardA));
  EXPECT_EQ(uids["virtual:b"], expected(cardB));
  EXPECT_EQ(kCardFuseShadowBase + 0x10 * kCardUidFuseWord0, kOcotpCfg0Address);
  EXPECT_EQ(kCardFuseShadowBase + 0x10 * kCardUidFuseWord1, kOcotpCfg1Address);

  // The same card made again has the same ID.
  VirtualCardLayer again(clock);
  EXPECT_EQ(again.AddCard(a).Fuse(kCardUidFuseWord0), cardA.Fuse(kCardUidFuseWord0));

  // An answer without the open HAB state is no ID (the mode probe, which does
  // not look at that report, still finds the boot ROM).
  VirtualCardConfig closed = Config(CardStartMode::BootRom);
  closed.name = "closed";
  CardFault fault;
  std::string error;
  ASSERT_TRUE(ParseCardFault("hab-closed@READ_REGISTER", &fault, &error)) << error;
  closed.faults = {fault};
  VirtualCardLayer guarded(clock);
  guarded.AddCard(closed);
  const std::vector<InterfaceReport> reports = SurveyInterfaces(guarded);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].mode, ModeBootRom);
  EXPECT_EQ(reports[0].uid, "");
}

TEST(VirtualCardIdentity, OnlyTheBootRomTellsTheChipId) {
  Host host;
  ASSERT_TRUE(host.Open());
  const uint32_t cfg0 = host.card.Fuse(kCardUidFuseWord0);
  EXPECT_EQ(host.ReadRegister(kOcotpCfg0Address), cfg0);
  EXPECT_EQ(host.ReadRegister(kOcotpCfg1Address), host.card.Fuse(kCardUidFuseWord1));
  ASSERT_TRUE(host.LoadFlashloader());
  host.device.reset();
  host.clock.SleepMs(300);
  ASSERT_TRUE(host.Open());
  EXPECT_EQ(host.ReadRegister(kOcotpCfg0Address), 0u);
}

// ---- Boot ROM ------------------------------------------------------------------------

TEST(VirtualCardRom, SdpSequenceLoadsRamAndJumpLeavesTheBusUntilTheDelayHasRun) {
  VirtualCardConfig config = Config();
  config.reenumerateMs = 250;
  Host host(config);
  ASSERT_TRUE(host.Open());
  EXPECT_EQ(host.Status(kErrorStatus), kCardRomNoError);
  const std::vector<uint8_t> image = BootImage(5000);
  ASSERT_TRUE(host.LoadFlashloader(image));
  EXPECT_EQ(host.card.ReadRam(kCardRamBase, image.size()), image);
  // Only the security report answers the jump; the next read waits its time-out.
  const uint64_t before = host.clock.NowUs();
  EXPECT_FALSE(host.Read());
  EXPECT_EQ(host.clock.NowUs() - before, 1000u * 1000);
  // The handle from before the jump stays dead after the card came back.
  EXPECT_EQ(host.card.mode(), CardMode::Flashloader);
  EXPECT_FALSE(host.Command(kReadRegister, kCardModeRegister, 0x20, 1));
  EXPECT_FALSE(host.Read());

  // Off the bus: nothing enumerates and nothing opens until 250 ms are over.
  Host fresh(config);
  ASSERT_TRUE(fresh.Open());
  ASSERT_TRUE(fresh.LoadFlashloader());
  fresh.clock.SleepMs(249);
  EXPECT_EQ(fresh.card.mode(), CardMode::Absent);
  std::vector<std::string> paths;
  fresh.layer.EnumerateHidInterfaces(&paths);
  EXPECT_TRUE(paths.empty());
  EXPECT_FALSE(fresh.layer.OpenHidInterface("virtual:t"));
  fresh.clock.SleepMs(1);
  EXPECT_EQ(fresh.card.mode(), CardMode::Flashloader);
  fresh.layer.EnumerateHidInterfaces(&paths);
  EXPECT_EQ(paths, std::vector<std::string>{"virtual:t"});
  EXPECT_EQ(fresh.card.counters().busDepartures, 1u);
}

TEST(VirtualCardRom, WriteFileTakesExactlyItsCountAndRefusesAddressesOutsideRam) {
  Host host;
  ASSERT_TRUE(host.Open());
  // 1025 bytes: two data reports, the second with one significant byte.
  std::vector<uint8_t> bytes(1025, 0x5A);
  ASSERT_TRUE(host.Command(kWriteFile, kCardRamBase, 0, 1025));
  ASSERT_TRUE(host.Data(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1024)));
  EXPECT_FALSE(host.card.counters().inputReports);  // no answer before the last byte
  ASSERT_TRUE(host.Data({0x5A}));
  auto ack = host.Answer();
  ASSERT_TRUE(ack);
  EXPECT_EQ(Le32(ack->data() + 1), kCardWriteFileComplete);
  EXPECT_EQ(host.card.ReadRam(kCardRamBase, 1026),
            [&] { auto v = bytes; v.push_back(0); return v; }());

  for (uint32_t address : {0x1FFFFFFFu, kCardRamBase + kCardRamSize - 16}) {
    ASSERT_TRUE(host.Command(kWriteFile, address, 0, 32));
    auto answer = host.Answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(Le32(answer->data() + 1), kCardRomErrorBase | kWriteFile);
  }
  EXPECT_EQ(host.Status(kErrorStatus), kCardRomErrorBase | kWriteFile);
}

struct JumpCase {
  const char* name;
  uint32_t jumpAddress;
  size_t field;  // image offset to overwrite (0: none)
  uint32_t value;
  bool writeImage;
};

class VirtualCardJump : public ::testing::TestWithParam<JumpCase> {};

TEST_P(VirtualCardJump, RomChecksTheIvtBeforeJumping) {
  const JumpCase& c = GetParam();
  Host host;
  ASSERT_TRUE(host.Open());
  std::vector<uint8_t> image = BootImage();
  if (c.field) PutLe32(image, c.field, c.value);
  if (c.writeImage) {
    ASSERT_TRUE(host.Command(kWriteFile, kCardRamBase, 0, static_cast<uint32_t>(image.size())));
    ASSERT_TRUE(host.Data(image));
    ASSERT_TRUE(host.Answer());
  }
  ASSERT_TRUE(host.Command(kJump, c.jumpAddress));
  auto answer = host.Answer();
  ASSERT_TRUE(answer) << "a refused jump answers with security and status";
  EXPECT_EQ(Le32(answer->data() + 1), kCardRomErrorBase | kJump);
  EXPECT_EQ(host.card.mode(), CardMode::BootRom);
  EXPECT_EQ(host.Status(kErrorStatus), kCardRomErrorBase | kJump);
}

INSTANTIATE_TEST_SUITE_P(
    Refused, VirtualCardJump,
    ::testing::Values(JumpCase{"nothing_written", 0x20000400, 0, 0, false},
                      JumpCase{"ivt_version_0x41", 0x20000400, 0x400, 0x412000D1, true},
                      JumpCase{"entry_not_reset_vector", 0x20000400, 0x404, 0x20002001, true},
                      JumpCase{"self_pointer_wrong", 0x20000400, 0x414, 0x20000000, true},
                      JumpCase{"boot_data_outside_ram", 0x20000400, 0x410, 0x10000000, true},
                      JumpCase{"boot_data_too_small", 0x20000400, 0x424, 0x2000, true},
                      JumpCase{"jump_elsewhere", 0x20000800, 0, 0, true},
                      JumpCase{"address_outside_ram", 0x00000400, 0, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Flashloader and flash -------------------------------------------------------------

struct LoaderHost : Host {
  explicit LoaderHost(VirtualCardConfig config = Config(CardStartMode::Flashloader)) : Host(config) {
    EXPECT_TRUE(Open());
  }
};

TEST(VirtualCardFlash, IdStatusRegistersAndUnknownCommands) {
  VirtualCardConfig config = Config(CardStartMode::Flashloader);
  config.flashId = 0x17C8;
  config.statusRegisters[0] = 0x1C;
  config.statusRegisters[1] = 0x42;
  LoaderHost host(config);
  ASSERT_TRUE(host.Command(kReadId));
  auto id = host.Answer();
  ASSERT_TRUE(id);
  EXPECT_EQ(Le32(id->data() + 1), 0u);
  EXPECT_EQ((*id)[5], 0xC8);  // manufacturer
  EXPECT_EQ((*id)[6], 0x17);  // capacity code
  EXPECT_EQ(host.card.flashCapacity(), 16u * 1024 * 1024);

  auto readStatus = [&](uint32_t index) -> std::optional<uint8_t> {
    if (!host.Command(kReadStatus, index)) return std::nullopt;
    auto answer = host.Answer();
    if (!answer || Le32(answer->data() + 1) != 0) return std::nullopt;
    return (*answer)[5];
  };
  EXPECT_EQ(readStatus(0), 0x1C);
  EXPECT_EQ(readStatus(1), 0x42);
  EXPECT_EQ(readStatus(2), 0x60);
  EXPECT_EQ(host.Status(kReadStatus, 3), kCardLoaderBadArgument);
  // Write status keeps BUSY/WEL of register 1 and takes register 2 whole.
  EXPECT_EQ(host.Status(kWriteStatus, 0, 0x03), 0u);
  EXPECT_EQ(host.Status(kWriteStatus, 1, 0x02), 0u);
  EXPECT_EQ(readStatus(0), 0x00);
  EXPECT_EQ(readStatus(1), 0x02);
  EXPECT_EQ(host.Status(kWriteFile), kCardLoaderUnknownCommand);
}

TEST(VirtualCardFlash, EraseProgramAndReadFollowNorSemantics) {
  LoaderHost host;
  std::vector<uint8_t> pattern(4096);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 31 + 7);
  EXPECT_EQ(host.ReadFlash(0x5000, 100), std::vector<uint8_t>(100, 0xFF));
  EXPECT_EQ(host.Program(0x5000, pattern), 0u);
  EXPECT_EQ(host.ReadFlash(0x5000, 4096), pattern);
  EXPECT_EQ(host.card.counters().commands.back().code, kRead);

  // Programming over old data only clears bits; the flashloader's read-back notices.
  std::vector<uint8_t> other(4096, 0xF0);
  EXPECT_EQ(host.Program(0x5000, other), kCardLoaderVerifyFailed);
  std::vector<uint8_t> anded(4096);
  for (size_t i = 0; i < 4096; ++i) anded[i] = pattern[i] & 0xF0;
  EXPECT_EQ(host.card.ReadSector(5), anded);

  // ERASE_SECTOR erases the 4 KB sector that holds the address, and only it.
  EXPECT_EQ(host.Program(0x6000, pattern), 0u);
  // The loader may hold the erase until the next command, which then sees it.
  EXPECT_EQ(host.Status(kErase, 0x5123), 0u);
  EXPECT_EQ(host.ReadFlash(0x5000, 4096), std::vector<uint8_t>(4096, 0xFF));
  EXPECT_EQ(host.card.ReadSector(5), std::vector<uint8_t>(4096, 0xFF));
  EXPECT_EQ(host.card.ReadSector(6), pattern);
  EXPECT_EQ(host.card.counters().sectorErases.at(0x5000), 1u);

  // A read of 100 bytes takes two data reports; 4096 take 64 and no more.
  const uint64_t reportsBefore = host.card.counters().inputReports;
  ASSERT_TRUE(host.ReadFlash(0x6000, 4096));
  EXPECT_EQ(host.card.counters().inputReports - reportsBefore, 65u);
  EXPECT_FALSE(host.Read());
  EXPECT_EQ(host.ReadFlash(0x6000 + 4000, 100)->at(95), pattern[4095]);

  // Out of range: refused with the flashloader's argument status.
  const uint32_t end = host.card.flashCapacity();
  EXPECT_EQ(host.Status(kErase, end), kCardLoaderBadArgument);
  // A read past the end wraps to the start, as the flash's address counter does.
  host.card.WriteFlash(0, {1, 2, 3});
  EXPECT_EQ(host.ReadFlash(end - 2, 5), (std::vector<uint8_t>{0xFF, 0xFF, 1, 2, 3}));
  // Answered at once; the data reports that follow are ignored.
  EXPECT_EQ(host.Program(end - 2048, pattern), kCardLoaderBadArgument);
  EXPECT_EQ(host.Status(kReadId), 0u);
}

TEST(VirtualCardFlash, StorageIsSparse) {
  VirtualCardConfig config = Config(CardStartMode::Flashloader);
  config.flashId = 0x19EF;  // 64 MB
  LoaderHost host(config);
  EXPECT_EQ(host.card.flashCapacity(), 64u * 1024 * 1024);
  EXPECT_EQ(host.Program(0x3000, std::vector<uint8_t>(4096, 0x11)), 0u);
  EXPECT_EQ(host.Program(0x3FFF000, std::vector<uint8_t>(4096, 0x22)), 0u);
  EXPECT_EQ(host.Status(kErase, 0x3000), 0u);
  ASSERT_TRUE(host.ReadFlash(0x100000, 4096));
  EXPECT_EQ(host.card.AllocatedFlashSectors(), 1u);  // erased sectors are freed again
}

struct ProtectionCase {
  const char* name;
  uint8_t sr1, sr2;
  uint32_t address;  // in an 8 MB part
  bool protectedArea;
};

class VirtualCardProtection : public ::testing::TestWithParam<ProtectionCase> {};

TEST_P(VirtualCardProtection, ProtectedSectorsIgnoreEraseAndProgram) {
  const ProtectionCase& c = GetParam();
  VirtualCardConfig config = Config(CardStartMode::Flashloader);
  config.statusRegisters[0] = c.sr1;
  config.statusRegisters[1] = c.sr2;
  LoaderHost host(config);
  host.card.WriteFlash(c.address, std::vector<uint8_t>(4096, 0x00));
  EXPECT_EQ(host.Status(kErase, c.address), 0u);  // the flashloader cannot tell
  EXPECT_EQ(host.Status(kReadId), 0u);             // which carries out a held erase
  const bool erased = host.card.ReadSector(c.address / 4096)[0] == 0xFF;
  EXPECT_EQ(erased, !c.protectedArea);
  if (erased) {
    EXPECT_EQ(host.Program(c.address, std::vector<uint8_t>(4096, 0x3C)), 0u);
  } else {
    EXPECT_EQ(host.Status(kWriteStatus, 0, 0), 0u);  // the unprotect writes make it work
    EXPECT_EQ(host.Status(kWriteStatus, 1, c.sr2 & 0xBF), 0u);
    EXPECT_EQ(host.Status(kErase, c.address), 0u);
    EXPECT_EQ(host.Program(c.address, std::vector<uint8_t>(4096, 0x3C)), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    StatusRegisters, VirtualCardProtection,
    ::testing::Values(
        ProtectionCase{"none", 0x00, 0x02, 0x0, false},
        ProtectionCase{"all_bp7", 0x1C, 0x02, 0x2000, true},
        ProtectionCase{"upper_128k_top_sector", 0x04, 0x02, 0x7FF000, true},
        ProtectionCase{"upper_128k_below", 0x04, 0x02, 0x7DF000, false},
        ProtectionCase{"lower_128k_tb", 0x24, 0x02, 0x1F000, true},
        ProtectionCase{"sec_4k_top", 0x44, 0x02, 0x7FF000, true},
        ProtectionCase{"sec_4k_next", 0x44, 0x02, 0x7FE000, false},
        ProtectionCase{"cmp_without_bp_protects_all", 0x00, 0x42, 0x3000, true},
        ProtectionCase{"cmp_upper_128k_frees_top", 0x04, 0x42, 0x7FF000, false},
        ProtectionCase{"cmp_upper_128k_locks_rest", 0x04, 0x42, 0x1000, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VirtualCardFlash, PartNeedingWriteEnableKeepsItsProtection) {
  VirtualCardConfig config = Config(CardStartMode::Flashloader);
  config.statusRegisters[0] = 0x1C;  // BP2-BP0 all set: the whole array
  config.statusRegisters[1] = 0x02;
  config.statusWriteNeedsWriteEnable = true;
  LoaderHost host(config);
  EXPECT_EQ(host.Status(kWriteStatus, 0, 0x00), 0u);
  EXPECT_EQ(host.Status(kWriteStatus, 1, 0x02), 0u);
  EXPECT_EQ(host.card.StatusRegister(0), 0x1C);
  EXPECT_EQ(host.card.StatusRegister(1), 0x02);
  EXPECT_EQ(host.Program(0x2000, std::vector<uint8_t>(4096, 0x12)), kCardLoaderVerifyFailed);
}

// The one fuse the loader burns is the boot-fuse-select bit; every other word
// or value, the lock word and the key hash among them, is refused unburnt.
TEST(VirtualCardFlash, ProgramFuseBurnsOnlyTheBootFuseSelectBit) {
  struct Refused {
    uint32_t word, value;
  };
  LoaderHost host;
  std::vector<uint32_t> before;  // the card's own chip ID among them
  for (uint32_t word = 0; word < kCardFuseWords; ++word) before.push_back(host.card.Fuse(word));
  for (const Refused& c : {Refused{0, 0xFFFFFFFF}, Refused{0x18, 0xDEADBEEF}, Refused{6, 0x12},
                           Refused{6, 0x01}, Refused{6, 0x00}, Refused{7, 0x10},
                           Refused{0x46, 0x10}}) {
    EXPECT_EQ(host.Status(kFuse, c.word, c.value), kCardLoaderBadArgument)
        << "word " << c.word << " value " << c.value;
  }
  for (uint32_t word = 0; word < kCardFuseWords; ++word) EXPECT_EQ(host.card.Fuse(word), before[word]) << word;

  EXPECT_EQ(host.Status(kFuse, 0x106, 0x10), 0u);  // the word is the address's low byte
  EXPECT_EQ(host.card.Fuse(6), before[6] | 0x10u);
  EXPECT_EQ(host.card.Fuse(7), before[7]);
}

// Every update sends the write again: a set bit answers success and is not
// burnt a second time (nothing changes, so nothing is saved).
TEST(VirtualCardFlash, ProgramFuseOfASetBitAnswersSuccessWithoutABurn) {
  const std::string dir = test::TempDir("vcard_fuse");
  VirtualCardConfig config = Config(CardStartMode::Flashloader);
  config.stateFile = dir + "/card.state";
  LoaderHost host(config);
  ASSERT_TRUE(host.card.LoadState(nullptr));
  EXPECT_EQ(host.Status(kFuse, 6, 0x10), 0u);
  const uint32_t saves = host.card.counters().stateSaves;
  EXPECT_GE(saves, 1u) << "a burn is saved at once";
  EXPECT_EQ(host.Status(kFuse, 6, 0x10), 0u);
  EXPECT_EQ(host.card.counters().stateSaves, saves);
  EXPECT_EQ(host.card.Fuse(6), 0x10u);
}

// ---- Restart and mode switch --------------------------------------------------------------

struct RestartCase {
  const char* name;
  bool bootableFlash;
  bool fuse;
  size_t breakAt;  // flash offset of a word to spoil (0: none)
  CardMode after;
};

class VirtualCardRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(VirtualCardRestart, AnswersThenBootsFlashOnlyWhenHeaderAndFuseAreThere) {
  const RestartCase& c = GetParam();
  VirtualCardConfig config = Config(CardStartMode::Flashloader);
  config.reenumerateMs = 100;
  LoaderHost host(config);
  if (c.bootableFlash) WriteBootableFlash(host.card);
  if (c.breakAt) host.card.WriteFlash(static_cast<uint32_t>(c.breakAt), {0, 0, 0, 0});
  if (c.fuse) host.card.SetFuse(kCardBootFuseWord, kCardBootFuseBit);
  EXPECT_EQ(host.Status(kRestart), 0u);  // the answer was sent before the reset
  EXPECT_EQ(host.card.mode(), CardMode::Absent);
  EXPECT_FALSE(host.Command(kReadId));
  host.clock.SleepMs(100);
  EXPECT_EQ(host.card.mode(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, VirtualCardRestart,
    ::testing::Values(RestartCase{"bootable", true, true, 0, CardMode::Running},
                      RestartCase{"no_fuse", true, false, 0, CardMode::BootRom},
                      RestartCase{"blank_flash", false, true, 0, CardMode::BootRom},
                      RestartCase{"bad_ivt_header", true, true, 0x1000, CardMode::BootRom},
                      RestartCase{"bad_boot_data_pointer", true, true, 0x1010, CardMode::BootRom},
                      RestartCase{"bad_self_pointer", true, true, 0x1014, CardMode::BootRom}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VirtualCardRestart, MissingConfigurationTagBootsTheRom) {
  LoaderHost host;
  WriteBootableFlash(host.card);
  host.card.SetFuse(kCardBootFuseWord, kCardBootFuseBit);
  EXPECT_TRUE(host.card.IsFlashBootable());
  host.Program(0, std::vector<uint8_t>(4096, 0x00));  // clears "FCFB"
  EXPECT_FALSE(host.card.IsFlashBootable());
}

TEST(VirtualCardRunning, StringDescriptorD9RebootsIntoTheRomOthersAreAnswered) {
  VirtualCardConfig config = Config(CardStartMode::Running);
  config.reenumerateMs = 400;
  Host host(config);
  std::vector<uint8_t> descriptor;
  EXPECT_EQ(host.card.GetStringDescriptor(2, 0x0409, 255, &descriptor),
            VirtualCard::ControlOutcome::Answered);
  EXPECT_EQ(descriptor[1], 3);
  EXPECT_EQ(descriptor[0], descriptor.size());
  EXPECT_EQ(host.card.GetStringDescriptor(0x80, 0x0409, 255, &descriptor),
            VirtualCard::ControlOutcome::Stalled);
  EXPECT_EQ(host.card.mode(), CardMode::Running);

  std::vector<UsbDeviceEntry> usb;
  host.layer.EnumerateUsbDevices(&usb);
  ASSERT_EQ(usb.size(), 1u);
  EXPECT_TRUE(host.layer.RequestStringDescriptor(usb[0].path, 0xD9, 0x0804, 564));
  EXPECT_EQ(host.card.mode(), CardMode::Absent);
  host.layer.EnumerateUsbDevices(&usb);
  EXPECT_TRUE(usb.empty());
  EXPECT_FALSE(host.layer.RequestStringDescriptor("virtual:t", 0xD9, 0x0804, 564));
  host.clock.SleepMs(399);
  EXPECT_EQ(host.card.mode(), CardMode::Absent);
  host.clock.SleepMs(1);
  EXPECT_EQ(host.card.mode(), CardMode::BootRom);
  EXPECT_TRUE(host.Open());
}

// ---- State file --------------------------------------------------------------------------

TEST(VirtualCardState, FlashFusesAndStatusSurviveARestartOfTheCardItself) {
  const std::string dir = test::TempDir("vcard_state");
  VirtualCardConfig config = Config(CardStartMode::Flashloader);
  config.stateFile = dir + "/card.state";
  std::vector<uint8_t> sector(4096);
  for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i ^ 0xA5);
  {
    LoaderHost host(config);
    ASSERT_TRUE(host.card.LoadState(nullptr));  // no file yet: a new card
    WriteBootableFlash(host.card);
    EXPECT_EQ(host.Program(0x7FF000, sector), 0u);
    EXPECT_EQ(host.Status(kWriteStatus, 1, 0x00), 0u);
    EXPECT_EQ(host.Status(kFuse, 6, 0x10), 0u);
    EXPECT_EQ(host.Status(kRestart), 0u);
    // Saved when it left the bus, with no temporary file left behind.
    EXPECT_TRUE(std::filesystem::exists(config.stateFile));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_GE(host.card.counters().stateSaves, 1u);
  }
  // Small: only written sectors are kept.
  EXPECT_LT(std::filesystem::file_size(config.stateFile), 4u * 4100 + 2000);

  VirtualCardConfig again = config;
  again.startMode = CardStartMode::PowerOn;
  VirtualClock clock;
  VirtualCard card(again, clock);
  std::string error;
  ASSERT_TRUE(card.LoadState(&error)) << error;
  EXPECT_EQ(card.ReadSector(0x7FF), sector);
  EXPECT_EQ(card.Fuse(6), 0x10u);
  EXPECT_EQ(card.StatusRegister(1), 0x00);
  EXPECT_EQ(card.mode(), CardMode::Running);  // powers up into its firmware

  const std::string image = dir + "/flash.bin";
  ASSERT_TRUE(card.SaveFlashImage(image, &error)) << error;
  const std::vector<uint8_t> bytes = test::ReadFileBytes(image);
  ASSERT_EQ(bytes.size(), 8u * 1024 * 1024);
  EXPECT_TRUE(std::equal(sector.begin(), sector.end(), bytes.begin() + 0x7FF000));
  EXPECT_EQ(bytes[0x2000], 0xFF);
  EXPECT_EQ(bytes[0], 'F');
}

TEST(VirtualCardState, DamagedOrForeignFilesAreRefused) {
  const std::string dir = test::TempDir("vcard_state_bad");
  VirtualCardConfig config = Config();
  config.stateFile = dir + "/card.state";
  {
    VirtualClock clock;
    VirtualCard card(config, clock);
    card.SetFuse(3, 1);
    ASSERT_TRUE(card.SaveState(nullptr));
  }
  std::vector<uint8_t> bytes = test::ReadFileBytes(config.stateFile);
  std::vector<std::vector<uint8_t>> bad = {bytes, bytes, {'n', 'o', 'p', 'e'}};
  bad[0][30] ^= 1;        // a fuse bit: the check value catches it
  bad[1].resize(bytes.size() - 1);
  for (const auto& content : bad) {
    test::WriteFileBytes(config.stateFile, content);
    VirtualClock clock;
    VirtualCard card(config, clock);
    std::string error;
    EXPECT_FALSE(card.LoadState(&error));
    EXPECT_FALSE(error.empty());
  }
}

// A state saved by a card with a larger flash than --flash-id gives would lose
// its upper sectors when loaded, and for good at the next save: refused, the
// file untouched. The same file loads into a card of its own size.
TEST(VirtualCardState, StateOfALargerFlashIsRefusedNotCut) {
  const std::string dir = test::TempDir("vcard_state_capacity");
  VirtualCardConfig large = Config();
  large.flashId = 0x17EF;  // 16 MB
  large.stateFile = dir + "/card.state";
  const std::vector<uint8_t> sector(kCardSectorSize, 0x42);
  {
    VirtualClock clock;
    VirtualCard card(large, clock);
    card.WriteFlash(0xFFF000, sector);  // the last sector, beyond 8 MB
    ASSERT_TRUE(card.SaveState(nullptr));
  }
  const std::vector<uint8_t> saved = test::ReadFileBytes(large.stateFile);

  VirtualCardConfig small = large;
  small.flashId = 0x16EF;  // 8 MB
  {
    VirtualClock clock;
    VirtualCard card(small, clock);
    std::string error;
    EXPECT_FALSE(card.LoadState(&error));
    EXPECT_NE(error.find("--flash-id"), std::string::npos) << error;
    EXPECT_TRUE(card.FlushState(&error)) << error;
  }
  EXPECT_EQ(test::ReadFileBytes(large.stateFile), saved);

  VirtualClock clock;
  VirtualCard card(large, clock);
  std::string error;
  ASSERT_TRUE(card.LoadState(&error)) << error;
  EXPECT_EQ(card.ReadSector(0xFFF), sector);
}

// Larger than the state of a full 64 MB card can be: refused by its size,
// before anything is read.
TEST(VirtualCardState, OversizedFileIsRefusedUnread) {
  const std::string dir = test::TempDir("vcard_state_size");
  VirtualCardConfig config = Config();
  config.stateFile = dir + "/card.state";
  test::WriteFileBytes(config.stateFile, {'T', 'V', 'X', 'C', 'A', 'R', 'D', '1'});
  std::filesystem::resize_file(config.stateFile, 70u << 20);  // sparse: nothing written
  VirtualClock clock;
  VirtualCard card(config, clock);
  std::string error;
  EXPECT_FALSE(card.LoadState(&error));
  EXPECT_NE(error.find("文件过大"), std::string::npos) << error;
}

// ---- Timing model --------------------------------------------------------------------------

TEST(VirtualCardTiming, DeviceTimeIsSleptOnTheClockAndReported) {
  // The loader's own reads cost their serial frames: a 256-byte page read is
  // 8 + 24 + 2048 clocks at about 30.86 MHz, 68 us rounded up.
  constexpr uint64_t kPageReadUs = 68;
  struct Case {
    CardTimingModel model;
    uint64_t commandUs;  // one command report out, two reports in
    uint64_t eraseUs;    // a blank check that stops at the first page, then the erase
  };
  for (const Case& c : {Case{CardTimingModel::Off, 0, 0},
                        Case{CardTimingModel::HighSpeed, 500, 500 + kPageReadUs + 45000},
                        Case{CardTimingModel::FullSpeed, 21000, 21000 + kPageReadUs + 45000}}) {
    VirtualCardConfig config = Config(CardStartMode::Flashloader);
    config.timing = c.model;
    LoaderHost host(config);
    host.card.WriteFlash(0, {0x00});
    uint64_t start = host.clock.NowUs();
    ASSERT_EQ(host.Status(kReadId), 0u);
    EXPECT_EQ(host.card.modeledDeviceUs(), c.commandUs);
    ASSERT_EQ(host.Status(kErase, 0), 0u);
    EXPECT_EQ(host.card.modeledDeviceUs(), c.commandUs + c.eraseUs);
    EXPECT_EQ(host.clock.NowUs() - start, host.card.modeledDeviceUs());
  }
  // Page program: 16 pages of 0.4 ms for a sector, then the loader's read-back
  // of all 16 pages, at high speed.
  VirtualCardConfig config = Config(CardStartMode::Flashloader);
  config.timing = CardTimingModel::HighSpeed;
  LoaderHost host(config);
  ASSERT_EQ(host.Program(0, std::vector<uint8_t>(4096, 0)), 0u);
  EXPECT_EQ(host.card.modeledDeviceUs(), 5 * 250 + 2 * 125 + 16 * 400u + 16 * kPageReadUs);
}

// ---- Faults ------------------------------------------------------------------------------------

TEST(VirtualCardFaults, ParseAndFormat) {
  struct Case {
    const char* text;
    bool ok;
    const char* formatted;
  };
  const Case cases[] = {
      {"no-answer@12", true, "no-answer@12"},
      {"no-answer@READ_FLASH_ID", true, "no-answer@READ_FLASH_ID"},
      {"short@0x15a5#2", true, "short@PROGRAM_SECTOR#2"},
      {"hab-closed", true, "hab-closed"},
      {"wrong-ack@WRITE_FILE", true, "wrong-ack@WRITE_FILE"},
      {"bad-sector@0x3000:3", true, "bad-sector@0x3000:3"},
      {"bad-sector@12288", true, "bad-sector@0x3000"},
      {"stuck-bits@0x1000", true, "stuck-bits@0x1000"},
      {"no-flashloader", true, "no-flashloader"},
      {"unplug@40", true, "unplug@40"},
      {"no-answer@0", false, nullptr},
      {"no-answer@", false, nullptr},
      {"no-answer@FLY", false, nullptr},
      {"no-answer@READ_FLASH#0", false, nullptr},
      {"bad-sector", false, nullptr},
      {"bad-sector@0x3000:1", false, nullptr},
      {"no-flashloader@3", false, nullptr},
      {"explode", false, nullptr},
  };
  for (const Case& c : cases) {
    CardFault fault;
    std::string error;
    ASSERT_EQ(ParseCardFault(c.text, &fault, &error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(FormatCardFault(fault), c.formatted);
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

// What the host sees of one READ_REGISTER (reports 1 and 2 of the card's life)
// and then of one READ_FLASH_ID under each report-level fault.
struct ReportFaultCase {
  const char* fault;
  bool firstArrives;    // the register read's security report
  size_t firstLength;
  uint8_t firstId;
  uint32_t firstWord;
  bool secondArrives;   // the register value
  bool cardStays;       // still on the bus afterwards
};

class VirtualCardReportFault : public ::testing::TestWithParam<ReportFaultCase> {};

TEST_P(VirtualCardReportFault, HostSeesTheFaultAndTheNextCommandIsClean) {
  const ReportFaultCase& c = GetParam();
  Host host(Config(CardStartMode::BootRom, {c.fault}));
  ASSERT_TRUE(host.Open());
  ASSERT_TRUE(host.Command(kReadRegister, kCardModeRegister, 0x20, 1));
  const uint64_t start = host.clock.NowUs();
  auto first = host.Read();
  ASSERT_EQ(first.has_value(), c.firstArrives);
  if (!c.firstArrives) {
    EXPECT_EQ(host.clock.NowUs() - start, 1000u * 1000);
    EXPECT_FALSE(host.Read());  // the rest of the answer is lost too
  } else {
    EXPECT_EQ(first->size(), c.firstLength);
    EXPECT_EQ((*first)[0], c.firstId);
    EXPECT_EQ(Le32(first->data() + 1), c.firstWord);
    EXPECT_EQ(host.Read().has_value(), c.secondArrives);
  }
  EXPECT_EQ(host.card.mode() != CardMode::Absent, c.cardStays);
  if (c.cardStays) {
    EXPECT_EQ(host.Status(kSkipDcd), kCardSkipDcdAck);
  } else {
    EXPECT_FALSE(host.Command(kSkipDcd));
    host.clock.SleepMs(60 * 1000);
    EXPECT_EQ(host.card.mode(), CardMode::Absent);  // for good
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reports, VirtualCardReportFault,
    ::testing::Values(
        ReportFaultCase{"no-answer@1", false, 0, 0, 0, false, true},
        ReportFaultCase{"no-answer@2", true, 65, 3, kCardHabOpen, false, true},
        ReportFaultCase{"no-answer@READ_REGISTER", false, 0, 0, 0, false, true},
        ReportFaultCase{"no-answer@READ_REGISTER#2", true, 65, 3, kCardHabOpen, true, true},
        // The boot ROM's 5-byte security report loses its last HAB byte; the
        // host hands it over zero-filled to 65 bytes, as hid.dll does.
        ReportFaultCase{"short@1", true, 65, 3, kCardHabOpen & 0x00FFFFFF, true, true},
        ReportFaultCase{"wrong-id@1", true, 65, 4, kCardHabOpen, true, true},
        ReportFaultCase{"hab-closed@READ_REGISTER", true, 65, 3, kCardHabClosed, true, true},
        ReportFaultCase{"unplug@1", false, 0, 0, 0, false, false},
        ReportFaultCase{"unplug@2", true, 65, 3, kCardHabOpen, false, false}),
    [](const auto& info) {
      std::string name = info.param.fault;
      std::replace_if(name.begin(), name.end(), [](char ch) { return !isalnum(ch); }, '_');
      return name;
    });

TEST(VirtualCardFaults, HabClosedAtALaterReportHitsTheNextSecurityReport) {
  Host host(Config(CardStartMode::BootRom, {"hab-closed@2"}));
  ASSERT_TRUE(host.Open());
  ASSERT_TRUE(host.ReadRegister(kCardModeRegister));  // reports 1 and 2: 2 is data
  ASSERT_TRUE(host.Command(kSkipDcd));
  auto hab = host.Read();
  ASSERT_TRUE(hab);
  EXPECT_EQ(Le32(hab->data() + 1), kCardHabClosed);
  EXPECT_EQ(Le32(host.Read()->data() + 1), kCardSkipDcdAck);
  EXPECT_EQ(host.Status(kSkipDcd), kCardSkipDcdAck);  // fires once
}

TEST(VirtualCardFaults, WrongAcknowledgements) {
  for (const char* fault : {"wrong-ack", "wrong-ack@WRITE_FILE", "wrong-ack@SKIP_DCD_HEADER"}) {
    Host host(Config(CardStartMode::BootRom, {fault}));
    ASSERT_TRUE(host.Open());
    ASSERT_TRUE(host.Command(kWriteFile, kCardRamBase, 0, 16));
    ASSERT_TRUE(host.Data(std::vector<uint8_t>(16, 1)));
    uint32_t writeAck = Le32(host.Answer()->data() + 1);
    uint32_t dcdAck = *host.Status(kSkipDcd);
    const std::string text = fault;
    EXPECT_EQ(writeAck == kCardWriteFileComplete, text == "wrong-ack@SKIP_DCD_HEADER") << fault;
    EXPECT_EQ(dcdAck == kCardSkipDcdAck, text == "wrong-ack@WRITE_FILE") << fault;
  }
}

TEST(VirtualCardFaults, BadSectorVerifiesOnlyFromItsAttempt) {
  for (uint32_t k : {0u, 3u}) {
    const std::string fault = "bad-sector@0x3000" + (k ? ":" + std::to_string(k) : std::string());
    LoaderHost host(Config(CardStartMode::Flashloader, {fault}));
    std::vector<uint8_t> data(4096, 0x42);
    for (uint32_t attempt = 1; attempt <= 4; ++attempt) {
      ASSERT_EQ(host.Status(kErase, 0x3000), 0u);
      ASSERT_EQ(host.Program(0x3000, data), 0u);  // the flashloader's own check passes
      const bool good = host.ReadFlash(0x3000, 4096) == data;
      EXPECT_EQ(good, k != 0 && attempt >= k) << fault << " attempt " << attempt;
    }
    EXPECT_EQ(host.card.ReadSector(3), data);  // the flash itself is right
    EXPECT_EQ(host.Program(0x4000, data), 0u);
    EXPECT_EQ(host.ReadFlash(0x4000, 4096), data);  // other sectors are not touched
  }
}

TEST(VirtualCardFaults, StuckBitsFailTheFlashloadersOwnVerify) {
  LoaderHost host(Config(CardStartMode::Flashloader, {"stuck-bits@0x2000"}));
  ASSERT_EQ(host.Status(kErase, 0x2000), 0u);
  EXPECT_EQ(host.Program(0x2000, std::vector<uint8_t>(4096, 0x42)), kCardLoaderVerifyFailed);
  ASSERT_EQ(host.Status(kErase, 0x3000), 0u);
  EXPECT_EQ(host.Program(0x3000, std::vector<uint8_t>(4096, 0x42)), 0u);
}

TEST(VirtualCardFaults, FlashloaderThatNeverComesUp) {
  Host host(Config(CardStartMode::BootRom, {"no-flashloader"}));
  ASSERT_TRUE(host.Open());
  ASSERT_TRUE(host.LoadFlashloader());  // the ROM took the jump
  host.clock.SleepMs(60 * 1000);
  EXPECT_EQ(host.card.mode(), CardMode::Absent);
  std::string path;
  EXPECT_EQ(ProbeDeviceMode(host.layer, &path), ModeNone);
  host.card.PowerCycle();  // unplug and plug in again: the ROM is back
  EXPECT_EQ(host.card.mode(), CardMode::BootRom);
}

TEST(VirtualCardFaults, NewHandleDropsWhatTheOldOneLeftUnread) {
  Host host;
  ASSERT_TRUE(host.Open());
  ASSERT_TRUE(host.Command(kErrorStatus));  // two reports nobody reads
  ASSERT_TRUE(host.Open());
  EXPECT_EQ(host.ReadRegister(kCardModeRegister), 1u);
}

}  // namespace
}  // namespace talvox
