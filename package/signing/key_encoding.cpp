#include "package/signing/key_encoding.h"

#include <cstring>

namespace talvox::signing {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// DER tags of the structures read here.
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kContext0 = 0xA0;
constexpr uint8_t kContext1 = 0xA1;

// 1.2.840.10045.2.1 id-ecPublicKey and 1.2.840.10045.3.1.7 prime256v1.
const std::vector<uint8_t> kEcPublicKeyOid = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const std::vector<uint8_t> kPrime256v1Oid = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// A cursor over DER bytes. Every read checks that the element lies inside
// what is left; lengths must be in their shortest form, as DER demands.
class DerReader {
 public:
  DerReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return size_ == 0; }
  bool NextTagIs(uint8_t tag) const { return size_ > 0 && data_[0] == tag; }

  bool Read(uint8_t tag, DerReader* content) {
    if (size_ < 2 || data_[0] != tag) return false;
    size_t length = data_[1];
    size_t header = 2;
    if (length & 0x80) {
      const size_t bytes = length & 0x7F;
      if (bytes == 0 || bytes > 2 || size_ < 2 + bytes) return false;
      length = 0;
      for (size_t i = 0; i < bytes; ++i) length = length << 8 | data_[2 + i];
      if (length < 0x80 || (bytes == 2 && length < 0x100)) return false;  // not minimal
      header += bytes;
    }
    if (length > size_ - header) return false;
    *content = DerReader(data_ + header, length);
    data_ += header + length;
    size_ -= header + length;
    return true;
  }

  bool ReadEqual(uint8_t tag, const std::vector<uint8_t>& expected) {
    DerReader content(nullptr, 0);
    return Read(tag, &content) && content.Equals(expected);
  }

  bool Equals(const std::vector<uint8_t>& bytes) const {
    return size_ == bytes.size() && (size_ == 0 || std::memcmp(data_, bytes.data(), size_) == 0);
  }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

void PutLength(std::vector<uint8_t>* out, size_t length) {
  if (length < 0x80) {
    out->push_back(static_cast<uint8_t>(length));
  } else if (length < 0x100) {
    out->push_back(0x81);
    out->push_back(static_cast<uint8_t>(length));
  } else {
    out->push_back(0x82);
    out->push_back(static_cast<uint8_t>(length >> 8));
    out->push_back(static_cast<uint8_t>(length));
  }
}

std::vector<uint8_t> Tlv(uint8_t tag, const std::vector<uint8_t>& content) {
  std::vector<uint8_t> out{tag};
  PutLength(&out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<uint8_t> AlgorithmIdentifier() {
  return Tlv(kSequence, Concat({Tlv(kOid, kEcPublicKeyOid), Tlv(kOid, kPrime256v1Oid)}));
}

bool ReadAlgorithmIdentifier(DerReader* reader) {
  DerReader algorithm(nullptr, 0);
  return reader->Read(kSequence, &algorithm) && algorithm.ReadEqual(kOid, kEcPublicKeyOid) &&
         algorithm.ReadEqual(kOid, kPrime256v1Oid) && algorithm.empty();
}

// The BIT STRING of an uncompressed point: no unused bits, 04 || X || Y.
bool ReadPoint(DerReader* reader, P256PublicKey* key) {
  DerReader bits(nullptr, 0);
  if (!reader->Read(kBitString, &bits) || bits.size() != 66) return false;
  const uint8_t* p = bits.data();
  if (p[0] != 0 || p[1] != 0x04) return false;
  std::memcpy(key->x.data(), p + 2, 32);
  std::memcpy(key->y.data(), p + 34, 32);
  return true;
}

std::vector<uint8_t> PointBits(const P256PublicKey& key) {
  std::vector<uint8_t> bits{0x00, 0x04};
  bits.insert(bits.end(), key.x.begin(), key.x.end());
  bits.insert(bits.end(), key.y.begin(), key.y.end());
  return Tlv(kBitString, bits);
}

// A DER INTEGER that must be positive and fit 32 bytes, right-aligned.
bool ReadUnsigned32(DerReader* reader, Coordinate* value) {
  DerReader integer(nullptr, 0);
  if (!reader->Read(kInteger, &integer) || integer.empty()) return false;
  const uint8_t* p = integer.data();
  size_t n = integer.size();
  if (p[0] & 0x80) return false;                             // negative
  if (n > 1 && p[0] == 0 && !(p[1] & 0x80)) return false;    // not minimal
  if (p[0] == 0 && n > 1) {
    ++p;
    --n;
  }
  if (n > 32) return false;
  value->fill(0);
  std::memcpy(value->data() + 32 - n, p, n);
  return true;
}

std::vector<uint8_t> EncodeUnsigned(const uint8_t* value, size_t size) {
  size_t skip = 0;
  while (skip + 1 < size && value[skip] == 0) ++skip;
  std::vector<uint8_t> content;
  if (value[skip] & 0x80) content.push_back(0);
  content.insert(content.end(), value + skip, value + size);
  return Tlv(kInteger, content);
}

}  // namespace

bool Base64Decode(const std::string& text, std::vector<uint8_t>* bytes) {
  bytes->clear();
  if (text.size() % 4 != 0) return false;
  bytes->reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return false;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return false;
    }
    const uint32_t group = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | v[3];
    bytes->push_back(static_cast<uint8_t>(group >> 16));
    if (padding < 2) bytes->push_back(static_cast<uint8_t>(group >> 8));
    if (padding < 1) bytes->push_back(static_cast<uint8_t>(group));
    // Bits under the padding must be zero: one text for one byte string.
    if ((padding == 1 && (v[2] & 0x03)) || (padding == 2 && (v[1] & 0x0F))) return false;
  }
  return true;
}

