// The firmware package (.ekf): a 316-byte header, a table of 32-byte entries,
// names and data anywhere in the file, the whole guarded by CRC-32/JAMCRC.
// The firmware is the data of the entry named "[CORE.BIN]", a CZip container.
//
// Validation here is pure (bytes in, verdict out). Reading the file and
// showing message boxes belong to the front ends, which share this code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace talvox {

constexpr uint32_t kPackageMagic = 0x19761024;
constexpr uint32_t kPackageHeaderSize = 316;
constexpr uint32_t kPackageEntrySize = 32;
constexpr uint32_t kPackageMinSize = 317;      // header plus at least one byte
constexpr uint32_t kPackageMaxSize = 131071;   // 0x1FFFF: less than 128 KiB
constexpr const char* kCoreEntryName = "[CORE.BIN]";

// String-table ids of the loader's messages.
enum PackageMessage : int {
  kMsgNone = 0,
  kMsgReadError = 108,      // "固件文件加载出错!"
  kMsgCannotOpen = 109,     // "无法打开固件！\n\n[%s]\n\n"
  kMsgBadPackage = 110,     // size, length, header or CRC refused
  kMsgNoFirmware = 111,     // no usable "[CORE.BIN]" entry
};

// A whole package file held in one block, verified once, read-only afterwards.
// `path` is the file it was read from (UTF-8; empty for a block made in
// memory): a job looks for the package's signature beside it.
class FirmwarePackage {
 public:
  explicit FirmwarePackage(std::vector<uint8_t> bytes, std::string path = {})
      : bytes_(std::move(bytes)), path_(std::move(path)) {}
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  const std::string& path() const { return path_; }

 private:
  std::vector<uint8_t> bytes_;
  std::string path_;
};

// The loader's steps after the file was read: size bounds, header, CRC (over
// the block with the crc32 field taken as zero; the block is not changed) and
// the "[CORE.BIN]" entry. Returns kMsgNone when accepted, else the message id
// (kMsgBadPackage or kMsgNoFirmware) the loader shows.
int ValidatePackage(const uint8_t* data, size_t size);

// Whether a file of `fileSize` bytes is refused by the size bounds (317 to
// 131,071 bytes). The loaders decide this before opening the file, and it is
// the one refusal (message 110) shown even when loading quietly.
bool SizeBoundsRefused(uint64_t fileSize);

// -1 no package; -2 no entries or no usable "[CORE.BIN]" entry; otherwise the
// dataSize of the first entry named "[CORE.BIN]" (ASCII case ignored), which
// may be 0 or negative. Safe on any block, validated or not: the entry table is
// read only as far as it lies inside the block, an entry whose name does not
// begin and end inside the block is passed over, and a first "[CORE.BIN]"
// whose data (dataSize > 0) does not lie inside the block gives -2.
int32_t FindCoreEntrySize(const FirmwarePackage* package);

// -1 no package; -2 no usable "[CORE.BIN]"; with destination == nullptr the
// packed size (dataSize); otherwise UnpackCZip of the entry's data into
// *destination with `capacity` bytes of room (see UnpackCZip). An entry of
// size 0 or below hands the decoder no bytes (it then fails with -1).
int32_t ExtractCoreImage(const FirmwarePackage* package, uint8_t** destination,
                         uint32_t capacity);

// Where the core entry's container lies inside the package, for callers that
// want its declared size before decoding. False when FindCoreEntrySize would
// not give a size above 0.
bool FindCoreEntry(const FirmwarePackage* package, const uint8_t** data, int32_t* size);

// The Simplified Chinese texts the loader shows (UTF-8, printf-style with one
// %s for the file name where the message takes one).
const char* PackageMessageText(int id);
// Message text with the file name filled in.
std::string FormatPackageMessage(int id, const std::string& fileName);

// The caption of every message box: string 104.
constexpr const char* kAppTitle = "USB声卡客户端升级工具";

// The part of a path after its last backslash (the whole path without one).
// Only "\" separates: this is the Windows dialog's rule, kept for messages.
std::string FileNameFromPath(const std::string& path);

// Reads a package file through the bounded reader (base/file_io.h)
// and validates it; the portable counterpart of the Windows loader's file
// access. A missing file, a directory, a special file or a failed open gives
// 109; a size outside the bounds 110 (decided on the open file before it is
// read); a failed read 108; then ValidatePackage decides. On
// success `package` is set and messageId is kMsgNone.
struct LoadOutcome {
  int messageId = kMsgNone;                  // 0 when accepted
  std::unique_ptr<FirmwarePackage> package;  // set when accepted
  std::string ioError;                       // system text for 108/109 failures
  std::vector<uint8_t> refusedBytes;         // the block read, when header, CRC
                                             // or payload refused it (diagnostics)
};
LoadOutcome LoadPackageFile(const std::string& path);

}  // namespace talvox
