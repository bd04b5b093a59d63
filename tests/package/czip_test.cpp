// The CZip container and its DEFLATE decoder, on hand-made streams: each case
// is written bit by bit here and expects one result. Inputs are copied into
// heap blocks of exactly their length so that AddressSanitizer reports any
// read past the container.
#include "package/czip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "package/crc32.h"
#include "tools/firmware_like.h"

namespace talvox {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- Writing streams by hand -----------------------------------------------

// Bits go out least significant first; Huffman codes most significant first.
class BitWriter {
 public:
  void Bits(uint32_t value, int count) {
    for (int i = 0; i < count; i++) PutBit((value >> i) & 1);
  }
  void Code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; i--) PutBit((code >> i) & 1);
  }
  void AlignToByte() {
    while (bitCount_ % 8 != 0) PutBit(0);
  }
  void Byte(uint8_t value) { Bits(value, 8); }
  const Bytes& bytes() const { return bytes_; }

 private:
  void PutBit(uint32_t bit) {
    if (bitCount_ % 8 == 0) bytes_.push_back(0);
    bytes_.back() |= uint8_t(bit << (bitCount_ % 8));
    bitCount_++;
  }
  Bytes bytes_;
  size_t bitCount_ = 0;
};

// A canonical Huffman code given by its lengths (RFC 1951, 3.2.2).
struct Code {
  std::vector<int> lengths;
  std::vector<uint32_t> codes;

  explicit Code(std::vector<int> l) : lengths(std::move(l)), codes(lengths.size()) {
    int count[16] = {};
    for (int length : lengths) count[length]++;
    count[0] = 0;
    uint32_t next[16] = {};
    uint32_t code = 0;
    for (int bits = 1; bits < 16; bits++) {
      code = (code + count[bits - 1]) << 1;
      next[bits] = code;
    }
    for (size_t symbol = 0; symbol < lengths.size(); symbol++) {
      if (lengths[symbol] != 0) codes[symbol] = next[lengths[symbol]]++;
    }
  }
  void Put(BitWriter& w, int symbol) const {
    ASSERT_LT(size_t(symbol), lengths.size());
    ASSERT_NE(lengths[symbol], 0) << "symbol " << symbol << " has no code";
    w.Code(codes[symbol], lengths[symbol]);
  }
};

const int kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const int kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const int kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                           33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                           1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const int kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Writes the symbols of one Huffman-coded block with the given codes.
struct BlockWriter {
  BitWriter& w;
  Code litLen;
  Code dist;

  void Literal(int byte) { litLen.Put(w, byte); }
  void Literals(const std::string& text) {
    for (char c : text) Literal(uint8_t(c));
  }
  void Match(int length, int distance) {
    int ls = 28;
    while (kLengthBase[ls] > length) ls--;
    if (length == 258) ls = 28;
    litLen.Put(w, 257 + ls);
    w.Bits(length - kLengthBase[ls], kLengthExtra[ls]);
    int ds = 29;
    while (kDistBase[ds] > distance) ds--;
    dist.Put(w, ds);
    w.Bits(distance - kDistBase[ds], kDistExtra[ds]);
  }
  void End() { litLen.Put(w, 256); }
};

std::vector<int> FixedLitLenLengths() {
  std::vector<int> lengths(288);
  for (int s = 0; s < 288; s++) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  return lengths;
}

// A fixed block; its distance code is written with all 32 five-bit codes so
// that tests can send the invalid codes 30 and 31.
BlockWriter FixedBlock(BitWriter& w, bool final) {
  w.Bits(final ? 1 : 0, 1);
  w.Bits(1, 2);
  return BlockWriter{w, Code(FixedLitLenLengths()), Code(std::vector<int>(32, 5))};
}

void StoredBlock(BitWriter& w, bool final, const Bytes& data) {
  w.Bits(final ? 1 : 0, 1);
  w.Bits(0, 2);
  w.AlignToByte();
  w.Bits(uint32_t(data.size()), 16);
  w.Bits(~uint32_t(data.size()) & 0xFFFF, 16);
  for (uint8_t b : data) w.Byte(b);
}

// A code-length symbol with its extra bits.
struct LengthSymbol {
  int symbol;
  int extra;
};

// A code-length code that can send every symbol 0..18 (complete: thirteen
// 4-bit and six 5-bit codes).
std::vector<int> FullCodeLengthCode() {
  std::vector<int> lengths(19, 4);
  for (int s = 13; s < 19; s++) lengths[s] = 5;
  return lengths;
}

std::vector<LengthSymbol> PlainLengths(const std::vector<int>& litLen, const std::vector<int>& dist) {
  std::vector<LengthSymbol> sequence;
  for (int l : litLen) sequence.push_back({l, 0});
  for (int l : dist) sequence.push_back({l, 0});
  return sequence;
}

