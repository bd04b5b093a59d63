// The "CZip" "1.00" container: a 12-byte header (magic, version, unpacked size
// little-endian), a raw DEFLATE stream and the CRC-32/JAMCRC of the decoded
// bytes right behind the last byte of the final block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvox {

// Results of UnpackCZip (0 or more is the unpacked size).
enum CZipResult : int32_t {
  kCZipBadHeader = -1,       // first eight bytes are not "CZip" "1.00"
  kCZipTableMemory = -3,     // memory ran out while building Huffman tables
  kCZipBadStream = -4,       // not valid DEFLATE
  kCZipBadCheck = -5,        // check value differs from the decoded data's
  kCZipBadLength = -6,       // decoded length differs from unpackedSize, or
                             // unpackedSize exceeds the caller's room
  kCZipNoMemory = -10,       // no memory for the state or the output buffer
};

constexpr size_t kCZipHeaderSize = 12;

// Decodes the container at `container` (`length` bytes; missing bytes read as
// 0xFF) into a buffer.
//  - *destination != nullptr: the caller's buffer, with room for `capacity`
//    bytes. An unpackedSize above `capacity` fails with -6 before a byte is
//    written; no byte is ever written past `capacity`.
//    An unpackedSize above INT32_MAX (which the result could not report) is
//    refused the same way.
//  - *destination == nullptr: the decoder allocates exactly unpackedSize bytes
//    with new[]; on success it stores the buffer there (caller delete[]s it),
//    on failure it frees it and leaves *destination null. `capacity` is unused.
//    A declared size that the input cannot produce (DEFLATE expands at most
//    1032:1, so above length * 1032 plus 66,817 bytes for what the 0xFF
//    padding may add) or above INT32_MAX is refused with -10 before anything
//    is allocated, exactly where a failed allocation would be reported.
//  - destination == nullptr (no place for the result at all): -10.
// Returns unpackedSize or one of the negative CZipResult codes; the first
// failure in this order decides: state memory (-10), header (-1), output
// room or memory (-6 / -10), decoding (-3, -4, or -6 at once when the output
// would pass unpackedSize), check value (-5), length (-6).
int32_t UnpackCZip(const uint8_t* container, int32_t length, uint8_t** destination,
                   uint32_t capacity);

// Reads the declared unpacked size from a container header without decoding.
// Returns false when `length` < 12 or the magic/version do not match.
bool ReadCZipUnpackedSize(const uint8_t* container, size_t length, uint32_t* unpackedSize);

// A short text for a CZip result, for logs and the command line (in Chinese,
// as the user reads it).
const char* CZipResultName(int32_t result);

}  // namespace talvox
