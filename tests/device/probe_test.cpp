// The mode probe against a scripted device layer: which interface is the card,
// which mode it reports, and what lands in the device path.
#include <gtest/gtest.h>

#include <map>

#include "device/probe.h"

namespace talvox {
namespace {

struct FakeInterface {
  std::string path;
  HidAttributes attributes{kCardVendorId, kCardProductIdA, 0x0001};
  HidCaps caps{65, 1025};
  std::string manufacturer = kCardManufacturer;
  std::string product = kCardProduct;
  bool opens = true;
  bool haveCaps = true;
  bool manufacturerKnown = true;  // false: a stack without the string (WebHID)
  bool answers = true;        // the register read completes
  uint32_t registerValue = 1; // what the second input report carries
};

class FakeDevice : public HidDevice {
 public:
  explicit FakeDevice(const FakeInterface& spec) : spec_(spec) {}
  bool GetAttributes(HidAttributes* a) override { *a = spec_.attributes; return true; }
  bool GetCaps(HidCaps* c) override { *c = spec_.caps; return spec_.haveCaps; }
  bool HasManufacturerString() override { return spec_.manufacturerKnown; }
  bool GetManufacturerString(std::string* s) override {
    if (!spec_.manufacturerKnown) return false;
    *s = spec_.manufacturer;
    return true;
  }
  bool GetProductString(std::string* s) override { *s = spec_.product; return true; }
  TransferOutcome WriteReport(const uint8_t* report, size_t length, int) override {
    written.assign(report, report + length);
    return {true, true, length};
  }
  TransferOutcome ReadReport(uint8_t* report, size_t length, int) override {
    if (!spec_.answers) return {false, false, 0};
    report[0] = reads == 0 ? 3 : 4;
    uint32_t v = reads == 0 ? 0x56787856u : spec_.registerValue;
    for (int b = 0; b < 4; ++b) report[1 + b] = static_cast<uint8_t>(v >> (8 * b));
    ++reads;
    return {true, true, length};
  }
  void CancelIo() override {}
  std::vector<uint8_t> written;
  int reads = 0;

 private:
  FakeInterface spec_;
};

class FakeLayer : public DeviceLayer {
 public:
  std::vector<FakeInterface> interfaces;
  bool enumerates = true;
  std::map<std::string, int> opens;
  std::vector<uint8_t> lastCommand;

  bool EnumerateHidInterfaces(std::vector<std::string>* paths) override {
    paths->clear();
    for (const auto& i : interfaces) paths->push_back(i.path);
    return enumerates;
  }
  std::unique_ptr<HidDevice> OpenHidInterface(const std::string& path) override {
    ++opens[path];
    for (const auto& i : interfaces) {
      if (i.path == path && i.opens) return std::make_unique<Recording>(i, this);
    }
    return nullptr;
  }