// A dynamic block header. HLIT and HDIST come from the sizes of the two
// length lists unless overridden; the lengths are sent with `codeLengths`
// (lengths of code-length symbols 0..18) as the given sequence.
struct DynamicHeader {
  std::vector<int> litLen;
  std::vector<int> dist;
  std::vector<int> codeLengths = FullCodeLengthCode();
  std::vector<LengthSymbol> sequence;  // empty: the plain lengths
  int hlit = -1;                       // raw field values when >= 0
  int hdist = -1;
  int hclen = -1;
};

BlockWriter DynamicBlock(BitWriter& w, bool final, const DynamicHeader& h) {
  static const int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  w.Bits(final ? 1 : 0, 1);
  w.Bits(2, 2);
  w.Bits(h.hlit >= 0 ? h.hlit : int(h.litLen.size()) - 257, 5);
  w.Bits(h.hdist >= 0 ? h.hdist : int(h.dist.size()) - 1, 5);
  int sent = 19;
  while (sent > 4 && h.codeLengths[kOrder[sent - 1]] == 0) sent--;
  if (h.hclen >= 0) sent = h.hclen + 4;
  w.Bits(sent - 4, 4);
  for (int i = 0; i < sent; i++) w.Bits(h.codeLengths[kOrder[i]], 3);
  Code codeLengthCode(h.codeLengths);
  auto sequence = h.sequence.empty() ? PlainLengths(h.litLen, h.dist) : h.sequence;
  for (const auto& s : sequence) {
    codeLengthCode.Put(w, s.symbol);
    if (s.symbol == 16) w.Bits(s.extra, 2);
    if (s.symbol == 17) w.Bits(s.extra, 3);
    if (s.symbol == 18) w.Bits(s.extra, 7);
  }
  std::vector<int> litLen = h.litLen;
  std::vector<int> dist = h.dist;
  if (litLen.empty()) litLen.assign(257, 0);
  if (dist.empty()) dist.assign(1, 0);
  return BlockWriter{w, Code(litLen), Code(dist)};
}

// A complete literal/length code over all 286 symbols: 226 codes of 8 bits
// and 60 of 9 bits (226 * 2 + 60 = 512 nine-bit patterns).
std::vector<int> CompleteLitLen() {
  std::vector<int> lengths(286, 8);
  for (int s = 0; s < 60; s++) lengths[140 + s] = 9;
  return lengths;
}

// Thirty 5-bit codes: what the fixed block uses, incomplete (30 of 32).
std::vector<int> IncompleteDist() { return std::vector<int>(30, 5); }
std::vector<int> CompleteDist32() {
  // 30 symbols, complete: 28 codes of 5 bits and 2 of 4 bits (28 + 4 = 32).
  std::vector<int> lengths(30, 5);
  lengths[0] = lengths[1] = 4;
  return lengths;
}

// ---- Containers ------------------------------------------------------------

Bytes Container(const Bytes& stream, uint32_t unpackedSize, uint32_t check, bool withCheck = true) {
  Bytes c = {'C', 'Z', 'i', 'p', '1', '.', '0', '0'};
  for (int i = 0; i < 4; i++) c.push_back(uint8_t(unpackedSize >> (8 * i)));
  c.insert(c.end(), stream.begin(), stream.end());
  if (withCheck) {
    for (int i = 0; i < 4; i++) c.push_back(uint8_t(check >> (8 * i)));
  }
  return c;
}

uint32_t Check(const Bytes& data) { return Crc32Update(data.data(), data.size(), 0xFFFFFFFF); }

Bytes ContainerFor(const Bytes& stream, const Bytes& data) {
  return Container(stream, uint32_t(data.size()), Check(data));
}

