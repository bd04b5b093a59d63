// The package loader's checks and the "[CORE.BIN]" lookups.
//
// Malformed entries. A package that passed the header and CRC checks can still
// describe an entry table, a name or an entry's data that lies (partly)
// outside the file. Nothing here ever reads such bytes. Rather than refusing
// the whole package, the lookup passes faulty entries over:
//  - the entry table is read only as far as whole 32-byte records fit inside
//    the block, however large entryCount claims to be;
//  - an entry whose name does not begin inside the block, or has no ending
//    zero byte inside it, cannot be compared and is passed over;
//  - the first entry whose readable name is "[CORE.BIN]" ends the search (a
//    later entry of that name is never seen, as for a well-formed package).
//    When its data does not lie inside the block, there is no usable payload
//    and the lookup answers -2, so the load ends with message 111.
// Entries with other names are carried but never read, so their faults do not
// matter. The same lookup serves the loader and ExtractCoreImage, which keeps
// both safe on blocks that were never validated.
#include "package/package.h"

#include <cstring>

#include "base/byte_order.h"
#include "package/crc32.h"
#include "package/czip.h"
#include "base/file_io.h"

namespace talvox {

namespace {

constexpr size_t kCrcFieldOffset = 12;
constexpr size_t kEntryCountOffset = 28;
constexpr size_t kEntryNameOffset = 20;
constexpr size_t kEntryDataOffset = 24;
constexpr size_t kEntryDataSize = 28;

int32_t ReadI32(const uint8_t* p) { return static_cast<int32_t>(GetLe32(p)); }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the zero-terminated name at `offset` is "[CORE.BIN]" ignoring the
// case of ASCII letters. *readable is false when the name does not begin
// inside the block or its ending zero byte lies outside it.
bool NameIsCore(const uint8_t* block, size_t size, uint32_t offset, bool* readable) {
  *readable = false;
  if (offset >= size) return false;
  const uint8_t* name = block + offset;
  const void* end = std::memchr(name, 0, size - offset);
  if (end == nullptr) return false;
  *readable = true;
  size_t length = static_cast<const uint8_t*>(end) - name;
  size_t wanted = std::strlen(kCoreEntryName);
  if (length != wanted) return false;
  for (size_t i = 0; i < wanted; ++i) {
    if (AsciiLower(static_cast<char>(name[i])) != AsciiLower(kCoreEntryName[i])) return false;
  }
  return true;
}

// The lookup shared by the loader and the extractor (see the top of the file).
// Returns -2 or the core entry's dataSize; on a usable entry with a positive
// size, *data points at its first byte inside the block.
int32_t LocateCore(const uint8_t* block, size_t size, const uint8_t** data) {
  *data = nullptr;
  if (size < kEntryCountOffset + 4) return -2;
  int32_t entryCount = ReadI32(block + kEntryCountOffset);
  if (entryCount <= 0) return -2;
  size_t recordsInBlock =
      size <= kPackageHeaderSize ? 0 : (size - kPackageHeaderSize) / kPackageEntrySize;
  size_t count = static_cast<size_t>(entryCount) < recordsInBlock
                     ? static_cast<size_t>(entryCount)
                     : recordsInBlock;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* record = block + kPackageHeaderSize + kPackageEntrySize * i;
    bool readable = false;
    if (!NameIsCore(block, size, GetLe32(record + kEntryNameOffset), &readable)) continue;
    uint32_t dataOffset = GetLe32(record + kEntryDataOffset);
    int32_t dataSize = ReadI32(record + kEntryDataSize);
    if (dataSize <= 0) return dataSize;  // nothing to read, reported as it stands
    if (dataOffset > size || static_cast<uint64_t>(dataSize) > size - dataOffset) return -2;
    *data = block + dataOffset;
    return dataSize;
  }
  return -2;
}

}  // namespace

bool SizeBoundsRefused(uint64_t fileSize) {
  return fileSize < kPackageMinSize || fileSize > kPackageMaxSize;
}