 private:
  // Keeps the command report after the probe has closed the device.
  struct Recording : FakeDevice {
    Recording(const FakeInterface& spec, FakeLayer* layer) : FakeDevice(spec), layer_(layer) {}
    ~Recording() override { if (!written.empty()) layer_->lastCommand = written; }
    FakeLayer* layer_;
  };
};

FakeInterface Card(const std::string& path) {
  FakeInterface i;
  i.path = path;
  return i;
}

TEST(ProbeTest, NoInterfacesOrNoSetMeansNoCard) {
  FakeLayer layer;
  std::string path = "stale";
  EXPECT_EQ(ProbeDeviceMode(layer, &path), ModeNone);
  EXPECT_TRUE(path.empty());

  layer.interfaces.push_back(Card("a"));
  layer.enumerates = false;
  path = "stale";
  EXPECT_EQ(ProbeDeviceMode(layer, &path), ModeNone);
  EXPECT_TRUE(path.empty());
  EXPECT_TRUE(layer.opens.empty());
}

TEST(ProbeTest, IdentificationRulesRejectLookAlikes) {
  struct Case {
    const char* what;
    void (*change)(FakeInterface&);
  };
  const Case cases[] = {
      {"vendor", [](FakeInterface& i) { i.attributes.vendorId = 0x1FCA; }},
      {"product 0x0131", [](FakeInterface& i) { i.attributes.productId = 0x0131; }},
      {"input length", [](FakeInterface& i) { i.caps.inputReportByteLength = 64; }},
      {"output length", [](FakeInterface& i) { i.caps.outputReportByteLength = 1024; }},
      {"no preparsed data", [](FakeInterface& i) { i.haveCaps = false; }},
      {"manufacturer without trailing blank",
       [](FakeInterface& i) { i.manufacturer = "NXP      SemiConductors Inc"; }},
      {"manufacturer letter case",
       [](FakeInterface& i) { i.manufacturer = "NXP      Semiconductors Inc "; }},
      {"product without trailing blank",
       [](FakeInterface& i) { i.product = "SE Blank RT Family"; }},
      {"empty strings", [](FakeInterface& i) { i.manufacturer.clear(); i.product.clear(); }},
  };
  for (const Case& c : cases) {
    FakeLayer layer;
    FakeInterface look = Card("look-alike");
    c.change(look);
    layer.interfaces.push_back(look);
    std::string path;
    EXPECT_EQ(ProbeDeviceMode(layer, &path), ModeNone) << c.what;
    EXPECT_TRUE(path.empty()) << c.what;
  }
}

// A browser's WebHID gives no manufacturer string: there the card is the one
// whose IDs, report lengths and product string pass, and every other rule
// still refuses a look-alike.
TEST(ProbeTest, StackWithoutManufacturerStringIdentifiesByTheOtherRules) {
  struct Case {
    const char* what;
    void (*change)(FakeInterface&);
    bool card;
  };
  const Case cases[] = {
      {"the card", [](FakeInterface&) {}, true},
      {"any manufacturer text is never asked for",
       [](FakeInterface& i) { i.manufacturer = "somebody else"; }, true},
      {"vendor", [](FakeInterface& i) { i.attributes.vendorId = 0x1FCA; }, false},
      {"input length", [](FakeInterface& i) { i.caps.inputReportByteLength = 64; }, false},
      {"output length", [](FakeInterface& i) { i.caps.outputReportByteLength = 17; }, false},
      {"product without trailing blank", [](FakeInterface& i) { i.product = "SE Blank RT Family"; },
       false},
      {"no product string", [](FakeInterface& i) { i.product.clear(); }, false},
  };
  for (const Case& c : cases) {
    FakeLayer layer;
    FakeInterface card = Card("webhid:1");
    card.manufacturerKnown = false;
    c.change(card);
    layer.interfaces.push_back(card);
    std::string path;
    EXPECT_EQ(ProbeDeviceMode(layer, &path), c.card ? ModeBootRom : ModeNone) << c.what;
    std::vector<InterfaceReport> survey = SurveyInterfaces(layer);
    ASSERT_EQ(survey.size(), 1u);
    EXPECT_EQ(survey[0].isCard, c.card) << c.what;
    EXPECT_TRUE(survey[0].manufacturer.empty()) << c.what;
  }
}

TEST(ProbeTest, ModeRegisterTellsBootRomFromFlashloader) {
  struct Case {
    uint16_t productId;
    bool answers;
    uint32_t value;
    DeviceMode mode;
  };
  const Case cases[] = {
      {kCardProductIdA, true, 0xA5B60001, ModeFlashloader},
      {kCardProductIdB, true, 0xA5B60001, ModeFlashloader},
      {kCardProductIdA, true, 0x00000001, ModeBootRom},
      {kCardProductIdA, true, 0xA5B60000, ModeBootRom},
      // No answer to the register read: still the card, in boot-ROM mode.
      {kCardProductIdA, false, 0xA5B60001, ModeBootRom},
  };
  for (const Case& c : cases) {
    FakeLayer layer;
    FakeInterface card = Card("card");
    card.attributes.productId = c.productId;
    card.answers = c.answers;
    card.registerValue = c.value;
    layer.interfaces.push_back(card);
    std::string path;
    EXPECT_EQ(ProbeDeviceMode(layer, &path), c.mode) << std::hex << c.value;
    EXPECT_EQ(path, "card");
  }
}

TEST(ProbeTest, RegisterReadSendsTheBootRomCommand) {
  FakeLayer layer;
  layer.interfaces.push_back(Card("card"));
  std::string path;
  ASSERT_EQ(ProbeDeviceMode(layer, &path), ModeBootRom);
  ASSERT_EQ(layer.lastCommand.size(), kOutputReportLength);
  const uint8_t head[] = {0x01, 0x01, 0x01, 0x40, 0x0F, 0xC0, 0x10, 0x20,
                          0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), layer.lastCommand.begin()));
  for (size_t i = sizeof head; i < kOutputReportLength; ++i) ASSERT_EQ(layer.lastCommand[i], 0);
}

