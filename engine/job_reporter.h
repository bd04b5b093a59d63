// How an update job reaches its front end: log lines and the progress bar.
// The Windows dialog implements it with its edit control and progress bar, the
// command line prints. Called on the worker thread; implementations that touch
// another thread's objects must hand the call over synchronously.
#pragma once

#include <string>

#include "package/signing/signature.h"

namespace talvox {

class JobReporter {
 public:
  virtual ~JobReporter() = default;
  // One log line, UTF-8, without its line end.
  virtual void AppendLog(const std::string& text) = 0;
  // Progress position in 0..100 (not clamped by the engine).
  virtual void SetPos(int pos) = 0;
  // The card the job has chosen, once, right after its first probe found
  // one: its interface path, its port (DeviceLayer::PortOf, empty when the
  // layer cannot tell) and its chip's unique ID (ChipUidText; empty when
  // unknown: a card that already runs a flashloader cannot be asked). Every
  // later step works on this card only. Not a log line: the log pane's lines
  // stay as they are; a front end that wants to name the card says so in its
  // own words.
  virtual void CardChosen(const std::string& path, const std::string& port,
                          const std::string& uid) {
    (void)path, (void)port, (void)uid;
  }
  // What the package's signature check found, once per job that uses a
  // package (update, verify), before anything is sent to a card. Not a log
  // line either: front ends show signing::SignatureLogLines, and a refused
  // job ends with kResultSignatureRefused.
  virtual void SignatureChecked(const signing::SignatureVerdict& verdict) { (void)verdict; }
};

// Discards everything; for callers that only want the result.
class NullJobReporter : public JobReporter {
 public:
  void AppendLog(const std::string&) override {}
  void SetPos(int) override {}
};

}  // namespace talvox
