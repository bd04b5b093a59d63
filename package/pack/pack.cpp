#include "package/pack/pack.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string>

#include "package/crc32.h"
#include "package/czip.h"
#include "package/package.h"

namespace talvox {

namespace {

void PutU32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void AppendU32(std::vector<uint8_t>* out, uint32_t value) {
  uint8_t bytes[4];
  PutU32(bytes, value);
  out->insert(out->end(), bytes, bytes + 4);
}

}  // namespace

std::vector<uint8_t> PackCZip(const uint8_t* data, size_t size, int level) {
  // unpackedSize is a 32-bit field, and zlib counts its input in uInt.
  if (size > std::numeric_limits<uint32_t>::max() || (data == nullptr && size != 0)) return {};
  if (level < 0 || level > 9) return {};

  z_stream stream{};
  // Raw DEFLATE (negative window bits: no zlib wrapper), 32 KiB window, the
  // largest memLevel for the best matches.
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  uLong bound = deflateBound(&stream, static_cast<uLong>(size));
  if (bound > std::numeric_limits<uInt>::max()) {
    deflateEnd(&stream);
    return {};
  }

  std::vector<uint8_t> out(kCZipHeaderSize + bound + 4);
  const char kMagic[8] = {'C', 'Z', 'i', 'p', '1', '.', '0', '0'};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(kMagic[i]);
  PutU32(out.data() + 8, static_cast<uint32_t>(size));

  static const uint8_t kEmpty = 0;
  stream.next_in = const_cast<Bytef*>(size != 0 ? data : &kEmpty);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = out.data() + kCZipHeaderSize;
  stream.avail_out = static_cast<uInt>(bound);
  // With Z_FINISH, deflate ends on the final block padded to a whole byte, so
  // the check value lands right after the stream's last byte.
  int rc = deflate(&stream, Z_FINISH);
  size_t streamBytes = stream.total_out;
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return {};

  out.resize(kCZipHeaderSize + streamBytes);
  AppendU32(&out, Crc32Update(data != nullptr ? data : &kEmpty, size, 0xFFFFFFFFu));
  return out;
}

std::vector<uint8_t> BuildPackage(const std::vector<PackageEntryInput>& entries,
                                  std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return std::vector<uint8_t>();
  };
  if (entries.empty()) return fail("a package needs at least one entry");

  // Layout: header, entry table, the names (each ended by a zero byte), then
  // the data, each in the order given. With one entry the file is at least
  // 316 + 32 + 1 bytes, above the 317-byte minimum, so no padding is needed.
  uint64_t total = kPackageHeaderSize + uint64_t{kPackageEntrySize} * entries.size();
  for (const PackageEntryInput& entry : entries) {
    if (entry.name.find('\0') != std::string::npos) {
      return fail("entry name contains a zero byte");
    }
    total += entry.name.size() + 1 + entry.data.size();
    if (total > kPackageMaxSize) break;
  }
  if (total > kPackageMaxSize) {
    return fail("the package would be larger than " + std::to_string(kPackageMaxSize) + " bytes");
  }

  std::vector<uint8_t> out(static_cast<size_t>(total), 0);
  PutU32(&out[0], kPackageMagic);
  PutU32(&out[4], kPackageHeaderSize);
  PutU32(&out[8], static_cast<uint32_t>(total));
  PutU32(&out[28], static_cast<uint32_t>(entries.size()));

  size_t cursor = kPackageHeaderSize + kPackageEntrySize * entries.size();
  std::vector<uint32_t> nameOffsets;
  for (const PackageEntryInput& entry : entries) {
    nameOffsets.push_back(static_cast<uint32_t>(cursor));
    std::copy(entry.name.begin(), entry.name.end(), out.begin() + cursor);
    cursor += entry.name.size() + 1;  // the zero byte is already there
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* record = &out[kPackageHeaderSize + kPackageEntrySize * i];
    PutU32(record + 20, nameOffsets[i]);
    PutU32(record + 24, static_cast<uint32_t>(cursor));
    PutU32(record + 28, static_cast<uint32_t>(entries[i].data.size()));
    std::copy(entries[i].data.begin(), entries[i].data.end(), out.begin() + cursor);
    cursor += entries[i].data.size();
  }

  // The check value covers the whole file with its own field still zero.
  PutU32(&out[12], Crc32Update(out.data(), out.size(), 0xFFFFFFFFu));
  if (error) error->clear();
  return out;
}

}  // namespace talvox
