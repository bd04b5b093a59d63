// Which cards a single job may use: only the named ones when any are named,
// a named card that is absent found missing, and no guess between several.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "card/virtual_layer.h"
#include "engine/card_selection.h"

namespace talvox {
namespace {

// A host with cards at ports, and "served" cards that are in-process cards
// too, each address its own layer.
class TestCards : public CardLayerFactory {
 public:
  // A served card has its address as both name and port, so selecting by the port "/s1" finds the
  // card listed as "virtual:/s1", which is also the path ServedPath builds from that address.
  TestCards() {
    AddTo(host, "h1", "1-1");
    AddTo(host, "h2", "1-2");
    AddTo(served, "/s1", "/s1");
    AddTo(served, "/s2", "/s2");
  }
  std::unique_ptr<DeviceLayer> Host() override {
    // The caller owns the layer it gets, so the host member is handed out behind a wrapper whose
    // filter accepts every port.
    return std::make_unique<PortSelectedLayer>(host, [](const std::string&) { return true; });
  }
  // As a served layer lists its cards: in the order of the addresses.
  std::unique_ptr<DeviceLayer> Served(const std::vector<std::string>& addresses) override {
    auto layer = std::make_unique<InOrder>();
    for (const std::string& address : addresses) {
      // One layer per address rather than one filter for the whole list: for {"/s2", "/s1"} a
      // single filter over served could list /s1 first, since it was added first.
      layer->parts.push_back(
          std::make_unique<PortSelectedLayer>(served, std::vector<std::string>{address}));
      layer->Add(layer->parts.back().get());
    }
    return layer;
  }
  std::vector<std::string> EnvironmentCards() override { return environment; }
  std::string ServedPath(const std::string& address) override {
    return VirtualCardLayer::PathFor(address);
  }

  VirtualCardLayer host;
  VirtualCardLayer served;
  std::vector<std::string> environment;

 private:
  // Add is given plain pointers, so the layers behind them are owned here and live as long as the
  // composite that is returned.
  struct InOrder : CompositeDeviceLayer {
    std::vector<std::unique_ptr<DeviceLayer>> parts;
  };
  static void AddTo(VirtualCardLayer& layer, const std::string& name, const std::string& port) {
    VirtualCardConfig config;
    config.name = name;
    config.port = port;
    config.startMode = CardStartMode::Flashloader;
    layer.AddCard(config);
  }
};

// Keeps the order of the survey, because the cases compare the lists in order, and drops
// interfaces that are not cards.
std::vector<std::string> CardPaths(DeviceLayer& layer) {
  std::vector<std::string> paths;
  for (const InterfaceReport& report : SurveyInterfaces(layer)) {
    if (report.isCard) paths.push_back(report.path);
  }
  return paths;
}

TEST(CardSelection, OnlyTheNamedCardsAndNoGuessBetweenSeveral) {
  struct Case {
    const char* name;
    std::vector<std::string> cards;
    std::vector<std::string> ports;
    std::vector<std::string> environment;
    CardSelection::Outcome outcome;
    std::vector<std::string> seen;     // the job's cards, in order
    // The names as a user would give them: the bare address for a served card, but "--port 9-9"
    // for a port of the host.
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {"nothing named, several present", {}, {}, {}, CardSelection::Ambiguous,
       {"virtual:h1", "virtual:h2"}, {}},
      {"a served card named", {"/s2"}, {}, {}, CardSelection::Ready, {"virtual:/s2"}, {}},
      {"named cards in the order given", {"/s2", "/s1"}, {}, {}, CardSelection::Ready,
       {"virtual:/s2", "virtual:/s1"}, {}},
      {"a named card that is not there", {"/s9"}, {}, {}, CardSelection::Missing, {}, {"/s9"}},
      {"a port of the host", {}, {"1-2"}, {}, CardSelection::Ready, {"virtual:h2"}, {}},
      {"a port with nothing at it", {}, {"9-9"}, {}, CardSelection::Missing, {}, {"--port 9-9"}},
      {"the environment's card at a port", {}, {"/s1"}, {"/s1", "/s2"}, CardSelection::Ready,
       {"virtual:/s1"}, {}},
      {"the environment is not looked at when cards are named", {"/s2"}, {}, {"/s1"},
       CardSelection::Ready, {"virtual:/s2"}, {}},
  };
  for (const Case& c : cases) {
    // A new factory for each case keeps one case's environment cards out of the next.
    TestCards factory;
    factory.environment = c.environment;
    CardChoice choice;
    choice.cards = c.cards;
    choice.ports = c.ports;
    JobLayers layers;
    ASSERT_TRUE(OpenJobLayers(choice, factory, &layers)) << c.name;
    const CardSelection selection = CheckCardSelection(choice, factory, layers);
    EXPECT_EQ(selection.outcome, c.outcome) << c.name;
    EXPECT_EQ(selection.missing, c.missing) << c.name;
    // In rows that expect Missing the empty seen list is only a filler; what the layers list is
    // not compared for them.
    if (c.outcome != CardSelection::Missing) {
      EXPECT_EQ(CardPaths(layers.all), c.seen) << c.name;
    }
  }
}

TEST(CardSelection, AnInProcessCardIsNamedAndFoundMissingByItsOwnName) {
  TestCards factory;
  // No card is added to sim, so the path of the named card is absent from it. The result must
  // carry inProcessName, not that path.
  VirtualCardLayer sim;
  CardChoice choice;
  choice.inProcess = &sim;
  choice.inProcessPath = VirtualCardLayer::PathFor("sim");
  choice.inProcessName = "--sim";
  JobLayers layers;
  ASSERT_TRUE(OpenJobLayers(choice, factory, &layers));
  EXPECT_TRUE(CardPaths(layers.all).empty());  // not the host's cards
  EXPECT_EQ(CheckCardSelection(choice, factory, layers).missing, std::vector<std::string>{"--sim"});
}

TEST(CardSelection, ServedCardsNamedWhereThereAreNoneRefuseTheJob) {
  class NoServedCards : public TestCards {
    // Null stands for a host without served cards. Both open calls must then refuse the job, not
    // fall back to h1 and h2, which are present in this factory.
    std::unique_ptr<DeviceLayer> Served(const std::vector<std::string>&) override { return nullptr; }
  } factory;
  CardChoice choice;
  choice.cards = {"/s1"};
  JobLayers layers, every;
  EXPECT_FALSE(OpenJobLayers(choice, factory, &layers));
  EXPECT_FALSE(OpenEveryCard(choice, factory, &every));
}

}  // namespace
}  // namespace talvox
