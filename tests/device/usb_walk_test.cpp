// The "检测" walk over a simulated USB tree: which devices get which request,
// what is counted, and how failures are skipped.
#include <gtest/gtest.h>

#include "device/usb_walk.h"
#include "card/virtual_layer.h"
#include "support/simulated_usb_tree.h"

namespace talvox {
namespace {

using test::SentRequest;
using test::SimulatedPort;
using test::SimulatedUsbTree;

constexpr uint8_t kProductIndex = 2;

SimulatedPort CardA() { return SimulatedUsbTree::Device(0x20B1, 0x0008, 0x06C5, kProductIndex); }
SimulatedPort CardB() { return SimulatedUsbTree::Device(0x152A, 0x85DD, 0x06F2, kProductIndex); }

TEST(UsbWalk, KnownCardTableNeedsAllThreeFields) {
  EXPECT_TRUE(IsKnownCard(0x20B1, 0x0008, 0x06C5));
  EXPECT_TRUE(IsKnownCard(0x152A, 0x85DD, 0x06F2));
  EXPECT_FALSE(IsKnownCard(0x20B1, 0x0008, 0x06C6));  // wrong release
  EXPECT_FALSE(IsKnownCard(0x20B1, 0x85DD, 0x06F2));  // rows are not mixed
  EXPECT_FALSE(IsKnownCard(0x1FC9, 0x0130, 0x0001));  // the boot ROM is not a running card
}

TEST(UsbWalk, NoControllerOpensCountsZero) {
  SimulatedUsbTree tree;
  EXPECT_EQ(DetectAndSwitchCards(tree), 0);
  EXPECT_TRUE(tree.opened.empty());
}

// Two controllers (one that does not open in between), hubs two deep, two
// cards, a wrong release, a failed port, a port that is not connected, a hub
// with an empty name and a hub that reports none.
TEST(UsbWalk, WholeTree) {
  SimulatedUsbTree tree;
  tree.controllers[0] = "ROOT0";
  tree.controllers[3] = "ROOT3";  // 1 and 2 do not open
  tree.controllers[10] = "ROOT10";  // never visited

  SimulatedPort failed = CardA();
  failed.infoFails = true;
  SimulatedPort notConnected = CardA();
  notConnected.info.connected = false;
  SimulatedPort notConnectedHub = SimulatedUsbTree::HubPort("NEVER");
  notConnectedHub.info.connected = false;
  SimulatedPort nameless = SimulatedUsbTree::HubPort("");
  SimulatedPort noName = SimulatedUsbTree::HubPort("");
  noName.hubName.reset();

  tree.hubs["ROOT0"].ports = {failed, SimulatedUsbTree::HubPort("HUB1"), notConnected,
                              notConnectedHub};
  tree.hubs["HUB1"].ports = {SimulatedUsbTree::Device(0x20B1, 0x0008, 0x06C6, 3),
                             SimulatedUsbTree::HubPort("HUB2")};
  tree.hubs["HUB2"].ports = {CardB()};  // behind two external hubs
  tree.hubs["ROOT3"].ports = {nameless, noName, CardA()};
  tree.hubs["ROOT10"].ports = {CardA()};

  EXPECT_EQ(DetectAndSwitchCards(tree), 2);
  EXPECT_EQ(tree.opened, (std::vector<std::string>{"ROOT0", "HUB1", "HUB2", "ROOT3", ""}));
  const uint16_t lang = tree.language;
  EXPECT_EQ(tree.requests, (std::vector<SentRequest>{
                               {"ROOT0", 2, 1, lang, 255},             // hub: product string only
                               {"HUB1", 1, 3, lang, 255},              // wrong release: product only
                               {"HUB1", 2, 1, lang, 255},
                               {"HUB2", 1, kProductIndex, lang, 255},  // card: product string,
                               {"HUB2", 1, 0xD9, lang, 564},           // then the mode switch
                               {"ROOT3", 1, 1, lang, 255},
                               {"ROOT3", 2, 1, lang, 255},
                               {"ROOT3", 3, kProductIndex, lang, 255},
                               {"ROOT3", 3, 0xD9, lang, 564},
                           }));
  // A hub's handle stays open during the descent: one per tier.
  EXPECT_EQ(tree.maxOpenHubs, 3);
  EXPECT_EQ(tree.openHubs, 0);
}

TEST(UsbWalk, FailedRequestsStillCountAndTwoCardsOnOneHub) {
  SimulatedUsbTree tree;
  tree.controllers[9] = "ROOT";
  SimulatedPort refusing = CardA();
  refusing.requestsFail = true;
  tree.hubs["ROOT"].ports = {refusing, CardB()};
  EXPECT_EQ(DetectAndSwitchCards(tree), 2);
  EXPECT_EQ(tree.CountRequests(0xD9), 2);
}

// A device the host may not open gets nothing; a card there is not counted.
// A hub that may not be opened is still descended.
TEST(UsbWalk, DevicesThatMayNotBeOpenedGetNoRequest) {
  SimulatedUsbTree tree;
  tree.controllers[0] = "ROOT";
  SimulatedPort lockedCard = CardA();
  lockedCard.accessDenied = true;
  SimulatedPort lockedHub = SimulatedUsbTree::HubPort("HUB");
  lockedHub.accessDenied = true;
  tree.hubs["ROOT"].ports = {lockedCard, lockedHub};
  tree.hubs["HUB"].ports = {CardB()};
  EXPECT_EQ(DetectAndSwitchCards(tree), 1);
  const uint16_t lang = tree.language;
  EXPECT_EQ(tree.requests, (std::vector<SentRequest>{{"HUB", 1, kProductIndex, lang, 255},
                                                     {"HUB", 1, 0xD9, lang, 564}}));
}

TEST(UsbWalk, HubWithoutPortsOrUnaskableIsSkipped) {
  SimulatedUsbTree tree;
  tree.controllers[0] = "EMPTY";
  tree.controllers[1] = "BROKEN";
  tree.hubs["EMPTY"].portCount = 0;
  tree.hubs["BROKEN"].ports = {CardA()};
  tree.hubs["BROKEN"].portCount = -1;
  EXPECT_EQ(DetectAndSwitchCards(tree), 0);
  EXPECT_TRUE(tree.requests.empty());
}

// Virtual cards outside the USB tree follow the same rules.
TEST(UsbWalk, SwitchLayerCardsSendsToKnownRunningCards) {
  VirtualClock clock;
  VirtualCardLayer layer(clock);
  VirtualCardConfig a;
  a.name = "a";
  a.startMode = CardStartMode::Running;
  VirtualCardConfig b = a;
  b.name = "b";
  b.running = UsbIdentity{0x20B1, 0x0008, 0x06C6};  // not a known card
  VirtualCardConfig rom = a;
  rom.name = "rom";
  rom.startMode = CardStartMode::BootRom;
  layer.AddCard(a);
  layer.AddCard(b);
  layer.AddCard(rom);

  EXPECT_EQ(SwitchLayerCards(layer, 0x0804), 1);
  EXPECT_EQ(layer.FindCard("a")->mode(), CardMode::Absent);  // rebooting into the boot ROM
  EXPECT_EQ(layer.FindCard("b")->mode(), CardMode::Running);
  clock.SleepMs(1000);
  EXPECT_EQ(layer.FindCard("a")->mode(), CardMode::BootRom);
}

}  // namespace
}  // namespace talvox
