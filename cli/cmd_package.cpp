// `talvox package ...` and `talvox czip ...`: check, inspect, unpack and build
// firmware packages and CZip containers with the same code the update tool
// uses.
//
// Exit codes: 0 success; 1 the input was refused (package refused with message
// 110 or 111, a container that does not decode, a package that would be too
// large); 2 usage or I/O error (missing or unreadable file, message 108 or 109,
// an output that cannot be written, an input beyond the tool's limits).
//
// With --json every command prints exactly one JSON object on stdout, errors
// included; that is why missing arguments and stray words are reported by the
// commands themselves and not left to the parser.
//
// Outputs are written to a temporary file beside the target and renamed into
// place, so a failed command never leaves a partial file.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8_path.h"
#include "cli/command_output.h"
#include "cli/commands.h"
#include "cli/input_file.h"
#include "cli/messages.h"
#include "cli/signing.h"
#include "base/byte_order.h"
#include "package/crc32.h"
#include "base/file_io.h"
#include "package/czip.h"
#include "package/pack/pack.h"
#include "package/package.h"

namespace talvox::cli {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The most a container may declare that this tool decodes.
constexpr uint64_t kMaxUnpackedSize = 64u * 1024 * 1024;
// DEFLATE emits at most 258 bytes per 2 bits (a 1-bit length code and a
// 1-bit distance code), so a stream of n bytes decodes to at most 1032 n
// bytes. A larger declared size cannot be justified by the input; decoding it
// would only run on the decoder's 0xFF filler, so it is refused up front.
constexpr uint64_t kDeflateMaxRatio = 1032;

enum ExitCode { kExitOk = 0, kExitRefused = 1, kExitUsage = 2 };

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// The name used in messages: the last component of the path, whichever of "/"
// or "\" separates it.
std::string DisplayName(const std::string& path) {
  return FileNameFromPath(Utf8FromPath(PathFromUtf8(path).filename()));
}

// An entry name as text: printable ASCII as it stands, other bytes as \xNN,
// cut after 200 characters.
std::string PrintableName(const uint8_t* name, size_t length) {
  std::string text;
  size_t shown = std::min<size_t>(length, 200);
  for (size_t i = 0; i < shown; ++i) {
    uint8_t c = name[i];
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      text += hex;
    }
  }
  if (shown < length) text += "...";
  return text;
}

bool UnknownArguments(const CLI::App* command, Output& out, int* code) {
  std::vector<std::string> extra = command->remaining();
  if (extra.empty()) return false;
  std::string joined;
  for (const std::string& word : extra) joined += (joined.empty() ? "" : " ") + word;
  *code = out.Error(kExitUsage, "无法识别的参数: " + joined + " (用 --help 查看用法)");
  return true;
}

bool Missing(const std::string& value, const std::string& what, Output& out, int* code) {
  if (!value.empty()) return false;
  *code = out.Error(kExitUsage, "缺少" + what + " (用 --help 查看用法)");
  return true;
}

// Refuses a declared unpacked size that the tool will not decode; see the
// bounds above. Returns an empty string when the size is acceptable.
std::string UnpackedSizeProblem(uint32_t declared, size_t containerLength) {
  if (declared > kMaxUnpackedSize) {
    return "容器声明的解压大小 " + std::to_string(declared) + " 字节超过上限 64 MiB";
  }
  uint64_t justified = containerLength * kDeflateMaxRatio + 1024;
  if (declared > justified) {
    return "容器声明的解压大小 " + std::to_string(declared) + " 字节，而 " +
           std::to_string(containerLength) + " 字节的输入最多只能解出约 " +
           std::to_string(justified) + " 字节";
  }
  return "";
}

// Decodes a container into a buffer of the declared size. A header that is
// not "CZip" "1.00" is handed to the decoder as well, so the result is the
// decoder's own -1. Returns false (with *error) when the declared size is
// refused before any allocation.
bool DecodeContainer(const uint8_t* container, size_t length, std::vector<uint8_t>* decoded,
                     int32_t* result, std::string* error) {
  uint32_t declared = 0;
  if (ReadCZipUnpackedSize(container, length, &declared)) {
    *error = UnpackedSizeProblem(declared, length);
    if (!error->empty()) return false;
  }
  decoded->assign(std::max<size_t>(declared, 1), 0);
  uint8_t* buffer = decoded->data();
  *result = UnpackCZip(container, static_cast<int32_t>(length), &buffer, declared);
  decoded->resize(*result >= 0 ? static_cast<size_t>(*result) : 0);
  return true;
}