std::string Base64Encode(const uint8_t* bytes, size_t size) {
  std::string text;
  text.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    const size_t n = size - i < 3 ? size - i : 3;
    uint32_t group = uint32_t(bytes[i]) << 16;
    if (n > 1) group |= uint32_t(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    text += kAlphabet[group >> 18 & 63];
    text += kAlphabet[group >> 12 & 63];
    text += n > 1 ? kAlphabet[group >> 6 & 63] : '=';
    text += n > 2 ? kAlphabet[group & 63] : '=';
  }
  return text;
}

namespace {

// The lines of `text` without their line ends (LF or CR LF).
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

constexpr const char* kBegin = "-----BEGIN ";
constexpr const char* kDashes = "-----";

}  // namespace

std::string PemLabel(const std::string& text) {
  for (const std::string& line : Lines(text)) {
    if (line.rfind(kBegin, 0) == 0 && line.size() > 16 &&
        line.compare(line.size() - 5, 5, kDashes) == 0) {
      return line.substr(11, line.size() - 16);
    }
  }
  return "";
}

bool PemDecode(const std::string& text, const std::string& label, std::vector<uint8_t>* der) {
  der->clear();
  const std::string begin = kBegin + label + kDashes;
  const std::string end = "-----END " + label + kDashes;
  const std::vector<std::string> lines = Lines(text);
  size_t i = 0;
  while (i < lines.size() && lines[i].rfind(kBegin, 0) != 0) ++i;
  if (i == lines.size() || lines[i] != begin) return false;
  std::string body;
  for (++i; i < lines.size(); ++i) {
    if (lines[i] == end) return !body.empty() && Base64Decode(body, der);
    body += lines[i];
  }
  return false;
}

std::string PemEncode(const std::string& label, const std::vector<uint8_t>& der) {
  const std::string body = Base64Encode(der.data(), der.size());
  std::string text = kBegin + label + kDashes + "\n";
  for (size_t i = 0; i < body.size(); i += 64) text += body.substr(i, 64) + "\n";
  text += "-----END " + label + kDashes + "\n";
  return text;
}

