// The factory line: `talvox update PACKAGE --all` (every card present at once,
// one job per card) and `--watch` (each card as it is plugged in), with a live
// table on a terminal or one JSON object per event, a record of every job in
// the result log and the platform's log; `talvox history` reads the log.
#pragma once

#include <string>

#include "cli/devices.h"

namespace talvox::cli {

struct FactoryOptions {
  bool all = false;
  bool watch = false;
  bool detect = false;   // "检测" first: running cards switch to the boot ROM
  std::string logPath;   // the result log; empty: TALVOX_RESULT_LOG or the user's state folder
  std::string station;   // the station's name in each record; empty: the host name
};

// --all, --watch, --detect, --log, --station on `update` (registration.cpp).
bool FactoryRequested(const FactoryOptions& options);
void RunFactory(const std::string& packagePath, const DeviceOptions& devices,
                const FactoryOptions& options, bool allowUnsigned, bool asJson, int* exitCode);

// The result log: `given` (--log), else TALVOX_RESULT_LOG, else
// talvox/results.jsonl in the user's state folder ($XDG_STATE_HOME or
// ~/.local/state; %LOCALAPPDATA% on Windows).
std::string ResultLogPath(const std::string& given);

}  // namespace talvox::cli
