// Which cards a job (update, backup, verify, restore) may use, and whether it
// may start: the rules every front end shares. A job that names its cards
// (served cards, an in-process card, ports) sees only those; one that names
// none sees every card, and refuses to guess between several.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device/hid_device.h"
#include "device/probe.h"
#include "engine/factory_line.h"

namespace talvox {

// What the user named. More ways to name a card go here, each with its test
// in CheckCardSelection.
struct CardChoice {
  std::vector<std::string> cards;  // served cards (--card), in the order given
  std::vector<std::string> ports;  // only cards at these ports (--port)
  DeviceLayer* inProcess = nullptr;  // an in-process card (--sim), and its path
  std::string inProcessPath;
  std::string inProcessName;       // how the user named it ("--sim")

  bool namesCards() const { return !cards.empty() || inProcess || !ports.empty(); }
};

// The layers a command looks at, kept alive together.
struct JobLayers {
  std::unique_ptr<DeviceLayer> host;
  std::unique_ptr<DeviceLayer> served;
  std::vector<std::unique_ptr<DeviceLayer>> atPorts;  // ports over the host's and the environment's
  CompositeDeviceLayer all;
};

// Every card: the host's, the named served cards and the environment's, the
// in-process one (`list`, `detect`, and a job that names no card). False
// when served cards were named on a system that has none.
bool OpenEveryCard(const CardChoice& choice, CardLayerFactory& factory, JobLayers* layers);
// The layers of a job. When the choice names cards, only those: the named
// served cards first, in the order given (a job takes the first card it
// finds), then the in-process card, then the host's and the environment's
// cards only at the ports named. Otherwise every card.
bool OpenJobLayers(const CardChoice& choice, CardLayerFactory& factory, JobLayers* layers);

// Whether the job may start on the cards that the choice leaves it.
struct CardSelection {
  enum Outcome { Ready, Missing, Ambiguous } outcome = Ready;
  std::vector<std::string> missing;    // Missing: the names given that found no card
  std::vector<InterfaceReport> cards;  // Ambiguous: the cards present
};
// Missing: a card named is not present as a card (the job's result is then
// kResultNoCard, and nothing is touched). Ambiguous: nothing was named and
// more than one card is present; the job would have to guess.
CardSelection CheckCardSelection(const CardChoice& choice, CardLayerFactory& factory,
                                 JobLayers& layers);

}  // namespace talvox