// What a match appends to `out`; before the first byte the window holds zeros.
void AppendMatch(Bytes* out, int length, int distance) {
  for (int i = 0; i < length; i++) {
    long from = long(out->size()) - distance;
    out->push_back(from < 0 ? 0 : uint8_t((*out)[from]));
  }
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// ---- Running the decoder ---------------------------------------------------

struct Outcome {
  int32_t result;
  Bytes output;
};

// With a buffer the decoder allocates. The buffer must be handed over exactly
// on success.
Outcome UnpackAllocating(const Bytes& container) {
  std::unique_ptr<uint8_t[]> input(new uint8_t[container.size()]);
  if (!container.empty()) std::memcpy(input.get(), container.data(), container.size());
  uint8_t* out = nullptr;
  Outcome o;
  o.result = UnpackCZip(input.get(), int32_t(container.size()), &out, 0);
  if (o.result >= 0) {
    EXPECT_NE(out, nullptr);
    if (out != nullptr) o.output.assign(out, out + o.result);
  } else {
    EXPECT_EQ(out, nullptr) << "a buffer handed over on failure";
  }
  delete[] out;
  return o;
}

constexpr size_t kGuardSize = 64;
constexpr uint8_t kGuardByte = 0xA5;

// Into a caller's buffer of `capacity` bytes followed by a guard region that
// must stay untouched.
Outcome UnpackIntoBuffer(const Bytes& container, uint32_t capacity) {
  std::unique_ptr<uint8_t[]> input(new uint8_t[container.size()]);
  if (!container.empty()) std::memcpy(input.get(), container.data(), container.size());
  Bytes buffer(capacity + kGuardSize, kGuardByte);
  uint8_t* out = buffer.data();
  Outcome o;
  o.result = UnpackCZip(input.get(), int32_t(container.size()), &out, capacity);
  EXPECT_EQ(out, buffer.data()) << "the caller's buffer pointer was replaced";
  for (size_t i = capacity; i < buffer.size(); i++) {
    EXPECT_EQ(buffer[i], kGuardByte) << "byte written past the room given, at " << i;
  }
  if (o.result >= 0) o.output.assign(buffer.begin(), buffer.begin() + o.result);
  return o;
}

// Both ways of passing the output must agree.
void ExpectResult(const Bytes& container, int32_t expected, const Bytes* output = nullptr) {
  Outcome a = UnpackAllocating(container);
  EXPECT_EQ(a.result, expected) << CZipResultName(a.result);
  uint32_t size = 0;
  ASSERT_TRUE(ReadCZipUnpackedSize(container.data(), container.size(), &size) || expected == -1);
  if (expected != -1) {
    Outcome b = UnpackIntoBuffer(container, size);
    EXPECT_EQ(b.result, expected) << "caller's buffer: " << CZipResultName(b.result);
    if (output != nullptr && expected >= 0) {
      EXPECT_EQ(b.output, *output);
    }
  }
  if (output != nullptr && expected >= 0) {
    EXPECT_EQ(a.output, *output);
  }
}

// ---- Streams that decode ---------------------------------------------------

struct GoodCase {
  const char* name;
  std::function<Bytes(Bytes* expected)> make;  // returns the stream, fills the output
};

const GoodCase kGoodCases[] = {
    {"stored block",
     [](Bytes* out) {
       BitWriter w;
       *out = Text("hello, stored");
       StoredBlock(w, true, *out);
       return w.bytes();
     }},
    {"empty stored block",
     [](Bytes* out) {
       BitWriter w;
       out->clear();
       StoredBlock(w, true, {});
       return w.bytes();
     }},
    {"fixed block from zlib",
     [](Bytes* out) {
       *out = Text("hello");
       return Bytes{0xCB, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00};
     }},
    {"fixed block with overlapping match",
     [](Bytes* out) {
       BitWriter w;
       auto b = FixedBlock(w, true);
       b.Literals("abc");
       b.Match(9, 3);
       b.Literal(255);  // a 9-bit literal code
       b.End();
       *out = Text("abcabcabcabc");
       out->push_back(255);
       return w.bytes();
     }},
    {"stored, fixed and dynamic blocks in a row",
     [](Bytes* out) {
       BitWriter w;
       StoredBlock(w, false, Text("one "));
       auto f = FixedBlock(w, false);
       f.Literals("two ");
       f.End();
       DynamicHeader h;
       h.litLen = CompleteLitLen();
       h.dist = CompleteDist32();
       auto d = DynamicBlock(w, true, h);
       d.Literals("three");
       d.Match(258, 13);  // longest match, reaching back into the stored block
       d.End();
       *out = Text("one two three");
       AppendMatch(out, 258, 13);
       return w.bytes();
     }},
    {"code-length repeat first in the block repeats zero",
     [](Bytes* out) {
       // Symbols 0-2 get no code through a leading 16; 'a' and the rest follow.
       BitWriter w;
       DynamicHeader h;
       h.litLen = CompleteLitLen();
       h.litLen[0] = h.litLen[1] = h.litLen[2] = 0;  // three 8-bit codes fewer,
       for (int s = 140; s < 146; s++) h.litLen[s] = 8;  // six 9-bit codes shorter
       h.dist = CompleteDist32();
       h.sequence = {{16, 0}};  // 3 x previous length, which is 0 at the start
       for (size_t i = 3; i < h.litLen.size(); i++) h.sequence.push_back({h.litLen[i], 0});
       for (int l : h.dist) h.sequence.push_back({l, 0});
       auto d = DynamicBlock(w, true, h);
       d.Literals("abc");
       d.End();
       *out = Text("abc");
       return w.bytes();
     }},
    {"single one-bit distance code and zero runs",
     [](Bytes* out) {
       BitWriter w;
       DynamicHeader h;
       h.litLen.assign(258, 0);
       h.litLen['x'] = 1;  // 'x', end and length 3: 1 + 2 + 2 bits
       h.litLen[256] = 2;
       h.litLen[257] = 2;
       h.dist = {1};  // one distance code of one bit: incomplete but accepted
       h.sequence = {
           {18, 120 - 11},  // symbols 0..119: no code
           {1, 0},          // 120 'x'
           {18, 135 - 11},  // 121..255: no code
           {2, 0},          // 256
           {2, 0},          // 257
           {1, 0},          // distance code 0
       };
       auto d = DynamicBlock(w, true, h);
       d.Literal('x');
       d.Match(3, 1);
       d.End();
       *out = Text("xxxx");
       return w.bytes();
     }},
    {"single one-bit literal/length code (end only)",
     [](Bytes* out) {
       BitWriter w;
       StoredBlock(w, false, Text("hi"));
       DynamicHeader h;
       h.litLen.assign(257, 0);
       h.litLen[256] = 1;
       h.dist = {0};  // no distance codes, never used
       auto d = DynamicBlock(w, true, h);
       d.End();
       *out = Text("hi");
       return w.bytes();
     }},
    {"distance 1 at the start copies the window's zeros",
     [](Bytes* out) {
       BitWriter w;
       auto b = FixedBlock(w, true);
       b.Match(5, 1);
       b.Literal('z');
       b.End();
       *out = Bytes(5, 0);
       out->push_back('z');
       return w.bytes();
     }},
    {"distance before the first byte copies zeros",
     [](Bytes* out) {
       BitWriter w;
       auto b = FixedBlock(w, true);
       b.Literal('x');
       b.Match(4, 30000);  // distance code 29 with extra bits
       b.Match(3, 5);
       b.End();
       *out = Bytes{'x', 0, 0, 0, 0, 'x', 0, 0};
       return w.bytes();
     }},
    {"distance 32768 after exactly 32768 bytes",
     [](Bytes* out) {
       BitWriter w;
       Bytes data = RandomBytes(32768, 1);
       StoredBlock(w, false, data);
       auto b = FixedBlock(w, true);
       b.Match(258, 32768);
       b.End();
       *out = data;
       out->insert(out->end(), data.begin(), data.begin() + 258);
       return w.bytes();
     }},
    {"distance 32768 with a match across the window's delivery",
     [](Bytes* out) {
       BitWriter w;
       Bytes data = RandomBytes(32700, 2);
       StoredBlock(w, false, data);
       auto b = FixedBlock(w, true);
       b.Literals("window");
       b.Match(258, 32706);  // from the first byte, across the 32768th
       b.Match(100, 32768);
       b.End();
       *out = data;
       for (char c : std::string("window")) out->push_back(uint8_t(c));
       AppendMatch(out, 258, 32706);
       AppendMatch(out, 100, 32768);
       return w.bytes();
     }},
    {"distance 32768 after more than a window",
     [](Bytes* out) {
       BitWriter w;
       Bytes data = RandomBytes(40000, 3);
       StoredBlock(w, false, data);
       auto b = FixedBlock(w, true);
       b.Match(258, 32768);
       b.Match(7, 9);
       b.End();
       *out = data;
       AppendMatch(out, 258, 32768);
       AppendMatch(out, 7, 9);
       return w.bytes();
     }},
    {"distance code never used may be empty",
     [](Bytes* out) {
       BitWriter w;
       DynamicHeader h;
       h.litLen = CompleteLitLen();
       h.dist = {0, 0};
       auto d = DynamicBlock(w, true, h);
       d.Literals("no matches");
       d.End();
       *out = Text("no matches");
       return w.bytes();
     }},
};

TEST(CZipDecode, HandMadeStreams) {
  for (const auto& c : kGoodCases) {
    SCOPED_TRACE(c.name);
    Bytes expected;
    Bytes stream = c.make(&expected);
    Bytes container = ContainerFor(stream, expected);
    ExpectResult(container, int32_t(expected.size()), &expected);
    // Whatever follows the check value is ignored.
    Bytes withTrailer = container;
    withTrailer.insert(withTrailer.end(), {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE});
    ExpectResult(withTrailer, int32_t(expected.size()), &expected);
  }
}

// The check value starts at the byte after the last one holding a bit of the
// final block, even when the decoder has read well ahead.
TEST(CZipDecode, CheckValueFollowsTheLastBitOfTheFinalBlock) {
  BitWriter w;
  auto b = FixedBlock(w, true);
  b.Literals("abcd");
  b.End();  // 4 x 8 + 7 + 3 header bits = 42 bits: 6 bytes, the last partly used
  Bytes expected = Text("abcd");
  ASSERT_EQ(w.bytes().size(), 6u);
  ExpectResult(ContainerFor(w.bytes(), expected), 4, &expected);
  // One more byte in between moves the check value: now it is read wrongly.
  Bytes stream = w.bytes();
  stream.push_back(0);
  ExpectResult(ContainerFor(stream, expected), kCZipBadCheck);
}

// ---- Streams that fail -----------------------------------------------------

struct BadCase {
  const char* name;
  std::function<Bytes()> make;  // the stream; the container declares 16 bytes
};

const BadCase kInvalidStreams[] = {
    {"block type 3",
     [] {
       BitWriter w;
       w.Bits(1, 1);
       w.Bits(3, 2);
       return w.bytes();
     }},
    {"stored LEN and NLEN disagree",
     [] {
       BitWriter w;
       w.Bits(1, 1);
       w.Bits(0, 2);
       w.AlignToByte();
       w.Bits(5, 16);
       w.Bits(0xFFFB, 16);  // ~5 is 0xFFFA
       for (int i = 0; i < 5; i++) w.Byte('a');
       return w.bytes();
     }},
    {"more than 286 literal/length codes",
     [] {
       BitWriter w;
       DynamicHeader h;
       h.litLen = CompleteLitLen();
       h.litLen.push_back(0);  // 287
       h.dist = CompleteDist32();
       DynamicBlock(w, true, h);
       return w.bytes();
     }},
    {"more than 30 distance codes",
     [] {
       BitWriter w;
       DynamicHeader h;
       h.litLen = CompleteLitLen();
       h.dist = CompleteDist32();
       h.dist.push_back(0);  // 31
       DynamicBlock(w, true, h);
       return w.bytes();
     }},
    {"zero run past the last length",
     [] {
       BitWriter w;
       DynamicHeader h;
       h.litLen = CompleteLitLen();
       h.dist = {1, 1, 0};
       h.sequence = PlainLengths(h.litLen, {1, 1});
       h.sequence.push_back({17, 0});  // 3 zeros where 1 length remains
       auto d = DynamicBlock(w, true, h);
       d.Literal('a');  // cut short, the run would leave a usable code
       d.End();
       return w.bytes();
     }},
    {"repeat of the previous length past the last length",
     [] {
       BitWriter w;
       DynamicHeader h;
       h.litLen = CompleteLitLen();
       h.dist = {1, 1};
       h.sequence = PlainLengths(h.litLen, {1});
       h.sequence.push_back({16, 0});  // 3 repeats where 1 length remains
       auto d = DynamicBlock(w, true, h);
       d.Literal('a');
       d.End();
       return w.bytes();
     }},
    {"over-subscribed code-length code",
     [] {
       BitWriter w;
       w.Bits(1, 1);
       w.Bits(2, 2);
       w.Bits(29, 5);
       w.Bits(29, 5);
       w.Bits(15, 4);
       for (int i = 0; i < 19; i++) w.Bits(4, 3);  // 19 four-bit codes, 16 fit
       return w.bytes();
     }},
    {"incomplete code-length code",
     [] {
       BitWriter w;
       w.Bits(1, 1);
       w.Bits(2, 2);
       w.Bits(29, 5);
       w.Bits(29, 5);
       w.Bits(0, 4);                             // four lengths: 16, 17, 18, 0
       for (int l : {2, 2, 0, 2}) w.Bits(l, 3);  // three 2-bit codes of four
       return w.bytes();
     }},
    {"code-length code with no codes",
     [] {
       BitWriter w;
       w.Bits(1, 1);
       w.Bits(2, 2);
       w.Bits(29, 5);
       w.Bits(29, 5);
       w.Bits(0, 4);
       w.Bits(0, 12);
       return w.bytes();
     }},
    {"over-subscribed literal/length code",
     [] {
       BitWriter w;
       DynamicHeader h;
       h.litLen = CompleteLitLen();
       h.litLen[0] = 7;
       h.dist = CompleteDist32();
       auto d = DynamicBlock(w, true, h);
       d.Literal('a');  // a body that would decode if the code were taken
       d.End();
       return w.bytes();
     }},
    {"incomplete literal/length code",
     [] {
       BitWriter w;
       DynamicHeader h;
       h.litLen = CompleteLitLen();
       h.litLen[0] = 9;
       h.dist = CompleteDist32();
       auto d = DynamicBlock(w, true, h);
       d.Literal('a');
       d.End();
       return w.bytes();
     }},
    {"incomplete distance code",
     [] {
       BitWriter w;
       DynamicHeader h;
       h.litLen = CompleteLitLen();
       h.dist = IncompleteDist();  // 30 of 32: only the fixed block may do this
       auto d = DynamicBlock(w, true, h);
       d.Literal('a');
       d.Match(3, 1);
       d.End();
       return w.bytes();
     }},
    {"literal/length code with no codes",
     [] {
       BitWriter w;
       DynamicHeader h;
       h.litLen.assign(257, 0);
       h.dist = {1, 1};
       h.sequence = {{18, 127}, {18, 108}, {1, 0}, {1, 0}};  // 138 + 119 zeros
       DynamicBlock(w, true, h);
       w.Bits(0, 8);
       return w.bytes();
     }},
    {"distance code with no codes, used",
     [] {
       BitWriter w;
       DynamicHeader h;
       h.litLen = CompleteLitLen();
       h.dist = {0};
       auto d = DynamicBlock(w, true, h);
       d.Literal('a');
       d.litLen.Put(w, 257);  // a length, but there is no distance code
       w.Bits(0, 8);
       return w.bytes();
     }},
    {"fixed literal/length symbol 286",
     [] {
       BitWriter w;
       auto b = FixedBlock(w, true);
       b.Literal('a');
       b.litLen.Put(w, 286);
       return w.bytes();
     }},
    {"fixed literal/length symbol 287",
     [] {
       BitWriter w;
       auto b = FixedBlock(w, true);
       b.litLen.Put(w, 287);
       return w.bytes();
     }},
    {"fixed distance code 30",
     [] {
       BitWriter w;
       auto b = FixedBlock(w, true);
       b.Literal('a');
       b.litLen.Put(w, 257);
       b.dist.Put(w, 30);
       return w.bytes();
     }},
    {"fixed distance code 31",
     [] {
       BitWriter w;
       auto b = FixedBlock(w, true);
       b.Literal('a');
       b.litLen.Put(w, 257);
       b.dist.Put(w, 31);
       return w.bytes();
     }},
    {"unused pattern of a single one-bit literal/length code",
     [] {
       BitWriter w;
       DynamicHeader h;
       h.litLen.assign(257, 0);
       h.litLen[256] = 1;  // code "0"
       h.dist = {0};
       DynamicBlock(w, true, h);
       w.Bits(1, 1);  // "1": no symbol
       return w.bytes();
     }},
    {"unused pattern of a single one-bit distance code",
     [] {
       BitWriter w;
       DynamicHeader h;
       h.litLen = CompleteLitLen();
       h.dist = {1};  // code "0"
       auto d = DynamicBlock(w, true, h);
       d.Literal('a');
       d.litLen.Put(w, 257);
       w.Bits(1, 1);  // "1": no symbol
       return w.bytes();
     }},
};

TEST(CZipDecode, InvalidStreamsFailWithMinus4) {
  for (const auto& c : kInvalidStreams) {
    SCOPED_TRACE(c.name);
    Bytes stream = c.make();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    // The check and size are wrong as well: the stream's fault comes first.
    // Streams with a body after a faulty code would otherwise end in -5.
    ExpectResult(Container(stream, 16, 0), kCZipBadStream);
  }
}

TEST(CZipHeader, ShortOrMisspelledHeadersFailWithMinus1) {
  Bytes good = ContainerFor(Bytes{0x03, 0x00}, {});  // an empty fixed block
  ExpectResult(good, 0);
  const std::vector<std::pair<size_t, uint8_t>> changes = {
      {0, 'c'}, {1, 'z'}, {2, 'I'}, {3, 'P'}, {4, '2'}, {5, ','}, {6, '1'}, {7, 'O'}, {7, ' '}};
  for (const auto& change : changes) {
    Bytes bad = good;
    bad[change.first] = change.second;
    SCOPED_TRACE(std::string(bad.begin(), bad.begin() + 8));
    ExpectResult(bad, kCZipBadHeader);
  }
  // Too short: the missing bytes read as 0xFF, which no header holds.
  for (size_t length = 0; length < 8; length++) {
    ExpectResult(Bytes(good.begin(), good.begin() + length), kCZipBadHeader);
  }
  uint8_t* out = nullptr;
  EXPECT_EQ(UnpackCZip(nullptr, 0, &out, 0), kCZipBadHeader);
  EXPECT_EQ(UnpackCZip(good.data(), -5, &out, 0), kCZipBadHeader);
  EXPECT_EQ(out, nullptr);
}

TEST(CZipCheck, WrongOrMissingCheckValue) {
  BitWriter w;
  StoredBlock(w, true, Text("payload"));
  Bytes data = Text("payload");
  uint32_t check = Check(data);
  ExpectResult(Container(w.bytes(), 7, check ^ 1), kCZipBadCheck);
  ExpectResult(Container(w.bytes(), 7, check ^ 0x80000000u), kCZipBadCheck);
  // No check bytes at all: 0xFF 0xFF 0xFF 0xFF is read instead.
  ExpectResult(Container(w.bytes(), 7, 0, false), kCZipBadCheck);
  // Only part of the check bytes: the rest reads as 0xFF.
  Bytes partial = Container(w.bytes(), 7, check);
  partial.pop_back();
  if ((check >> 24) != 0xFF) ExpectResult(partial, kCZipBadCheck);

  // Empty data's check value is 0xFFFFFFFF, exactly what the padding gives.
  BitWriter empty;
  StoredBlock(empty, true, {});
  ASSERT_EQ(Check({}), 0xFFFFFFFFu);
  ExpectResult(Container(empty.bytes(), 0, 0, false), 0);
}

TEST(CZipLength, SizeMismatchFailsWithMinus6) {
  Bytes data = Text("exactly twenty bytes");
  BitWriter w;
  auto b = FixedBlock(w, true);
  b.Literals("exactly twenty bytes");
  b.End();
  // One byte short of the declared size, check value right: -6.
  ExpectResult(Container(w.bytes(), 21, Check(data)), kCZipBadLength);
  // One byte more than declared: decoding stops at the declared size and
  // nothing lands past it (the guard region after the buffer is checked).
  ExpectResult(Container(w.bytes(), 19, Check(data)), kCZipBadLength);
  ExpectResult(Container(w.bytes(), 0, Check(data)), kCZipBadLength);
  // The same with a stored block and with a match crossing the limit.
  BitWriter s;
  StoredBlock(s, true, data);
  ExpectResult(Container(s.bytes(), 10, Check(data)), kCZipBadLength);
  BitWriter m;
  auto mb = FixedBlock(m, true);
  mb.Literal('q');
  mb.Match(258, 1);
  mb.End();
  ExpectResult(Container(m.bytes(), 100, 0), kCZipBadLength);
  // Output that passes the size fails at once, before a later invalid code.
  BitWriter x;
  auto xb = FixedBlock(x, true);
  xb.Literals("abc");
  xb.litLen.Put(x, 286);
  ExpectResult(Container(x.bytes(), 2, 0), kCZipBadLength);
  // A wrong check value is reported before a wrong length.
  ExpectResult(Container(w.bytes(), 21, Check(data) ^ 1), kCZipBadCheck);
}

// Many windows of output with the declared size a few bytes short: the
// overrun is found in the middle of a window delivery.
TEST(CZipLength, OverrunAcrossWindowsWritesNothingPastTheRoom) {
  Bytes data = FirmwareLikeBytes(100000, 5);
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes stream(deflateBound(&z, uLong(data.size())));
  z.next_in = data.data();
  z.avail_in = uInt(data.size());
  z.next_out = stream.data();
  z.avail_out = uInt(stream.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  stream.resize(z.total_out);
  deflateEnd(&z);
  for (uint32_t size : {65535u, 65536u, 65537u, 99999u}) {
    SCOPED_TRACE(size);
    ExpectResult(Container(stream, size, Check(data)), kCZipBadLength);
  }
  ExpectResult(ContainerFor(stream, data), int32_t(data.size()), &data);
}

TEST(CZipBuffers, CallerBufferSmallerThanDeclaredSizeIsUntouched) {
  BitWriter w;
  StoredBlock(w, true, Text("0123456789"));
  Bytes container = ContainerFor(w.bytes(), Text("0123456789"));
  for (uint32_t capacity : {0u, 1u, 9u}) {
    SCOPED_TRACE(capacity);
    Outcome o = UnpackIntoBuffer(container, capacity);
    EXPECT_EQ(o.result, kCZipBadLength);
  }
  // Nothing at all is written, not even inside the room given.
  Bytes buffer(9, 0x5A);
  uint8_t* out = buffer.data();
  EXPECT_EQ(UnpackCZip(container.data(), int32_t(container.size()), &out, 9), kCZipBadLength);
  EXPECT_EQ(buffer, Bytes(9, 0x5A));
  // A larger room is fine; only the declared size is written.
  Outcome o = UnpackIntoBuffer(container, 10);
  EXPECT_EQ(o.result, 10);
  EXPECT_EQ(o.output, Text("0123456789"));
}

TEST(CZipBuffers, AllocatedBufferIsHandedOverOnSuccessOnly) {
  BitWriter w;
  StoredBlock(w, true, Text("abc"));
  Bytes good = ContainerFor(w.bytes(), Text("abc"));
  uint8_t* out = nullptr;
  ASSERT_EQ(UnpackCZip(good.data(), int32_t(good.size()), &out, 0), 3);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Bytes(out, out + 3), Text("abc"));
  delete[] out;

  Bytes badCheck = good;
  badCheck.back() ^= 1;
  out = nullptr;
  EXPECT_EQ(UnpackCZip(badCheck.data(), int32_t(badCheck.size()), &out, 0), kCZipBadCheck);
  EXPECT_EQ(out, nullptr);

  // Empty output: a zero-byte buffer is still handed over, the result is 0.
  BitWriter e;
  StoredBlock(e, true, {});
  Bytes empty = ContainerFor(e.bytes(), {});
  out = nullptr;
  EXPECT_EQ(UnpackCZip(empty.data(), int32_t(empty.size()), &out, 0), 0);
  EXPECT_NE(out, nullptr);
  delete[] out;

  EXPECT_EQ(UnpackCZip(good.data(), int32_t(good.size()), nullptr, 0), kCZipNoMemory);
}

// A header may claim any size. The decoder must not allocate what the input
// could never fill, and a size the int32 result cannot report is refused.
TEST(CZipBuffers, HostileDeclaredSizes) {
  BitWriter w;
  StoredBlock(w, true, Text("abc"));
  for (uint32_t size : {0xFFFFFFFFu, 0x80000000u, 0x10000000u, 10000000u}) {
    SCOPED_TRACE(size);
    Bytes container = Container(w.bytes(), size, Check(Text("abc")));
    Outcome a = UnpackAllocating(container);
    EXPECT_EQ(a.result, kCZipNoMemory);
  }
  // With a caller's buffer the room decides; above INT32_MAX the result could
  // not carry the size, so it is refused before anything is written.
  Bytes container = Container(w.bytes(), 0x80000000u, Check(Text("abc")));
  uint8_t small[4] = {};
  uint8_t* out = small;
  EXPECT_EQ(UnpackCZip(container.data(), int32_t(container.size()), &out, 0xFFFFFFFFu),
            kCZipBadLength);
  EXPECT_EQ(small[0], 0);

  // The bound still lets through real data at DEFLATE's best ratio.
  Bytes zeros(4u << 20, 0);
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes stream(deflateBound(&z, uLong(zeros.size())));
  z.next_in = zeros.data();
  z.avail_in = uInt(zeros.size());
  z.next_out = stream.data();
  z.avail_out = uInt(stream.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  stream.resize(z.total_out);
  deflateEnd(&z);
  EXPECT_GT(zeros.size() / stream.size(), 500u);
  Outcome o = UnpackAllocating(ContainerFor(stream, zeros));
  EXPECT_EQ(o.result, int32_t(zeros.size()));
}

// ---- Damaged containers ----------------------------------------------------

Bytes ZlibContainer(const Bytes& data, int level, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  Bytes stream(deflateBound(&z, uLong(data.size())));
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = stream.data();
  z.avail_out = uInt(stream.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  stream.resize(z.total_out);
  deflateEnd(&z);
  return ContainerFor(stream, data);
}

// Every truncation reads 0xFF past the end and fails; ASan reports any read
// outside the exactly sized input block.
TEST(CZipDamage, TruncatedContainersFailWithoutReadingOutside) {
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY}) {
    Bytes data = FirmwareLikeBytes(1500, 9);
    Bytes container = ZlibContainer(data, 6, strategy);
    ASSERT_NE(container.back(), 0xFF) << "a 0xFF check byte would read back right";
    for (size_t length = 0; length < container.size(); length++) {
      Bytes cut(container.begin(), container.begin() + length);
      Outcome a = UnpackAllocating(cut);
      ASSERT_LT(a.result, 0) << "length " << length;
      Outcome b = UnpackIntoBuffer(cut, uint32_t(data.size()));
      ASSERT_LT(b.result, 0) << "length " << length;
    }
  }
}

// Any changed byte either fails, or decodes to the same bytes (a bit the
// decoder never looks at, such as the padding of the stream's last byte).
TEST(CZipDamage, ChangedBytesNeverGiveWrongOutput) {
  Bytes data = FirmwareLikeBytes(3000, 4);
  Bytes container = ZlibContainer(data, 9, Z_DEFAULT_STRATEGY);
  std::mt19937 rng(99);
  for (size_t i = 0; i < container.size(); i++) {
    Bytes bad = container;
    bad[i] ^= uint8_t(1u << (rng() % 8));
    Outcome o = UnpackAllocating(bad);
    if (o.result >= 0) {
      ASSERT_GE(i, kCZipHeaderSize + 0u);
      EXPECT_EQ(o.output, data) << "byte " << i;
    } else if (i >= container.size() - 4) {
      EXPECT_EQ(o.result, kCZipBadCheck) << "byte " << i;
    } else if (i < 8) {
      EXPECT_EQ(o.result, kCZipBadHeader);
    }
  }
}

TEST(CZipApi, ReadUnpackedSizeAndResultNames) {
  Bytes c = Container({}, 0x12345678, 0);
  uint32_t size = 0;
  EXPECT_TRUE(ReadCZipUnpackedSize(c.data(), c.size(), &size));
  EXPECT_EQ(size, 0x12345678u);
  EXPECT_FALSE(ReadCZipUnpackedSize(c.data(), 11, &size));
  c[1] = 'z';
  EXPECT_FALSE(ReadCZipUnpackedSize(c.data(), c.size(), &size));

  for (int32_t r : {-1, -3, -4, -5, -6, -10}) {
    EXPECT_STRNE(CZipResultName(r), CZipResultName(0)) << r;
    EXPECT_STRNE(CZipResultName(r), CZipResultName(-2)) << r;
  }
}

}  // namespace
}  // namespace talvox
