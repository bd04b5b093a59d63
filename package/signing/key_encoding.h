// The encodings around the signing keys and signatures, so that keys are the
// ordinary PEM files `openssl` reads and writes and a signature is the DER
// form `openssl dgst -sign` makes: base64, PEM armour, and the few fixed DER
// structures of an ECDSA P-256 key (SubjectPublicKeyInfo, PKCS#8
// PrivateKeyInfo with an RFC 5915 ECPrivateKey inside) and signature
// (ECDSA-Sig-Value). Parsing and encoding only; no arithmetic on the values.
//
// The crypto backends take and give DER; the Windows one, whose API speaks
// raw coordinates and r||s, converts with these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talvox::signing {

using Coordinate = std::array<uint8_t, 32>;  // a P-256 field element or scalar, big-endian

struct P256PublicKey {
  Coordinate x{};
  Coordinate y{};
};

// Strict base64 (RFC 4648 alphabet, '=' padding, no whitespace). False on
// any other character, a bad length or bad padding.
bool Base64Decode(const std::string& text, std::vector<uint8_t>* bytes);
std::string Base64Encode(const uint8_t* bytes, size_t size);

// The DER inside "-----BEGIN <label>-----" ... "-----END <label>-----" (base64
// lines; CR LF or LF). Text before the first BEGIN line is ignored, as
// openssl does. False when the label differs or the armour or base64 is bad.
bool PemDecode(const std::string& text, const std::string& label, std::vector<uint8_t>* der);
// The label of the first PEM block of `text`, or "" when it has none.
std::string PemLabel(const std::string& text);
// 64-character lines, LF line ends.
std::string PemEncode(const std::string& label, const std::vector<uint8_t>& der);

// SubjectPublicKeyInfo of an id-ecPublicKey on the named curve prime256v1
// with an uncompressed point. Anything else (another curve or algorithm,
// compressed points, trailing bytes) is refused.
bool ParseP256PublicKey(const std::vector<uint8_t>& der, P256PublicKey* key);
// The canonical DER of the same structure (the form openssl writes).
std::vector<uint8_t> EncodeP256PublicKey(const P256PublicKey& key);

// PKCS#8 PrivateKeyInfo (version 0, id-ecPublicKey, prime256v1) holding an
// ECPrivateKey (version 1). `*hasPublic` tells whether the optional public
// key was inside; without it `publicKey` is left zero.
bool ParseP256PrivateKey(const std::vector<uint8_t>& der, Coordinate* secret,
                         P256PublicKey* publicKey, bool* hasPublic);
std::vector<uint8_t> EncodeP256PrivateKey(const Coordinate& secret, const P256PublicKey& publicKey);

// ECDSA-Sig-Value: SEQUENCE { INTEGER r, INTEGER s } in strict DER (minimal
// lengths and integers, positive, each at most 32 bytes of value) into r||s.
bool EcdsaSignatureToRaw(const std::vector<uint8_t>& der, std::array<uint8_t, 64>* raw);
std::vector<uint8_t> EcdsaSignatureFromRaw(const std::array<uint8_t, 64>& raw);

// Overwrites a buffer that held key material so that a later allocation
// does not find it.
void Wipe(void* data, size_t size);
inline void Wipe(std::vector<uint8_t>& bytes) {
  Wipe(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace talvox::signing
