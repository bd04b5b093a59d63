// The exit codes of every `talvox` command, one meaning each, so that a
// script can tell a refused input or failed job from a mistake in how the
// command was called.
#pragma once

namespace talvox::cli {

enum ExitCode : int {
  kExitOk = 0,
  // The input was refused (a package, container or image the tool will not
  // use) or the job failed; verify: the flash differs from the package.
  kExitFailed = 1,
  // Usage or file error: a missing or wrong argument, a file that cannot be
  // read or written, an input beyond the tool's limits, or a job that would
  // have to guess which of several cards to use.
  kExitUsage = 2,
};

}  // namespace talvox::cli