bool ParseP256PublicKey(const std::vector<uint8_t>& der, P256PublicKey* key) {
  DerReader outer(der.data(), der.size());
  DerReader info(nullptr, 0);
  if (!outer.Read(kSequence, &info) || !outer.empty()) return false;
  return ReadAlgorithmIdentifier(&info) && ReadPoint(&info, key) && info.empty();
}

std::vector<uint8_t> EncodeP256PublicKey(const P256PublicKey& key) {
  return Tlv(kSequence, Concat({AlgorithmIdentifier(), PointBits(key)}));
}

bool ParseP256PrivateKey(const std::vector<uint8_t>& der, Coordinate* secret,
                         P256PublicKey* publicKey, bool* hasPublic) {
  *hasPublic = false;
  *publicKey = P256PublicKey();
  DerReader outer(der.data(), der.size());
  DerReader info(nullptr, 0);
  if (!outer.Read(kSequence, &info) || !outer.empty()) return false;
  if (!info.ReadEqual(kInteger, {0x00}) || !ReadAlgorithmIdentifier(&info)) return false;
  DerReader octets(nullptr, 0);
  if (!info.Read(kOctetString, &octets)) return false;
  // PKCS#8 may carry attributes [0] and a public key [1] after the key; an
  // EC key does not need them, and they do not change what is signed.
  DerReader ecKey(nullptr, 0);
  if (!octets.Read(kSequence, &ecKey) || !octets.empty()) return false;
  DerReader scalar(nullptr, 0);
  if (!ecKey.ReadEqual(kInteger, {0x01}) || !ecKey.Read(kOctetString, &scalar)) return false;
  if (scalar.size() == 0 || scalar.size() > 32) return false;
  secret->fill(0);
  std::memcpy(secret->data() + 32 - scalar.size(), scalar.data(), scalar.size());
  if (ecKey.NextTagIs(kContext0)) {
    DerReader parameters(nullptr, 0);
    if (!ecKey.Read(kContext0, &parameters) || !parameters.ReadEqual(kOid, kPrime256v1Oid) ||
        !parameters.empty()) {
      return false;
    }
  }
  if (ecKey.NextTagIs(kContext1)) {
    DerReader point(nullptr, 0);
    if (!ecKey.Read(kContext1, &point) || !ReadPoint(&point, publicKey) || !point.empty()) {
      return false;
    }
    *hasPublic = true;
  }
  return ecKey.empty();
}

std::vector<uint8_t> EncodeP256PrivateKey(const Coordinate& secret, const P256PublicKey& publicKey) {
  const std::vector<uint8_t> ecKey =
      Tlv(kSequence, Concat({Tlv(kInteger, {0x01}),
                             Tlv(kOctetString, std::vector<uint8_t>(secret.begin(), secret.end())),
                             Tlv(kContext1, PointBits(publicKey))}));
  return Tlv(kSequence,
             Concat({Tlv(kInteger, {0x00}), AlgorithmIdentifier(), Tlv(kOctetString, ecKey)}));
}

bool EcdsaSignatureToRaw(const std::vector<uint8_t>& der, std::array<uint8_t, 64>* raw) {
  DerReader outer(der.data(), der.size());
  DerReader pair(nullptr, 0);
  if (!outer.Read(kSequence, &pair) || !outer.empty()) return false;
  Coordinate r, s;
  if (!ReadUnsigned32(&pair, &r) || !ReadUnsigned32(&pair, &s) || !pair.empty()) return false;
  std::memcpy(raw->data(), r.data(), 32);
  std::memcpy(raw->data() + 32, s.data(), 32);
  return true;
}

std::vector<uint8_t> EcdsaSignatureFromRaw(const std::array<uint8_t, 64>& raw) {
  return Tlv(kSequence, Concat({EncodeUnsigned(raw.data(), 32), EncodeUnsigned(raw.data() + 32, 32)}));
}

void Wipe(void* data, size_t size) {
  // Through a volatile pointer, so the stores are not dropped as dead.
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  while (size-- > 0) *p++ = 0;
}

}  // namespace talvox::signing