std::string DecodeFailure(int32_t result) {
  return std::string("解压失败: ") + CZipResultName(result) + " (" + std::to_string(result) + ")";
}

// ---------------------------------------------------------------------------
// package check

struct CheckOptions {
  std::string file;
  bool json = false;
};

int RunCheck(const CLI::App* command, const CheckOptions& o) {
  Output out(o.json);
  int code = 0;
  if (UnknownArguments(command, out, &code) || Missing(o.file, "固件包文件 FILE", out, &code)) {
    out.doc()["accepted"] = false;
    out.doc()["message_id"] = nullptr;
    out.doc()["core_size"] = nullptr;
    return out.Finish(code);
  }
  LoadOutcome loaded = LoadPackageFile(o.file);
  bool accepted = loaded.package != nullptr;
  Json coreSize = nullptr;
  if (accepted) {
    coreSize = FindCoreEntrySize(loaded.package.get());
  } else if (!loaded.refusedBytes.empty()) {
    FirmwarePackage refused(std::move(loaded.refusedBytes));
    coreSize = FindCoreEntrySize(&refused);
  }
  std::string name = DisplayName(o.file);
  std::string message = accepted ? "" : FormatPackageMessage(loaded.messageId, name);

  Json& doc = out.doc();
  doc["file"] = o.file;
  doc["accepted"] = accepted;
  doc["message_id"] = accepted ? Json(nullptr) : Json(loaded.messageId);
  doc["core_size"] = coreSize;
  doc["message"] = accepted ? Json(nullptr) : Json(message);
  if (!loaded.ioError.empty()) doc["io_error"] = loaded.ioError;

  out.Line("固件包: " + o.file);
  if (accepted) {
    out.Line("结果: 通过 (升级工具会接受此固件包)");
    out.Line("固件数据 [CORE.BIN]: " + coreSize.dump() + " 字节 (压缩后)");
    return out.Finish(kExitOk);
  }
  out.Line("结果: 拒绝 (消息 " + std::to_string(loaded.messageId) + ")");
  if (!coreSize.is_null()) out.Line("FindCoreEntrySize: " + coreSize.dump());
  if (!loaded.ioError.empty()) out.Line("系统错误: " + loaded.ioError);
  out.Line("升级工具显示的提示:");
  out.Line("----");
  out.Line(OneLine(message));
  out.Line("----");
  return out.Finish(PackageLoadExitCode(loaded.messageId));
}

// ---------------------------------------------------------------------------
// package info

struct InfoOptions {
  std::string file;
  bool json = false;
};