TEST(ProbeTest, FirstCardWinsAndLaterOnesAreNeverOpened) {
  FakeLayer layer;
  FakeInterface locked = Card("held-by-system");
  locked.opens = false;
  FakeInterface mouse = Card("mouse");
  mouse.attributes = {0x845E, 0x0001, 1};
  layer.interfaces = {locked, mouse, Card("first"), Card("second")};
  std::string path;
  EXPECT_EQ(ProbeDeviceMode(layer, &path), ModeBootRom);
  EXPECT_EQ(path, "first");
  EXPECT_EQ(layer.opens["held-by-system"], 1);
  EXPECT_EQ(layer.opens.count("second"), 0u);
}

TEST(ProbeTest, PathMustFitTheDevicePathBuffer) {
  // 1023 UTF-16 units fit with the terminator; 1024 do not and are passed over.
  std::string fits(1023, 'p');
  std::string tooLong(1024, 'q');
  // Chinese characters are one UTF-16 unit but three UTF-8 bytes.
  std::string wide;
  for (int i = 0; i < 1023; ++i) wide += "卡";

  FakeLayer layer;
  layer.interfaces = {Card(tooLong), Card(wide)};
  std::string path;
  EXPECT_EQ(ProbeDeviceMode(layer, &path), ModeBootRom);
  EXPECT_EQ(path, wide);
  EXPECT_EQ(layer.opens.count(tooLong), 0u);

  layer.interfaces = {Card(fits)};
  EXPECT_EQ(ProbeDeviceMode(layer, &path), ModeBootRom);
  EXPECT_EQ(path, fits);
}

TEST(ProbeTest, SurveyReportsEveryInterface) {
  FakeLayer layer;
  FakeInterface mouse = Card("mouse");
  mouse.attributes = {0x845E, 0x0001, 1};
  FakeInterface flashloader = Card("fl");
  flashloader.registerValue = kFlashloaderSignature;
  layer.interfaces = {mouse, Card("rom"), flashloader};
  auto reports = SurveyInterfaces(layer);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_FALSE(reports[0].isCard);
  EXPECT_EQ(reports[0].attributes.vendorId, 0x845E);
  EXPECT_TRUE(reports[1].isCard);
  EXPECT_EQ(reports[1].mode, ModeBootRom);
  EXPECT_TRUE(reports[2].isCard);
  EXPECT_EQ(reports[2].mode, ModeFlashloader);
}

TEST(ProbeTest, Utf16LengthCountsSurrogatePairs) {
  EXPECT_EQ(Utf16Length(""), 0u);
  EXPECT_EQ(Utf16Length("abc"), 3u);
  EXPECT_EQ(Utf16Length("固件"), 2u);
  EXPECT_EQ(Utf16Length("\xF0\x9F\x8E\xB5"), 2u);  // U+1F3B5, outside the BMP
}

}  // namespace
}  // namespace talvox
