#include "support/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#define popen _popen
#define pclose _pclose
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace talvox::test {

namespace {
// No test reads the user's trusted-key folder: every test program, and every
// command it starts, has a configuration folder of its own that holds none,
// and no TALVOX_TRUSTED_KEYS from the environment it was started in. A test
// that wants trusted keys names its own folder in TALVOX_TRUSTED_KEYS. (The
// machine's folder, /etc/talvox/trusted-keys, is read by every command; a
// build machine has none.)
const bool kNoHostTrustedKeys = [] {
#if defined(_WIN32)
  return _putenv_s("TALVOX_TRUSTED_KEYS", "") == 0;
#else
  unsetenv("TALVOX_TRUSTED_KEYS");
  return setenv("XDG_CONFIG_HOME", TALVOX_TEST_TMP "/no-config", 1) == 0;
#endif
}();
}  // namespace

std::string TempDir(const std::string& name) {
  // CTest runs tests in parallel, each in its own process: the process id
  // keeps two tests that pick the same name out of each other's way.
  std::filesystem::path dir =
      std::filesystem::path(TALVOX_TEST_TMP) / (name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

int RunCommand(const std::string& command, std::string* out) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  int status = pclose(pipe);
  if (out) *out = text;
#if defined(_WIN32)
  return status;
#else
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

size_t EntriesIn(const std::string& dir) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    (void)entry;
    ++count;
  }
  return count;
}

}  // namespace talvox::test
