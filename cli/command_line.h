// The `talvox` command line as a whole: parses the arguments (UTF-8), runs
// the command they name and returns its exit code (cli/exit_code.h).
#pragma once

#include <string>

namespace talvox::cli {

int RunCommandLine(int argc, char** argv);

// The embedded flashloader's check value as every result record names it
// ("crc32 XXXXXXXX", the CRC-32/JAMCRC of its container), or "" when this
// build carries none.
std::string FlashloaderCheckText();

}  // namespace talvox::cli
