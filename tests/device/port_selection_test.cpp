// A layer narrowed to the cards at given ports: what a job named by --port
// sees of the host. Cards elsewhere are neither listed nor opened nor sent
// anything.
#include <gtest/gtest.h>

#include "card/virtual_layer.h"
#include "device/probe.h"

namespace talvox {
namespace {

TEST(PortSelectedLayer, ShowsOnlyTheCardsAtItsPorts) {
  VirtualClock clock;
  VirtualCardLayer cards{clock};
  auto add = [&cards](const char* name, const char* port, CardStartMode mode) -> VirtualCard& {
    VirtualCardConfig config;
    config.name = name;
    config.port = port;
    config.startMode = mode;
    return cards.AddCard(config);
  };
  VirtualCard& first = add("a", "1-1", CardStartMode::BootRom);
  add("b", "1-2", CardStartMode::Flashloader);
  add("c", "1-3", CardStartMode::Running);
  VirtualCard& elsewhere = add("d", "1-4", CardStartMode::Running);
  PortSelectedLayer layer{cards, {"1-2", "1-3"}};

  std::vector<std::string> paths;
  ASSERT_TRUE(layer.EnumerateHidInterfaces(&paths));
  EXPECT_EQ(paths, std::vector<std::string>{"virtual:b"});
  EXPECT_EQ(layer.OpenHidInterface("virtual:a"), nullptr);
  EXPECT_EQ(layer.PortOf("virtual:b"), "1-2");

  // The probe takes b although a comes first on the host; a hears nothing.
  std::string path;
  EXPECT_EQ(ProbeDeviceMode(layer, &path), ModeFlashloader);
  EXPECT_EQ(path, "virtual:b");
  EXPECT_EQ(first.counters().outputReports, 0u);

  std::vector<UsbDeviceEntry> usb;
  ASSERT_TRUE(layer.EnumerateUsbDevices(&usb));
  ASSERT_EQ(usb.size(), 1u);
  EXPECT_EQ(usb[0].path, "virtual:c");
  EXPECT_EQ(usb[0].port, "1-3");
  EXPECT_FALSE(layer.RequestStringDescriptor("virtual:d", 2, 0x0409, 255));
  EXPECT_EQ(elsewhere.mode(), CardMode::Running);
}

// An in-process card given no port hangs on one named after it.
TEST(PortSelectedLayer, VirtualCardWithoutAPortHangsOnItsName) {
  VirtualClock clock;
  VirtualCardLayer cards{clock};
  VirtualCardConfig named;
  named.name = "n";
  named.startMode = CardStartMode::Running;
  cards.AddCard(named);
  std::vector<UsbDeviceEntry> usb;
  ASSERT_TRUE(cards.EnumerateUsbDevices(&usb));
  ASSERT_EQ(usb.size(), 1u);
  EXPECT_EQ(usb[0].port, "n");
  EXPECT_EQ(cards.PortOf("virtual:n"), "n");
  EXPECT_EQ(cards.PortOf("virtual:none"), "");
}

}  // namespace
}  // namespace talvox
