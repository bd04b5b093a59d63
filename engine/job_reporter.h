// How an update job reaches its front end: log lines and the progress bar.
// The Windows dialog implements it with its edit control and progress bar, the
// command line prints. Called on the worker thread; implementations that touch
// another thread's objects must hand the call over synchronously.
#pragma once

#include <string>

namespace talvox {

class JobReporter {
 public:
  virtual ~JobReporter() = default;
  // One log line, UTF-8, without its line end.
  virtual void AppendLog(const std::string& text) = 0;
  // Progress position in 0..100 (not clamped by the engine).
  virtual void SetPos(int pos) = 0;
};

// Discards everything; for callers that only want the result.
class NullJobReporter : public JobReporter {
 public:
  void AppendLog(const std::string&) override {}
  void SetPos(int) override {}
};

}  // namespace talvox