int RunInfo(const CLI::App* command, const InfoOptions& o) {
  Output out(o.json);
  int code = 0;
  if (UnknownArguments(command, out, &code) || Missing(o.file, "固件包文件 FILE", out, &code)) {
    return out.Finish(code);
  }
  std::vector<uint8_t> bytes;
  std::string error;
  if (!ReadInputFile(o.file, &bytes, &error)) return out.Finish(out.Error(kExitUsage, error));
  if (bytes.size() < 32) {
    return out.Finish(out.Error(kExitRefused, "文件只有 " + std::to_string(bytes.size()) +
                                                  " 字节，容不下固件包的文件头"));
  }
  const uint8_t* data = bytes.data();
  size_t size = bytes.size();
  int verdict = SizeBoundsRefused(size) ? kMsgBadPackage : ValidatePackage(data, size);

  Json& doc = out.doc();
  doc["file"] = o.file;
  doc["file_size"] = size;
  doc["accepted"] = verdict == kMsgNone;
  doc["message_id"] = verdict == kMsgNone ? Json(nullptr) : Json(verdict);

  uint32_t magic = GetLe32(data), headerSize = GetLe32(data + 4), fileLength = GetLe32(data + 8);
  uint32_t storedCrc = GetLe32(data + 12);
  int32_t entryCount = static_cast<int32_t>(GetLe32(data + 28));
  // The check value as the loader computes it: with its own field zero.
  static const uint8_t kZeros[4] = {0, 0, 0, 0};
  uint32_t crc = Crc32Update(data, 12, 0xFFFFFFFFu);
  crc = Crc32Update(kZeros, 4, crc);
  crc = Crc32Update(data + 16, size - 16, crc);
  doc["header"] = {{"magic", Hex32(magic)},         {"magic_ok", magic == kPackageMagic},
                   {"header_size", headerSize},     {"file_length", fileLength},
                   {"crc32", Hex32(storedCrc)},     {"crc32_computed", Hex32(crc)},
                   {"entry_count", entryCount}};

  out.Line("固件包: " + o.file + " (" + std::to_string(size) + " 字节)");
  out.Line(std::string("结果: ") + (verdict == kMsgNone ? "通过" : "拒绝 (消息 " + std::to_string(verdict) + ")"));
  out.Line("文件头:");
  out.Line("  magic        " + Hex32(magic) + (magic == kPackageMagic ? "" : " (应为 0x19761024)"));
  out.Line("  headerSize   " + std::to_string(headerSize));
  out.Line("  fileLength   " + std::to_string(fileLength) +
           (fileLength == size ? "" : " (与文件长度不符)"));
  out.Line("  crc32        " + Hex32(storedCrc) + (crc == storedCrc ? " (正确)" : " (计算值 " + Hex32(crc) + ")"));
  out.Line("  entryCount   " + std::to_string(entryCount));

  // Entries: only records that lie wholly inside the file are read.
  Json entries = Json::array();
  size_t recordsInFile = size <= kPackageHeaderSize ? 0 : (size - kPackageHeaderSize) / kPackageEntrySize;
  size_t count = entryCount <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(entryCount), recordsInFile);
  if (count > 0) out.Line("条目:");
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* record = data + kPackageHeaderSize + kPackageEntrySize * i;
    uint32_t nameOffset = GetLe32(record + 20), dataOffset = GetLe32(record + 24);
    int32_t dataSize = static_cast<int32_t>(GetLe32(record + 28));
    Json entry = {{"index", i}, {"name_offset", nameOffset}, {"data_offset", dataOffset},
                  {"data_size", dataSize}};
    std::string nameText;
    const void* end = nameOffset < size ? std::memchr(data + nameOffset, 0, size - nameOffset) : nullptr;
    if (end != nullptr) {
      nameText = PrintableName(data + nameOffset, static_cast<const uint8_t*>(end) - (data + nameOffset));
      entry["name"] = nameText;
    } else {
      entry["name"] = nullptr;
      nameText = "<名称超出文件>";
    }
    bool dataInside = dataSize <= 0 || (dataOffset <= size && static_cast<uint64_t>(dataSize) <= size - dataOffset);
    entry["data_inside_file"] = dataInside;
    entries.push_back(entry);
    out.Line("  #" + std::to_string(i) + "  " + nameText + "  名称偏移 " + std::to_string(nameOffset) +
             "  数据偏移 " + std::to_string(dataOffset) + "  数据大小 " + std::to_string(dataSize) +
             (dataInside ? "" : "  (数据超出文件)"));
  }
  doc["entries"] = entries;
  if (entryCount > 0 && static_cast<size_t>(entryCount) > recordsInFile) {
    out.Line("注意: 条目表超出文件，只列出文件内的 " + std::to_string(recordsInFile) + " 个条目");
    doc["entries_beyond_file"] = static_cast<uint64_t>(entryCount) - recordsInFile;
  }

  FirmwarePackage package(std::move(bytes));
  int32_t packed = FindCoreEntrySize(&package);
  Json payload = {{"packed_size", packed}, {"unpacked_size", nullptr}};
  const uint8_t* container = nullptr;
  int32_t containerSize = 0;
  std::string payloadLine = "固件数据 [CORE.BIN]: ";
  if (FindCoreEntry(&package, &container, &containerSize)) {
    uint32_t declared = 0;
    if (ReadCZipUnpackedSize(container, static_cast<size_t>(containerSize), &declared)) {
      payload["unpacked_size"] = declared;
      payloadLine += "压缩 " + std::to_string(packed) + " 字节，解压后 " + std::to_string(declared) + " 字节 (容器声明)";
    } else {
      payloadLine += "压缩 " + std::to_string(packed) + " 字节，但不是 CZip 1.00 容器";
    }
  } else if (packed == -2) {
    payloadLine += "无 (没有可用的 [CORE.BIN] 条目)";
  } else {
    payloadLine += "无 (dataSize " + std::to_string(packed) + ")";
  }
  doc["payload"] = payload;
  out.Line(payloadLine);

  // What update would find: the signature beside the file, the trusted keys
  // of this host.
  const signing::SignatureVerdict signature = signing::CheckPackageSignature(
      package.data(), package.size(), o.file, signing::TrustedKeyFolders(), false);
  doc["signature"] = SignatureJson(signature);
  out.Line("签名: " + signing::SignatureLogLines(signature).back() + " (受信任的密钥 " +
           std::to_string(signature.trustedKeys) + " 个)");
  return out.Finish(kExitOk);
}

