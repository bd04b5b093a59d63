// Small helpers shared by the test programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talvox::test {

// A fresh, empty folder under the build tree for one test (unique per process).
std::string TempDir(const std::string& name);
std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// How many entries a folder holds (what a failed write must not leave behind).
size_t EntriesIn(const std::string& dir);

// Runs a shell command, returns its exit code and what it printed on stdout.
int RunCommand(const std::string& command, std::string* out);

}  // namespace talvox::test
