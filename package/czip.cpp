// The "CZip" "1.00" container and its DEFLATE (RFC 1951) decoder.
//
// Container layout, offsets from its first byte:
//     0   "CZip"            magic
//     4   "1.00"            version
//     8   u32 little-endian unpackedSize
//     12  raw DEFLATE stream, starting at bit 0 of byte 12
//     ..  u32 little-endian CRC-32/JAMCRC of the decoded bytes, starting at the
//         first byte after the last byte that holds a bit of the final block
// Anything after the check value is ignored.
//
// The decoder is written to be read next to RFC 1951: one state record, one
// function per block type, and the format's rules stated where they are
// applied. It is also written to be fast: a 64-bit bit buffer refilled eight
// bytes at a time, Huffman codes decoded by table lookup (a first-level table
// indexed by the next few bits, with sub-tables for longer codes), and match
// copies done in word-sized steps where the distance allows.
//
// Behaviours that are deliberate, and that the tests hold on to:
//  - Input past the end of the container reads as 0xFF bytes. Running out of
//    input is never an error by itself; the padding shows up as an invalid
//    code, a wrong check value or a wrong length. Nothing outside the
//    caller's input is ever read.
//  - After the final block, whole bytes that were read ahead into the bit
//    buffer are given back, so the check value is read at the first byte
//    after the last one holding a bit of the final block.
//  - The 32 KiB window starts out zero, and distances are not checked against
//    the output so far: reaching before the first byte copies those zeros.
//  - A code-length repeat (16) before any length repeats 0.
//  - A code with a single one-bit code (an incomplete code) is accepted; its
//    unused bit pattern decodes as an invalid symbol. The fixed distance code
//    (30 of 32 codes) is accepted; codes 30 and 31 are invalid.
//  - Decoded bytes collect in the window, and are delivered (check value
//    updated, copied to the output) when the window is full and once at the
//    end. No byte is ever written past unpackedSize: the first byte that
//    would pass it ends decoding with -6.
#include "package/czip.h"

#include <cstring>
#include <memory>
#include <new>

#include "package/crc32.h"

