#include "engine/card_selection.h"

#include <algorithm>

namespace talvox {
namespace {

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

bool OpenEveryCard(const CardChoice& choice, CardLayerFactory& factory, JobLayers* layers) {
  layers->host = factory.Host();
  if (layers->host) layers->all.Add(layers->host.get());
  // Each card once, the named ones first; empty names are no cards.
  std::vector<std::string> addresses;
  std::vector<std::string> all = choice.cards;
  for (std::string& address : factory.EnvironmentCards()) all.push_back(std::move(address));
  for (std::string& address : all) {
    if (!address.empty() && !Contains(addresses, address)) addresses.push_back(std::move(address));
  }
  if (!addresses.empty()) layers->served = factory.Served(addresses);
  if (!choice.cards.empty() && !layers->served) return false;
  if (layers->served) layers->all.Add(layers->served.get());
  if (choice.inProcess) layers->all.Add(choice.inProcess);
  return true;
}

bool OpenJobLayers(const CardChoice& choice, CardLayerFactory& factory, JobLayers* layers) {
  if (!choice.namesCards()) return OpenEveryCard(choice, factory, layers);
  if (!choice.cards.empty()) {
    layers->served = factory.Served(choice.cards);
    if (!layers->served) return false;
    layers->all.Add(layers->served.get());
  }
  if (choice.inProcess) layers->all.Add(choice.inProcess);
  if (choice.ports.empty()) return true;

  // The host's interfaces and the environment's cards only at a port named.
  layers->host = factory.Host();
  std::vector<std::string> environment;
  for (const std::string& address : factory.EnvironmentCards()) {
    if (!Contains(choice.cards, address)) environment.push_back(address);
  }
  std::unique_ptr<DeviceLayer> others = environment.empty() ? nullptr : factory.Served(environment);
  for (DeviceLayer* layer : {layers->host.get(), others.get()}) {
    if (!layer) continue;
    layers->atPorts.push_back(std::make_unique<PortSelectedLayer>(*layer, choice.ports));
    layers->all.Add(layers->atPorts.back().get());
  }
  // The environment's layer lives beside the named one.
  if (others) layers->atPorts.insert(layers->atPorts.begin(), std::move(others));
  return true;
}

CardSelection CheckCardSelection(const CardChoice& choice, CardLayerFactory& factory,
                                 JobLayers& layers) {
  CardSelection selection;
  std::vector<InterfaceReport> cards;
  for (InterfaceReport& report : SurveyInterfaces(layers.all)) {
    if (report.isCard && !report.pathTooLong) cards.push_back(std::move(report));
  }
  if (!choice.namesCards()) {
    if (cards.size() <= 1) return selection;
    selection.outcome = CardSelection::Ambiguous;
    selection.cards = std::move(cards);
    return selection;
  }
  auto present = [&cards](auto matches) {
    return std::any_of(cards.begin(), cards.end(), matches);
  };
  for (const std::string& name : choice.cards) {
    const std::string path = factory.ServedPath(name);
    if (!present([&path](const InterfaceReport& r) { return r.path == path; })) {
      selection.missing.push_back(name);
    }
  }
  if (choice.inProcess) {
    const std::string& path = choice.inProcessPath;
    if (!present([&path](const InterfaceReport& r) { return r.path == path; })) {
      selection.missing.push_back(choice.inProcessName);
    }
  }
  for (const std::string& port : choice.ports) {
    if (!present([&port](const InterfaceReport& r) { return r.port == port; })) {
      selection.missing.push_back("--port " + port);
    }
  }
  if (!selection.missing.empty()) selection.outcome = CardSelection::Missing;
  return selection;
}

}  // namespace talvox