// ---------------------------------------------------------------------------
// package unpack

struct UnpackOptions {
  std::string file;
  std::string output;
  bool json = false;
};

int RunPackageUnpack(const CLI::App* command, const UnpackOptions& o) {
  Output out(o.json);
  out.doc()["result"] = nullptr;
  int code = 0;
  if (UnknownArguments(command, out, &code) || Missing(o.file, "固件包文件 FILE", out, &code) ||
      Missing(o.output, "输出文件 (-o OUT)", out, &code)) {
    return out.Finish(code);
  }
  LoadOutcome loaded = LoadPackageFile(o.file);
  if (!loaded.package) {
    out.doc()["message_id"] = loaded.messageId;
    std::string text = FormatPackageMessage(loaded.messageId, DisplayName(o.file));
    if (!o.json) text = OneLine(text);
    if (!loaded.ioError.empty()) text += " (" + loaded.ioError + ")";
    return out.Finish(out.Error(PackageLoadExitCode(loaded.messageId),
                                "固件包被拒绝 (消息 " + std::to_string(loaded.messageId) + "): " + text));
  }
  const uint8_t* container = nullptr;
  int32_t containerSize = 0;
  FindCoreEntry(loaded.package.get(), &container, &containerSize);  // accepted: always found
  uint32_t declared = 0;
  std::string problem;
  if (ReadCZipUnpackedSize(container, static_cast<size_t>(containerSize), &declared)) {
    problem = UnpackedSizeProblem(declared, static_cast<size_t>(containerSize));
  }
  if (!problem.empty()) return out.Finish(out.Error(kExitUsage, problem));

  std::vector<uint8_t> image(std::max<size_t>(declared, 1));
  uint8_t* buffer = image.data();
  int32_t result = ExtractCoreImage(loaded.package.get(), &buffer, declared);
  out.doc()["result"] = result;
  if (result < 0) return out.Finish(out.Error(kExitRefused, DecodeFailure(result)));
  std::string error;
  if (!WriteFileAtomically(o.output, image.data(), static_cast<size_t>(result),
                           FileAccess::AsUmaskAllows, &error)) {
    return out.Finish(out.Error(kExitUsage, error));
  }
  out.doc()["output"] = o.output;
  out.doc()["size"] = result;
  out.Line("已解压 [CORE.BIN]: " + std::to_string(containerSize) + " 字节 -> " +
           std::to_string(result) + " 字节，写入 " + o.output);
  return out.Finish(kExitOk);
}

// ---------------------------------------------------------------------------
// package pack

struct PackOptions {
  std::string core;
  std::vector<std::string> entries;
  std::string output;
  bool json = false;
};

bool SameNameIgnoringAsciiCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