namespace talvox {
namespace {

// ---- Limits of the format and of this decoder -----------------------------

constexpr uint32_t kWindowSize = 32768;  // DEFLATE's longest distance
constexpr int kMaxCodeBits = 15;         // longest Huffman code in DEFLATE
constexpr int kMaxLitLenCodes = 286;     // 257 + HLIT; 286 and 287 never occur
constexpr int kMaxDistCodes = 30;        // 1 + HDIST; 30 and 31 never occur
constexpr int kCodeLengthCodes = 19;     // 4 + HCLEN at most
constexpr int kFixedLitLenCodes = 288;   // the fixed code defines all 288
constexpr int kFixedDistCodes = 30;      // the fixed code's 30 five-bit codes
constexpr uint32_t kMaxMatch = 258;      // longest match (symbol 285)
// Bits that a length's extra bits, a distance code and its extra bits take
// at most: 5 + 15 + 13.
constexpr uint32_t kMaxPairBits = 33;

// Width of the first-level lookup tables. Wider tables decode more codes in
// one lookup but cost more to build per block; these are the sizes that
// balance the two for the short blocks of small firmware files. A table is
// never wider than the longest code of its block (nothing would need the
// extra bits) nor narrower than the shortest (every entry must then hold a
// whole code or a link).
constexpr int kDynamicLitLenRoot = 9;
constexpr int kDynamicDistRoot = 6;
constexpr int kFixedLitLenRoot = 7;
constexpr int kFixedDistRoot = 5;
constexpr int kCodeLengthRoot = 7;

// Refusing hostile sizes. A null destination makes the decoder allocate
// unpackedSize bytes before it has decoded anything, so a header claiming
// 4 GiB must not be taken at its word. DEFLATE expands at most 1032:1: every
// match needs at least a one-bit length code and a one-bit distance code and
// yields at most 258 bytes, so two bits of input give at most 258 bytes, 1032
// per input byte. The 0xFF padding past the end can add one more stored block
// (up to 65,535 bytes) or one match that runs into the padding, which the
// allowance covers. A size above that bound can never decode successfully;
// it is refused like a failed allocation (-10), in the same place of the
// order of checks.
constexpr uint64_t kMaxExpansion = 1032;
constexpr uint64_t kPaddingAllowance = 65535 + kMaxMatch + 1024;

// The result is an int32: a size above INT32_MAX could not be reported.
constexpr uint32_t kMaxUnpackedSize = 0x7FFFFFFF;

// Bytes of spare room after the window, so that a match copy may store a few
// bytes beyond its end in whole words.
constexpr uint32_t kCopySlack = 16;

// ---- Huffman lookup tables -------------------------------------------------
//
// An entry is a 32-bit word: bits 0-7 hold how many bits of input the entry
// consumes, bits 8-15 an operation, bits 16-31 a value.
//   kOpSymbol      a literal byte, or a code-length symbol 0..18 (value)
//   kOpBase | n    a length or distance with base `value` and n extra bits
//   kOpEnd         end of block (symbol 256)
//   kOpLink | n    the code continues in the sub-table at `value` (index from
//                  the table's start), which is indexed by the next n bits
//   kOpInvalid     no symbol: literal/length 286-287, distance 30-31, or a
//                  bit pattern that no code covers (incomplete or empty code)
constexpr uint32_t kOpSymbol = 0x00;
constexpr uint32_t kOpBase = 0x10;
constexpr uint32_t kOpEnd = 0x20;
constexpr uint32_t kOpLink = 0x40;
constexpr uint32_t kOpInvalid = 0x80;

constexpr uint32_t MakeEntry(uint32_t op, uint32_t value, uint32_t bits) {
  return value << 16 | op << 8 | bits;
}
constexpr uint32_t EntryBits(uint32_t e) { return e & 0xFF; }
constexpr uint32_t EntryOp(uint32_t e) { return (e >> 8) & 0xFF; }
constexpr uint32_t EntryValue(uint32_t e) { return e >> 16; }

// RFC 1951, 3.2.5: base values and extra bits of length symbols 257..285
// and distance codes 0..29.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                    33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Which alphabet a table decodes; decides what a symbol's entry says.
enum class Alphabet { kCodeLengths, kLiteralLength, kDistance };

// A decoding table built for one block and freed with it.
struct HuffmanTable {
  std::unique_ptr<uint32_t[]> entries;
  uint32_t rootBits = 0;
  uint32_t rootMask = 0;
};

uint32_t SymbolEntry(Alphabet alphabet, uint32_t symbol, uint32_t bits) {
  switch (alphabet) {
    case Alphabet::kCodeLengths:
      return MakeEntry(kOpSymbol, symbol, bits);
    case Alphabet::kLiteralLength:
      if (symbol < 256) return MakeEntry(kOpSymbol, symbol, bits);
      if (symbol == 256) return MakeEntry(kOpEnd, 0, bits);
      if (symbol < 257 + 29) {
        return MakeEntry(kOpBase | kLengthExtra[symbol - 257], kLengthBase[symbol - 257], bits);
      }
      return MakeEntry(kOpInvalid, 0, bits);
    case Alphabet::kDistance:
      if (symbol < 30) return MakeEntry(kOpBase | kDistExtra[symbol], kDistBase[symbol], bits);
      return MakeEntry(kOpInvalid, 0, bits);
  }
  return MakeEntry(kOpInvalid, 0, bits);
}

uint32_t ReverseBits(uint32_t code, int length) {
  uint32_t reversed = 0;
  for (int i = 0; i < length; i++) {
    reversed = (reversed << 1) | (code & 1);
    code >>= 1;
  }
  return reversed;
}

// Builds the decoding table for `count` code lengths (0 = symbol unused).
//
// DEFLATE sends only the length of each symbol's code; the codes themselves
// are canonical (RFC 1951, 3.2.2): shorter codes come first, and codes of one
// length are consecutive in symbol order. Codes are sent most significant bit
// first while everything else is read from the low end of the bit buffer, so
// the tables are indexed by the bit-reversed code.
//
// Returns 0, -4 for an over-subscribed code or an incomplete one (other than
// a single one-bit code, or when `allowIncomplete` is set for the fixed
// distance code), or -3 when the table's memory cannot be had. A code with no
// lengths at all gives a table whose every entry is invalid, so that it fails
// only when a symbol is actually decoded with it.
int BuildTable(const uint8_t* lengths, int count, Alphabet alphabet, int wantedRoot,
               bool allowIncomplete, HuffmanTable* table) {
  int codesOfLength[kMaxCodeBits + 1] = {};
  for (int symbol = 0; symbol < count; symbol++) {
    codesOfLength[lengths[symbol]]++;
  }
  codesOfLength[0] = 0;
  int shortest = 0;
  int longest = 0;
  for (int length = 1; length <= kMaxCodeBits; length++) {
    if (codesOfLength[length] != 0) {
      if (shortest == 0) shortest = length;
      longest = length;
    }
  }

  if (longest == 0) {
    table->entries.reset(new (std::nothrow) uint32_t[2]);
    if (!table->entries) return kCZipTableMemory;
    table->rootBits = 1;
    table->rootMask = 1;
    table->entries[0] = table->entries[1] = MakeEntry(kOpInvalid, 0, 1);
    return 0;
  }

  // Count the code space left after each length: below zero means more codes
  // than patterns (over-subscribed); above zero at the end, incomplete.
  int left = 1;
  for (int length = 1; length <= kMaxCodeBits; length++) {
    left = (left << 1) - codesOfLength[length];
    if (left < 0) return kCZipBadStream;
  }
  if (left > 0 && longest != 1 && !allowIncomplete) return kCZipBadStream;

  int root = wantedRoot;
  if (root > longest) root = longest;
  if (root < shortest) root = shortest;
  // Only an over-subscribed or incomplete code (refused above) could need a
  // first level wider than the largest table width in use.
  if (root > kDynamicLitLenRoot) return kCZipBadStream;
  const uint32_t rootSize = 1u << root;
  const uint32_t rootMask = rootSize - 1;

  // First canonical code of each length.
  uint32_t firstCode[kMaxCodeBits + 2] = {};
  uint32_t code = 0;
  for (int length = 1; length <= kMaxCodeBits; length++) {
    code = (code + codesOfLength[length - 1]) << 1;
    firstCode[length] = code;
  }

  // Pass one: codes longer than the root share a sub-table per root prefix,
  // as wide as the longest code behind that prefix needs.
  uint8_t subBits[1u << kDynamicLitLenRoot] = {};
  uint32_t nextCode[kMaxCodeBits + 1];
  std::memcpy(nextCode, firstCode, sizeof(nextCode));
  for (int symbol = 0; symbol < count; symbol++) {
    int length = lengths[symbol];
    if (length <= root) continue;
    uint32_t reversed = ReverseBits(nextCode[length]++, length);
    uint32_t prefix = reversed & rootMask;
    if (subBits[prefix] < length - root) subBits[prefix] = uint8_t(length - root);
  }
  uint32_t size = rootSize;
  uint32_t subStart[1u << kDynamicLitLenRoot] = {};
  for (uint32_t prefix = 0; prefix < rootSize; prefix++) {
    if (subBits[prefix] != 0) {
      subStart[prefix] = size;
      size += 1u << subBits[prefix];
    }
  }

  std::unique_ptr<uint32_t[]> entries(new (std::nothrow) uint32_t[size]);
  if (!entries) return kCZipTableMemory;
  for (uint32_t i = 0; i < size; i++) {
    entries[i] = MakeEntry(kOpInvalid, 0, 0);
  }
  for (uint32_t prefix = 0; prefix < rootSize; prefix++) {
    if (subBits[prefix] != 0) {
      entries[prefix] = MakeEntry(kOpLink | subBits[prefix], subStart[prefix], root);
    }
  }

  // Pass two: a code of `length` bits fills every entry whose low `length`
  // bits are its reversed code (the higher index bits belong to what follows).
  std::memcpy(nextCode, firstCode, sizeof(nextCode));
  for (int symbol = 0; symbol < count; symbol++) {
    int length = lengths[symbol];
    if (length == 0) continue;
    uint32_t reversed = ReverseBits(nextCode[length]++, length);
    if (length <= root) {
      uint32_t entry = SymbolEntry(alphabet, symbol, length);
      for (uint32_t i = reversed; i < rootSize; i += 1u << length) {
        entries[i] = entry;
      }
    } else {
      uint32_t prefix = reversed & rootMask;
      uint32_t subLength = length - root;
      uint32_t entry = SymbolEntry(alphabet, symbol, subLength);
      uint32_t subSize = 1u << subBits[prefix];
      for (uint32_t i = reversed >> root; i < subSize; i += 1u << subLength) {
        entries[subStart[prefix] + i] = entry;
      }
    }
  }

  table->entries = std::move(entries);
  table->rootBits = root;
  table->rootMask = rootMask;
  return 0;
}

// ---- Input -----------------------------------------------------------------
//
// The container is read in place. `position` counts the bytes taken into the
// bit buffer; it may run past `length`, and every byte there reads as 0xFF.
// Bits are taken from the low end of `bits`; new bytes go above the `count`
// valid bits. A refill leaves at least 56 valid bits, enough for the longest
// literal/length code with its extra bits and the longest distance code with
// its extra bits (15 + 5 + 15 + 13 = 48), so one refill per symbol suffices.
struct BitReader {
  const uint8_t* input;  // the container
  uint64_t length;       // its length in bytes
  uint64_t position;     // next byte to take; may pass `length` (0xFF there)
  uint64_t bits;         // bit buffer, next bit lowest
  uint32_t count;        // valid bits in `bits`
};

inline uint64_t Load64LittleEndian(const uint8_t* p) {
  return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24 |
         uint64_t(p[4]) << 32 | uint64_t(p[5]) << 40 | uint64_t(p[6]) << 48 |
         uint64_t(p[7]) << 56;
}

inline uint8_t InputByte(const BitReader& in, uint64_t position) {
  return position < in.length ? in.input[position] : 0xFF;
}

inline void Refill(BitReader& in) {
  if (in.position + 8 <= in.length) {
    // Eight bytes at once; only as many whole bytes as fit are counted. The
    // bits above `count` are the following input bits, which later refills
    // OR in again unchanged.
    in.bits |= Load64LittleEndian(in.input + in.position) << in.count;
    in.position += (63 - in.count) >> 3;
    in.count |= 56;
  } else {
    while (in.count <= 56) {
      in.bits |= uint64_t(InputByte(in, in.position)) << in.count;
      in.position++;
      in.count += 8;
    }
  }
}

inline uint32_t PeekBits(const BitReader& in, uint32_t n) {
  return uint32_t(in.bits & ((uint64_t(1) << n) - 1));
}

inline void DropBits(BitReader& in, uint32_t n) {
  in.bits >>= n;
  in.count -= n;
}

inline uint32_t TakeBits(BitReader& in, uint32_t n) {
  uint32_t value = PeekBits(in, n);
  DropBits(in, n);
  return value;
}

// Gives back whole bytes that are in the bit buffer but not yet used, so that
// `position` is the first byte not (even partly) consumed.
void GiveBackWholeBytes(BitReader& in) {
  while (in.count >= 8) {
    in.count -= 8;
    in.position--;
  }
  in.bits &= (uint64_t(1) << in.count) - 1;
}

// ---- Decoder state ---------------------------------------------------------

struct InflateState {
  uint32_t check;         // running CRC register over the delivered bytes
  uint32_t delivered;     // bytes handed to the output buffer so far
  uint32_t fill;          // decoded bytes in the window not yet delivered
  BitReader in;           // the container and the read position in it
  uint8_t* output;        // where delivered bytes go
  uint32_t unpackedSize;  // declared size; no byte is written beyond it
  // The window: the last 32 KiB already delivered (`history`, zero at the
  // start) directly followed by the bytes decoded since (`current`, `fill`
  // of them). Keeping both in one line lets every match copy read from
  // `current + fill - distance` without wrapping around; when `current` is
  // full it is delivered and becomes the new history.
  uint8_t window[2 * kWindowSize + kCopySlack];

