// The `talvox` command line's commands: what each one is given and the
// function that runs it. The parser's tree that fills these options lives in
// cli/registration.cpp (the only place beside the parser itself, the manual
// page and the completion that sees CLI11); each function returns the
// command's exit code (cli/exit_code.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "talvox_version.h"

#include "card/virtual_card.h"
#include "cli/devices.h"
#include "cli/exit_code.h"
#include "cli/factory.h"

namespace talvox::cli {

// The tool's version, as --version and the result log's records name it.
constexpr const char* kToolVersion = TALVOX_VERSION;

// ---- package ..., czip ... (cmd_package.cpp) --------------------------------
// With --json each prints exactly one JSON object, errors included (a usage
// error too: the parser's, see command_line.cpp).

struct PackageFileOptions {  // package check, package info
  std::string file;
  bool json = false;
};
struct PackageUnpackOptions {
  std::string file;
  std::string output;
  bool json = false;
};
struct PackagePackOptions {
  std::string core;
  std::vector<std::string> entries;
  std::string output;
  bool json = false;
};
struct CZipOptions {
  std::string input;
  std::string output;
  int level = 9;
  bool json = false;
};
int RunPackageCheck(const PackageFileOptions& options);
int RunPackageInfo(const PackageFileOptions& options);
int RunPackageUnpack(const PackageUnpackOptions& options);
int RunPackagePack(const PackagePackOptions& options);
int RunCZipPack(const CZipOptions& options);
int RunCZipUnpack(const CZipOptions& options);

// The most a container may declare that this tool decodes.
constexpr uint64_t kMaxUnpackedSize = 64u * 1024 * 1024;
// DEFLATE emits at most 258 bytes per 2 bits (a 1-bit length code and a
// 1-bit distance code), so a stream of n bytes decodes to at most 1032 n
// bytes.
constexpr uint64_t kDeflateMaxRatio = 1032;

// ---- package keygen | sign | verify (signing.cpp) ---------------------------

struct KeygenOptions {
  std::string output;
  bool json = false;
};
struct SignOptions {
  std::string key;
  std::string package;
  std::string comment;
  bool json = false;
};
struct SignatureCheckOptions {
  std::string package;
  std::vector<std::string> keys;
  bool json = false;
};
int RunKeygen(const KeygenOptions& options);
int RunSign(const SignOptions& options);
int RunSignatureCheck(const SignatureCheckOptions& options);

// ---- list, detect, update (cmd_update.cpp) ---------------------------------

struct ListOptions {
  DeviceOptions devices;
  bool json = false;
};
struct UpdateOptions {
  std::string package;
  DeviceOptions devices;
  FactoryOptions factory;
  bool allowUnsigned = false;
  bool json = false;
};
int RunList(const ListOptions& options);
int RunDetect(const ListOptions& options);
int RunUpdateCommand(const UpdateOptions& options);

// ---- backup, verify, restore (cmd_service.cpp) -----------------------------

struct ServiceOptions {
  DeviceOptions devices;
  std::string file;
  bool all = false;
  bool noRestart = false;
  bool json = false;
  bool force = false;          // restore: also an image without a boot header
  bool allowUnsigned = false;  // verify: a package the signature check refuses
};
int RunBackup(const ServiceOptions& options);
int RunFlashVerify(const ServiceOptions& options);
int RunRestore(const ServiceOptions& options);

// ---- card serve, card inspect (cmd_card.cpp) --------------------------------

// The options that describe a card, shared by serve and inspect.
struct CardOptions {
  std::string name = "card";
  std::string port;
  std::string mode = "auto";
  std::string flashId = "0x16EF";
  std::string stateFile;
  std::string timing = "off";
  std::vector<std::string> faults;
  uint32_t reenumerateMs = 300;
  std::string runningIdentity = "a";
  std::string productId = "0x0130";
  std::string statusRegisters;
  bool writeEnableRequired = false;
  bool emulateFlashloader = false;
  std::string romState = "serial-download";
};
// Where the card is served: exactly one of a socket path and a pipe name.
struct ServeWhere {
  std::string socketPath;
  std::string pipePath;
  std::string usbredirPath;  // the card as a USB device for a QEMU guest
};
// What a server of several cards (--count N) takes per card: an option value
// "K=VALUE" is card K's alone (1-based), a plain "VALUE" every card's.
struct PerCardOptions {
  unsigned count = 1;
  std::vector<std::string> reenumerateMs;  // [K=]MS
  std::vector<std::string> replugMs;       // [K=]MS: back on the bus after an unplug
};
// The most cards one `card serve` plays.
constexpr unsigned kMaxServedCards = 64;
// The longest re-enumeration or replug delay a served card takes, in ms.
constexpr uint64_t kMaxCardDelayMs = 600000;
struct ServeOptions {
  CardOptions card;
  PerCardOptions perCard;
  ServeWhere where;
  bool verbose = false;
};
struct InspectOptions {
  CardOptions card;
  std::string exportPath;
  bool json = false;
};
int RunCardServe(const ServeOptions& options);
int RunCardInspect(const InspectOptions& options);
// "[K=]MS" for --reenumerate-ms and --replug-ms: "" when good, else the value.
std::string PerCardMsProblem(const std::string& value);

// ---- history (cmd_history.cpp) ---------------------------------------------

struct HistoryOptions {
  std::string logPath;
  std::string since;               // ISO time (a prefix is enough) or N followed by m, h or d
  std::vector<std::string> ports;
  std::string result;              // passed, failed, transient, card, package or a result code
  bool json = false;
};
int RunHistory(const HistoryOptions& options);

// ---- shared ----------------------------------------------------------------

// The emulator that runs a virtual card's downloaded flashloader, or null when
// this build has none. `romState` names what the boot ROM left behind
// (kRomStates).
CardCpuFactory FlashloaderEmulatorIfBuilt(const std::string& romState = "serial-download");
inline const std::vector<std::string> kRomStates = {"serial-download", "after-flash-boot",
                                                    "watchdog-running", "watchdogs-locked",
                                                    "after-firmware-switch"};
constexpr const char* kNoEmulatorText =
    "此版本不含 Flashloader 仿真器 (构建时需要 libunicorn-dev)";

}  // namespace talvox::cli