int ValidatePackage(const uint8_t* data, size_t size) {
  if (data == nullptr || SizeBoundsRefused(size)) return kMsgBadPackage;
  if (GetLe32(data) != kPackageMagic || GetLe32(data + 4) != kPackageHeaderSize ||
      GetLe32(data + 8) != size) {
    return kMsgBadPackage;
  }
  // The check value was computed with its own four bytes zero: run the
  // register over the bytes before and after the field, and over four zeros
  // in its place, so that the caller's block stays untouched.
  static const uint8_t kZeros[4] = {0, 0, 0, 0};
  uint32_t crc = Crc32Update(data, kCrcFieldOffset, 0xFFFFFFFFu);
  crc = Crc32Update(kZeros, sizeof kZeros, crc);
  crc = Crc32Update(data + kCrcFieldOffset + 4, size - kCrcFieldOffset - 4, crc);
  if (crc != GetLe32(data + kCrcFieldOffset)) return kMsgBadPackage;
  const uint8_t* core = nullptr;
  if (LocateCore(data, size, &core) <= 0) return kMsgNoFirmware;
  return kMsgNone;
}

int32_t FindCoreEntrySize(const FirmwarePackage* package) {
  if (package == nullptr) return -1;
  const uint8_t* core = nullptr;
  return LocateCore(package->data(), package->size(), &core);
}

bool FindCoreEntry(const FirmwarePackage* package, const uint8_t** data, int32_t* size) {
  if (package == nullptr) return false;
  const uint8_t* core = nullptr;
  int32_t found = LocateCore(package->data(), package->size(), &core);
  if (found <= 0) return false;
  *data = core;
  *size = found;
  return true;
}

int32_t ExtractCoreImage(const FirmwarePackage* package, uint8_t** destination,
                         uint32_t capacity) {
  if (package == nullptr) return -1;
  const uint8_t* core = nullptr;
  int32_t dataSize = LocateCore(package->data(), package->size(), &core);
  if (dataSize == -2) return -2;
  if (destination == nullptr) return dataSize;
  // An entry without data (size 0 or negative) hands the decoder no bytes at
  // all: it then reads only its 0xFF filler and refuses the header.
  if (dataSize <= 0) return UnpackCZip(package->data(), 0, destination, capacity);
  return UnpackCZip(core, dataSize, destination, capacity);
}

const char* PackageMessageText(int id) {
  switch (id) {
    case kMsgReadError:
      return "固件文件加载出错!";
    case kMsgCannotOpen:
      return "无法打开固件！\n\n[%s]\n\n";
    case kMsgBadPackage:
      // What is wrong with the file, then what to do: get it again.
      return "固件文件已损坏或不完整！\n\n[%s]\n\n文件的大小、文件头或校验值不对。\n"
             "请重新下载或拷贝这个固件文件后再试。";
    case kMsgNoFirmware:
      return "固件文件中没有固件数据！\n\n[%s]\n\n";
    default:
      return "";
  }
}

std::string FormatPackageMessage(int id, const std::string& fileName) {
  // Filled in by hand rather than through printf so that a '%' in a file
  // name is shown as it stands.
  std::string text = PackageMessageText(id);
  size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, fileName);
  return text;
}

std::string FileNameFromPath(const std::string& path) {
  size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

LoadOutcome LoadPackageFile(const std::string& path) {
  LoadOutcome outcome;
  // Opened once and read from that handle with a bound: the length of the
  // open file decides the block's size, and a file that grows meanwhile, a
  // FIFO or a device put at the name, or a disk that fails half-way is a
  // message, never a wait or an end of the program.
  std::vector<uint8_t> block;
  std::string error;
  ReadFault fault;
  if (!ReadFileBounded(path, kPackageMaxSize, &block, &error, {}, &fault)) {
    outcome.messageId = fault.kind == ReadFault::TooLarge ? kMsgBadPackage
                        : fault.kind == ReadFault::Read   ? kMsgReadError
                                                          : kMsgCannotOpen;
    if (fault.kind != ReadFault::TooLarge) {
      outcome.ioError = ReadFailureReason(path, error);
      outcome.ioErrorRaw = fault.system;
    }
    return outcome;
  }
  if (SizeBoundsRefused(block.size())) {
    outcome.messageId = kMsgBadPackage;
    return outcome;
  }
  int verdict = ValidatePackage(block.data(), block.size());
  if (verdict != kMsgNone) {
    outcome.messageId = verdict;
    outcome.refusedBytes = std::move(block);
    return outcome;
  }
  outcome.package = std::make_unique<FirmwarePackage>(std::move(block), path);
  return outcome;
}

}  // namespace talvox