  uint8_t* history() { return window; }
  uint8_t* current() { return window + kWindowSize; }
};

// How far `fill` may grow before the window must be delivered: a full window,
// or less when the declared size ends sooner.
inline uint32_t FillLimit(const InflateState& s) {
  uint32_t remaining = s.unpackedSize - s.delivered;
  return remaining < kWindowSize ? remaining : kWindowSize;
}

// Hands the window's pending bytes to the output: check value first, then the
// copy. A full window also becomes the history for later matches.
void Deliver(InflateState& s) {
  s.check = Crc32Update(s.current(), s.fill, s.check);
  std::memcpy(s.output + s.delivered, s.current(), s.fill);
  s.delivered += s.fill;
  if (s.fill == kWindowSize) {
    std::memcpy(s.history(), s.current(), kWindowSize);
    s.fill = 0;
  }
}

// Called when `fill` has reached FillLimit and another byte is to be decoded:
// delivers a full window, or fails with -6 when the byte would pass
// unpackedSize.
inline int MakeRoom(InflateState& s) {
  if (s.fill < kWindowSize) return kCZipBadLength;  // the declared size ends here
  if (s.unpackedSize - s.delivered == kWindowSize) return kCZipBadLength;
  Deliver(s);
  return 0;
}

// Appends `n` bytes from `data` to the window (stored blocks), delivering as
// the window fills.
int PutBytes(InflateState& s, const uint8_t* data, uint32_t n) {
  while (n > 0) {
    uint32_t limit = FillLimit(s);
    if (s.fill == limit) {
      int result = MakeRoom(s);
      if (result != 0) return result;
      continue;
    }
    uint32_t chunk = limit - s.fill < n ? limit - s.fill : n;
    std::memcpy(s.current() + s.fill, data, chunk);
    s.fill += chunk;
    data += chunk;
    n -= chunk;
  }
  return 0;
}

// Appends `n` copies of `value` (stored data read from the 0xFF padding).
int PutRepeated(InflateState& s, uint8_t value, uint32_t n) {
  while (n > 0) {
    uint32_t limit = FillLimit(s);
    if (s.fill == limit) {
      int result = MakeRoom(s);
      if (result != 0) return result;
      continue;
    }
    uint32_t chunk = limit - s.fill < n ? limit - s.fill : n;
    std::memset(s.current() + s.fill, value, chunk);
    s.fill += chunk;
    n -= chunk;
  }
  return 0;
}

// ---- Blocks ------------------------------------------------------------------

// Stored block (RFC 1951, 3.2.4): skip to the next byte boundary, LEN and
// NLEN (16 bits each, NLEN the ones' complement of LEN), then LEN bytes
// copied as they are. LEN may be 0.
int DecodeStored(InflateState& s) {
  BitReader& in = s.in;
  DropBits(in, in.count & 7);
  Refill(in);
  uint32_t len = TakeBits(in, 16);
  uint32_t nlen = TakeBits(in, 16);
  if (len != (~nlen & 0xFFFF)) return kCZipBadStream;

  // Hand the bytes still in the bit buffer back to the input and copy the
  // block straight from the container; what lies past its end is padding.
  GiveBackWholeBytes(in);
  in.bits = 0;
  uint64_t available = in.position < in.length ? in.length - in.position : 0;
  uint32_t fromInput = available < len ? uint32_t(available) : len;
  int result = PutBytes(s, in.input + in.position, fromInput);
  if (result != 0) return result;
  result = PutRepeated(s, 0xFF, len - fromInput);
  if (result != 0) return result;
  in.position += len;
  return 0;
}

// Copies a match of `length` bytes from `distance` back, one byte at a time,
// delivering the window whenever it fills. Used where the fast copy cannot
// be: near the end of the window or of the declared size.
int CopyMatchSlowly(InflateState& s, uint32_t length, uint32_t distance) {
  while (length > 0) {
    if (s.fill == FillLimit(s)) {
      int result = MakeRoom(s);
      if (result != 0) return result;
    }
    // current - distance may reach into history (it is right before current).
    uint8_t* at = s.current() + s.fill;
    *at = *(at - distance);
    s.fill++;
    length--;
  }
  return 0;
}

// Decodes one symbol's table entry: the first-level lookup and, for a long
// code, the sub-table lookup. Consumes the code's bits.
inline uint32_t DecodeEntry(BitReader& in, const uint32_t* entries, uint32_t rootMask) {
  uint32_t e = entries[in.bits & rootMask];
  if (EntryOp(e) & kOpLink) {
    DropBits(in, EntryBits(e));
    e = entries[EntryValue(e) + PeekBits(in, EntryOp(e) & 0x0F)];
  }
  DropBits(in, EntryBits(e));
  return e;
}

// The data of a fixed or dynamic block (RFC 1951, 3.2.5): literals 0..255,
// end of block 256, and length symbols each followed by a distance code.
// The loop keeps the bit reader and the window fill in locals (the window's
// byte stores could otherwise alias them) and writes them back on every exit.
int DecodeCodes(InflateState& s, const HuffmanTable& litLen, const HuffmanTable& dist) {
  BitReader in = s.in;
  uint8_t* const current = s.current();
  const uint32_t* const litEntries = litLen.entries.get();
  const uint32_t litMask = litLen.rootMask;
  const uint32_t* const distEntries = dist.entries.get();
  const uint32_t distMask = dist.rootMask;
  uint32_t fill = s.fill;
  uint32_t limit = FillLimit(s);
  int result = 0;

  // Each pass starts with at least a literal/length code's worth of bits in
  // the buffer; a refill brings 56 or more, enough for three literals, or for
  // a whole length/distance pair.
  Refill(in);
  for (;;) {
    uint32_t e = DecodeEntry(in, litEntries, litMask);
    uint32_t op = EntryOp(e);

    if (op == kOpSymbol) {
      if (fill == limit) {
        s.fill = fill;
        result = MakeRoom(s);
        if (result != 0) break;
        fill = s.fill;
        limit = FillLimit(s);
      }
      current[fill++] = uint8_t(EntryValue(e));
      if (in.count < uint32_t(kMaxCodeBits)) Refill(in);
      continue;
    }
    if (op == kOpEnd) break;
    if ((op & kOpBase) == 0) {  // literal/length 286, 287 or an uncovered pattern
      result = kCZipBadStream;
      break;
    }
    if (in.count < kMaxPairBits) Refill(in);
    uint32_t length = EntryValue(e) + TakeBits(in, op & 0x0F);

    e = DecodeEntry(in, distEntries, distMask);
    op = EntryOp(e);
    if ((op & kOpBase) == 0) {  // distance 30, 31, uncovered, or no distance code
      result = kCZipBadStream;
      break;
    }
    uint32_t distance = EntryValue(e) + TakeBits(in, op & 0x0F);

    if (fill + length <= limit) {
      // The whole match fits before the window must be delivered. The source
      // `distance` back is at most 32 KiB before `current`, inside history.
      uint8_t* to = current + fill;
      const uint8_t* from = to - distance;
      fill += length;
      if (distance >= 8) {
        // Eight bytes per step; the last step may store up to seven bytes
        // past the match, into window space not yet decoded (or the slack).
        uint8_t* end = to + length;
        do {
          std::memcpy(to, from, 8);
          to += 8;
          from += 8;
        } while (to < end);
      } else if (distance == 1) {
        std::memset(to, *from, length);
      } else {
        // Short distances overlap the bytes being written: byte by byte.
        for (uint32_t i = 0; i < length; i++) {
          to[i] = from[i];
        }
      }
    } else {
      s.fill = fill;
      result = CopyMatchSlowly(s, length, distance);
      if (result != 0) break;
      fill = s.fill;
      limit = FillLimit(s);
    }
    if (in.count < uint32_t(kMaxCodeBits)) Refill(in);
  }

  s.in = in;
  s.fill = fill;
  return result;
}

// Fixed Huffman block (RFC 1951, 3.2.6): literal/length lengths 8 (0-143),
// 9 (144-255), 7 (256-279), 8 (280-287); thirty 5-bit distance codes.
int DecodeFixed(InflateState& s) {
  uint8_t lengths[kFixedLitLenCodes];
  for (int symbol = 0; symbol < kFixedLitLenCodes; symbol++) {
    lengths[symbol] = symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
  }
  HuffmanTable litLen;
  int result = BuildTable(lengths, kFixedLitLenCodes, Alphabet::kLiteralLength, kFixedLitLenRoot,
                          false, &litLen);
  if (result != 0) return result;

  uint8_t distLengths[kFixedDistCodes];
  std::memset(distLengths, 5, sizeof(distLengths));
  HuffmanTable dist;
  result = BuildTable(distLengths, kFixedDistCodes, Alphabet::kDistance, kFixedDistRoot, true,
                      &dist);
  if (result != 0) return result;
  return DecodeCodes(s, litLen, dist);
}

// Dynamic Huffman block (RFC 1951, 3.2.7): HLIT, HDIST and HCLEN, the
// code-length code's lengths (3 bits each, in a fixed order), then the
// literal/length and distance code lengths run-length coded with that code.
int DecodeDynamic(InflateState& s) {
  // The order in which the code-length code's lengths are sent.
  static constexpr uint8_t kOrder[kCodeLengthCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                       11, 4,  12, 3, 13, 2, 14, 1, 15};
  BitReader& in = s.in;
  Refill(in);
  int litLenCount = int(TakeBits(in, 5)) + 257;
  int distCount = int(TakeBits(in, 5)) + 1;
  int codeLengthCount = int(TakeBits(in, 4)) + 4;
  if (litLenCount > kMaxLitLenCodes || distCount > kMaxDistCodes) return kCZipBadStream;

  uint8_t lengths[kMaxLitLenCodes + kMaxDistCodes];
  uint8_t codeLengthLengths[kCodeLengthCodes] = {};
  for (int i = 0; i < codeLengthCount; i++) {
    Refill(in);
    codeLengthLengths[kOrder[i]] = uint8_t(TakeBits(in, 3));
  }
  HuffmanTable codeLengths;
  int result = BuildTable(codeLengthLengths, kCodeLengthCodes, Alphabet::kCodeLengths,
                          kCodeLengthRoot, false, &codeLengths);
  if (result != 0) return result;

  // 16 repeats the previous length 3-6 times; 17 and 18 write 3-10 and
  // 11-138 zeros. The previous length is 0 at the start and after 17 or 18.
  const int total = litLenCount + distCount;
  int previous = 0;
  for (int index = 0; index < total;) {
    Refill(in);
    uint32_t e = DecodeEntry(in, codeLengths.entries.get(), codeLengths.rootMask);
    if (EntryOp(e) != kOpSymbol) return kCZipBadStream;  // uncovered or empty code
    uint32_t symbol = EntryValue(e);
    if (symbol < 16) {
      lengths[index++] = uint8_t(symbol);
      previous = int(symbol);
      continue;
    }
    int repeat;
    int value;
    if (symbol == 16) {
      repeat = 3 + int(TakeBits(in, 2));
      value = previous;
    } else if (symbol == 17) {
      repeat = 3 + int(TakeBits(in, 3));
      value = 0;
    } else {
      repeat = 11 + int(TakeBits(in, 7));
      value = 0;
    }
    if (index + repeat > total) return kCZipBadStream;
    std::memset(lengths + index, value, repeat);
    index += repeat;
    previous = value;
  }

  HuffmanTable litLen;
  result = BuildTable(lengths, litLenCount, Alphabet::kLiteralLength, kDynamicLitLenRoot, false,
                      &litLen);
  if (result != 0) return result;
  HuffmanTable dist;
  result = BuildTable(lengths + litLenCount, distCount, Alphabet::kDistance, kDynamicDistRoot,
                      false, &dist);
  if (result != 0) return result;
  return DecodeCodes(s, litLen, dist);
}

// Decodes blocks until the one with the final-block bit has been decoded.
int DecodeBlocks(InflateState& s) {
  for (;;) {
    Refill(s.in);
    uint32_t final = TakeBits(s.in, 1);
    uint32_t type = TakeBits(s.in, 2);
    int result;
    switch (type) {
      case 0:
        result = DecodeStored(s);
        break;
      case 1:
        result = DecodeFixed(s);
        break;
      case 2:
        result = DecodeDynamic(s);
        break;
      default:
        result = kCZipBadStream;
        break;
    }
    if (result != 0) return result;
    if (final) return 0;
  }
}

uint32_t ReadLittleEndian32(BitReader& in) {
  uint32_t value = 0;
  for (int i = 0; i < 4; i++) {
    value |= uint32_t(InputByte(in, in.position)) << (8 * i);
    in.position++;
  }
  return value;
}

}  // namespace

int32_t UnpackCZip(const uint8_t* container, int32_t length, uint8_t** destination,
                   uint32_t capacity) {
  if (destination == nullptr) return kCZipNoMemory;  // nowhere to put the output

  // About 64 KiB, zero-filled: the window must start out zero.
  std::unique_ptr<InflateState> state(new (std::nothrow) InflateState());
  if (!state) return kCZipNoMemory;
  InflateState& s = *state;
  s.in.input = container;
  s.in.length = (container != nullptr && length > 0) ? uint64_t(length) : 0;

  // The header goes through the same reader: a short container reads 0xFF.
  uint8_t header[kCZipHeaderSize];
  for (size_t i = 0; i < kCZipHeaderSize; i++) {
    header[i] = InputByte(s.in, s.in.position++);
  }
  if (std::memcmp(header, "CZip", 4) != 0 || std::memcmp(header + 4, "1.00", 4) != 0) {
    return kCZipBadHeader;
  }
  s.unpackedSize = uint32_t(header[8]) | uint32_t(header[9]) << 8 | uint32_t(header[10]) << 16 |
                   uint32_t(header[11]) << 24;

  // The output buffer: the caller's, which must have room for every byte, or
  // one of exactly unpackedSize bytes, which the input must be able to fill.
  std::unique_ptr<uint8_t[]> allocated;
  if (*destination != nullptr) {
    if (s.unpackedSize > capacity || s.unpackedSize > kMaxUnpackedSize) return kCZipBadLength;
    s.output = *destination;
  } else {
    uint64_t justified = s.in.length * kMaxExpansion + kPaddingAllowance;
    if (s.unpackedSize > kMaxUnpackedSize || s.unpackedSize > justified) return kCZipNoMemory;
    allocated.reset(new (std::nothrow) uint8_t[s.unpackedSize]);
    if (!allocated) return kCZipNoMemory;
    s.output = allocated.get();
  }

  s.check = 0xFFFFFFFF;
  int result = DecodeBlocks(s);
  if (result != 0) return result;

  GiveBackWholeBytes(s.in);
  Deliver(s);

  if (ReadLittleEndian32(s.in) != s.check) return kCZipBadCheck;
  if (s.delivered != s.unpackedSize) return kCZipBadLength;

  if (allocated) *destination = allocated.release();
  return int32_t(s.unpackedSize);
}

bool ReadCZipUnpackedSize(const uint8_t* container, size_t length, uint32_t* unpackedSize) {
  if (container == nullptr || length < kCZipHeaderSize) return false;
  if (std::memcmp(container, "CZip", 4) != 0 || std::memcmp(container + 4, "1.00", 4) != 0) {
    return false;
  }
  if (unpackedSize != nullptr) {
    *unpackedSize = uint32_t(container[8]) | uint32_t(container[9]) << 8 |
                    uint32_t(container[10]) << 16 | uint32_t(container[11]) << 24;
  }
  return true;
}

const char* CZipResultName(int32_t result) {
  if (result >= 0) return "成功";
  switch (result) {
    case kCZipBadHeader:
      return "不是 CZip 1.00 容器";
    case kCZipTableMemory:
      return "建立哈夫曼表时内存不足";
    case kCZipBadStream:
      return "DEFLATE 数据无效";
    case kCZipBadCheck:
      return "校验值不符";
    case kCZipBadLength:
      return "解压后的长度不符";
    case kCZipNoMemory:
      return "内存不足";
    default:
      return "未知的结果";
  }
}

}  // namespace talvox