int RunPackagePack(const CLI::App* command, const PackOptions& o) {
  Output out(o.json);
  int code = 0;
  if (UnknownArguments(command, out, &code) || Missing(o.core, "固件文件 (--core FIRMWARE.bin)", out, &code) ||
      Missing(o.output, "输出文件 (-o OUT.ekf)", out, &code)) {
    return out.Finish(code);
  }
  std::vector<PackageEntryInput> inputs;
  std::vector<uint8_t> firmware;
  std::string error;
  if (!ReadInputFile(o.core, &firmware, &error)) return out.Finish(out.Error(kExitUsage, error));
  std::vector<uint8_t> container = PackCZip(firmware.data(), firmware.size());
  // The package is only as good as the decoder's view of it: decode the
  // container again with our own decoder before it goes out.
  std::vector<uint8_t> check;
  int32_t result = 0;
  if (container.empty() || !DecodeContainer(container.data(), container.size(), &check, &result, &error) ||
      check != firmware) {
    return out.Finish(out.Error(kExitRefused, "压缩后的固件无法正确解压，未写出固件包"));
  }
  inputs.push_back({kCoreEntryName, container});

  for (const std::string& spec : o.entries) {
    size_t equals = spec.find('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == spec.size()) {
      return out.Finish(out.Error(kExitUsage, "--entry 的格式应为 NAME=FILE: " + spec));
    }
    std::string name = spec.substr(0, equals), path = spec.substr(equals + 1);
    if (SameNameIgnoringAsciiCase(name, kCoreEntryName)) {
      return out.Finish(out.Error(kExitUsage, std::string("条目名 ") + name +
                                                  " 与固件条目重名；固件请用 --core 指定"));
    }
    std::vector<uint8_t> data;
    if (!ReadInputFile(path, &data, &error)) return out.Finish(out.Error(kExitUsage, error));
    inputs.push_back({name, std::move(data)});
  }

  uint64_t total = kPackageHeaderSize;
  for (const PackageEntryInput& entry : inputs) total += kPackageEntrySize + entry.name.size() + 1 + entry.data.size();
  std::vector<uint8_t> package = BuildPackage(inputs, &error);
  if (package.empty()) {
    return out.Finish(out.Error(kExitRefused, "固件包将有 " + std::to_string(total) +
                                                  " 字节，超过上限 131071 字节 (压缩后的固件 " +
                                                  std::to_string(container.size()) + " 字节)"));
  }
  if (ValidatePackage(package.data(), package.size()) != kMsgNone) {
    return out.Finish(out.Error(kExitRefused, "生成的固件包未通过检查，未写出"));
  }
  if (!WriteFileAtomically(o.output, package.data(), package.size(),
                           FileAccess::AsUmaskAllows, &error)) {
    return out.Finish(out.Error(kExitUsage, error));
  }
  Json& doc = out.doc();
  doc["output"] = o.output;
  doc["size"] = package.size();
  doc["core_size"] = container.size();
  doc["core_unpacked_size"] = firmware.size();
  Json list = Json::array();
  for (const PackageEntryInput& entry : inputs) list.push_back({{"name", entry.name}, {"size", entry.data.size()}});
  doc["entries"] = list;
  out.Line("已写出固件包 " + o.output + " (" + std::to_string(package.size()) + " 字节)");
  out.Line("  [CORE.BIN]: 固件 " + std::to_string(firmware.size()) + " 字节，压缩为 " +
           std::to_string(container.size()) + " 字节");
  for (size_t i = 1; i < inputs.size(); ++i) {
    out.Line("  " + inputs[i].name + ": " + std::to_string(inputs[i].data.size()) + " 字节");
  }
  return out.Finish(kExitOk);
}

// ---------------------------------------------------------------------------
// czip pack / czip unpack

struct CZipOptions {
  std::string input;
  std::string output;
  int level = 9;
  bool json = false;
};

int RunCZipPack(const CLI::App* command, const CZipOptions& o) {
  Output out(o.json);
  int code = 0;
  if (UnknownArguments(command, out, &code) || Missing(o.input, "输入文件 IN", out, &code) ||
      Missing(o.output, "输出文件 (-o OUT)", out, &code)) {
    return out.Finish(code);
  }
  if (o.level < 0 || o.level > 9) {
    return out.Finish(out.Error(kExitUsage, "--level 应在 0 到 9 之间: " + std::to_string(o.level)));
  }
  std::vector<uint8_t> data;
  std::string error;
  if (!ReadInputFile(o.input, &data, &error)) return out.Finish(out.Error(kExitUsage, error));
  std::vector<uint8_t> container = PackCZip(data.data(), data.size(), o.level);
  std::vector<uint8_t> check;
  int32_t result = 0;
  if (container.empty() || !DecodeContainer(container.data(), container.size(), &check, &result, &error) ||
      check != data) {
    return out.Finish(out.Error(kExitRefused, "压缩结果无法正确解压，未写出"));
  }
  if (!WriteFileAtomically(o.output, container.data(), container.size(),
                           FileAccess::AsUmaskAllows, &error)) {
    return out.Finish(out.Error(kExitUsage, error));
  }
  out.doc()["output"] = o.output;
  out.doc()["input_size"] = data.size();
  out.doc()["output_size"] = container.size();
  out.Line("已压缩 " + std::to_string(data.size()) + " 字节 -> " + std::to_string(container.size()) +
           " 字节，写入 " + o.output);
  return out.Finish(kExitOk);
}

int RunCZipUnpack(const CLI::App* command, const CZipOptions& o) {
  Output out(o.json);
  out.doc()["result"] = nullptr;
  int code = 0;
  if (UnknownArguments(command, out, &code) || Missing(o.input, "输入文件 IN", out, &code) ||
      Missing(o.output, "输出文件 (-o OUT)", out, &code)) {
    return out.Finish(code);
  }
  std::vector<uint8_t> container;
  std::string error;
  if (!ReadInputFile(o.input, &container, &error)) return out.Finish(out.Error(kExitUsage, error));
  std::vector<uint8_t> decoded;
  int32_t result = 0;
  if (!DecodeContainer(container.data(), container.size(), &decoded, &result, &error)) {
    return out.Finish(out.Error(kExitUsage, error));
  }
  out.doc()["result"] = result;
  if (result < 0) return out.Finish(out.Error(kExitRefused, DecodeFailure(result)));
  if (!WriteFileAtomically(o.output, decoded.data(), decoded.size(),
                           FileAccess::AsUmaskAllows, &error)) {
    return out.Finish(out.Error(kExitUsage, error));
  }
  out.doc()["output"] = o.output;
  out.Line("已解压 " + std::to_string(container.size()) + " 字节 -> " + std::to_string(result) +
           " 字节，写入 " + o.output);
  return out.Finish(kExitOk);
}

constexpr const char* kHelpHelp = "显示此帮助并退出";

}  // namespace

void AddPackageCommands(CLI::App& app, int* exitCode) {
  // --- talvox package -------------------------------------------------------
  CLI::App* package = app.add_subcommand(
      "package", "固件包 (.ekf) 的检查、查看、解包和打包");
  package->require_subcommand(1);
  package->footer(
      "固件包是 317 到 131071 字节的 .ekf 文件；固件数据是其中名为 [CORE.BIN] 的条目 (CZip 容器)。\n"
      "退出码: 0 成功；1 输入被拒绝 (固件包无效、无法解压、固件包过大)；2 用法错误或文件读写错误。");

  package->set_help_flag("-h,--help", kHelpHelp);

  auto check = std::make_shared<CheckOptions>();
  CLI::App* checkCmd = package->add_subcommand(
      "check",
      "按升级工具加载固件包的步骤检查 FILE (大小范围、文件头、CRC、[CORE.BIN] 条目)，\n"
      "并显示升级工具在拒绝时会弹出的提示 (消息 108 到 111)。\n"
      "退出码: 0 接受；1 拒绝 (消息 110、111)；2 文件无法打开或读取 (消息 109、108) 或用法错误。");
  checkCmd->add_option("FILE", check->file, "要检查的固件包文件 (必需)")->type_name("");
  checkCmd->add_flag("--json", check->json,
                     std::string(kJsonHelp) + "；键: accepted、message_id (108-111 或 null)、"
                                              "core_size (FindCoreEntrySize 的结果或 null)、message");
  checkCmd->allow_extras();
  checkCmd->set_help_flag("-h,--help", kHelpHelp);
  checkCmd->callback([check, checkCmd, exitCode] { *exitCode = RunCheck(checkCmd, *check); });

  auto info = std::make_shared<InfoOptions>();
  CLI::App* infoCmd = package->add_subcommand(
      "info",
      "显示固件包 FILE 的文件头字段、每个条目 (序号、名称、名称和数据偏移、数据大小)\n"
      "以及固件数据的压缩大小和容器声明的解压大小。固件包无效时也尽量显示。\n"
      "退出码: 0 已显示 (结果见输出中的检查结论)；1 文件太短；2 文件无法读取或用法错误。");
  infoCmd->add_option("FILE", info->file, "要查看的固件包文件 (必需)")->type_name("");
  infoCmd->add_flag("--json", info->json, kJsonHelp);
  infoCmd->allow_extras();
  infoCmd->set_help_flag("-h,--help", kHelpHelp);
  infoCmd->callback([info, infoCmd, exitCode] { *exitCode = RunInfo(infoCmd, *info); });

  auto unpack = std::make_shared<UnpackOptions>();
  CLI::App* unpackCmd = package->add_subcommand(
      "unpack",
      "检查固件包 FILE，把 [CORE.BIN] 条目中的固件解压后写入 OUT。\n"
      "容器声明的解压大小超过 64 MiB，或超过输入按 DEFLATE 最大压缩比 (1032:1) 所能解出的大小时拒绝。\n"
      "退出码: 0 成功；1 固件包被拒绝或解压失败；2 文件读写错误或用法错误。");
  unpackCmd->add_option("FILE", unpack->file, "固件包文件 (必需)")->type_name("");
  unpackCmd->add_option("-o,--output", unpack->output, "解压出的固件写入的文件 (必需)")->type_name("OUT");
  unpackCmd->add_flag("--json", unpack->json,
                      std::string(kJsonHelp) + "；键 result 为解压结果 (解压大小或负的错误码)");
  unpackCmd->allow_extras();
  unpackCmd->set_help_flag("-h,--help", kHelpHelp);
  unpackCmd->callback([unpack, unpackCmd, exitCode] { *exitCode = RunPackageUnpack(unpackCmd, *unpack); });

  auto pack = std::make_shared<PackOptions>();
  CLI::App* packCmd = package->add_subcommand(
      "pack",
      "用固件文件生成固件包: 固件经压缩 (CZip) 后作为 [CORE.BIN] 条目，\n"
      "其他 --entry 条目按原样存放。固件包不能超过 131071 字节；每个输入文件不能超过 64 MiB。\n"
      "退出码: 0 成功；1 固件包过大；2 文件读写错误或用法错误。");
  packCmd->add_option("--core", pack->core, "固件映像文件 (必需)")->type_name("FIRMWARE.bin");
  packCmd->add_option("--entry", pack->entries, "附加条目: 名称 NAME，内容取自文件 FILE；可重复")
      ->type_name("NAME=FILE");
  packCmd->add_option("-o,--output", pack->output, "要写出的固件包 (必需)")->type_name("OUT.ekf");
  packCmd->add_flag("--json", pack->json, kJsonHelp);
  packCmd->allow_extras();
  packCmd->set_help_flag("-h,--help", kHelpHelp);
  packCmd->callback([pack, packCmd, exitCode] { *exitCode = RunPackagePack(packCmd, *pack); });

  AddSigningCommands(package, exitCode);

  // --- talvox czip ----------------------------------------------------------
  CLI::App* czip = app.add_subcommand("czip", "CZip 容器 (\"CZip\" \"1.00\" 文件头 + DEFLATE 数据 + CRC) 的压缩和解压");
  czip->require_subcommand(1);
  czip->footer("退出码: 0 成功；1 无法解压；2 用法错误、文件读写错误或超出限制。");
  czip->set_help_flag("-h,--help", kHelpHelp);

  auto czipPack = std::make_shared<CZipOptions>();
  CLI::App* czipPackCmd = czip->add_subcommand(
      "pack", "把文件 IN 压缩为 CZip 容器写入 OUT (输入不能超过 64 MiB)");
  czipPackCmd->add_option("IN", czipPack->input, "要压缩的文件 (必需)")->type_name("");
  czipPackCmd->add_option("-o,--output", czipPack->output, "写出的容器文件 (必需)")->type_name("OUT");
  czipPackCmd->add_option("--level", czipPack->level, "压缩级别 0 (不压缩) 到 9 (最高)，默认 9");
  czipPackCmd->add_flag("--json", czipPack->json, kJsonHelp);
  czipPackCmd->allow_extras();
  czipPackCmd->set_help_flag("-h,--help", kHelpHelp);
  czipPackCmd->callback([czipPack, czipPackCmd, exitCode] { *exitCode = RunCZipPack(czipPackCmd, *czipPack); });

  auto czipUnpack = std::make_shared<CZipOptions>();
  CLI::App* czipUnpackCmd = czip->add_subcommand(
      "unpack",
      "把 CZip 容器 IN 解压后写入 OUT。输入不能超过 64 MiB；容器声明的解压大小超过 64 MiB，\n"
      "或超过输入按 DEFLATE 最大压缩比 (1032:1) 所能解出的大小时，不解压并报错。");
  czipUnpackCmd->add_option("IN", czipUnpack->input, "CZip 容器文件 (必需)")->type_name("");
  czipUnpackCmd->add_option("-o,--output", czipUnpack->output, "解压结果写入的文件 (必需)")->type_name("OUT");
  czipUnpackCmd->add_flag("--json", czipUnpack->json,
                          std::string(kJsonHelp) + "；键 result 为解压结果 (解压大小或负的错误码)");
  czipUnpackCmd->allow_extras();
  czipUnpackCmd->set_help_flag("-h,--help", kHelpHelp);
  czipUnpackCmd->callback(
      [czipUnpack, czipUnpackCmd, exitCode] { *exitCode = RunCZipUnpack(czipUnpackCmd, *czipUnpack); });
}

}  // namespace talvox::cli
