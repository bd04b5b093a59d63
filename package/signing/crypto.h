// The one primitive the signatures need, ECDSA over P-256 with SHA-256, and
// SHA-256 itself, from the platform's own well-kept library: OpenSSL 3 on
// Linux (linux/crypto_openssl.cpp), CNG (bcrypt.dll) on Windows
// (win32/crypto_cng.cpp). Nothing here is computed by the tool itself.
//
// Keys travel as DER: SubjectPublicKeyInfo and PKCS#8 PrivateKeyInfo of a
// P-256 key (key_encoding.h); signatures as DER ECDSA-Sig-Value, the form
// `openssl dgst -sign` writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talvox::signing {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(const uint8_t* data, size_t size);

// A new key pair. False with *error (Chinese) when the library fails.
bool GenerateKeyPair(std::vector<uint8_t>* privateDer, std::vector<uint8_t>* publicDer,
                     std::string* error);

// The public key of a private key (DER in, DER out). False when the private
// key cannot be used.
bool PublicKeyOf(const std::vector<uint8_t>& privateDer, std::vector<uint8_t>* publicDer,
                 std::string* error);

// Signs SHA-256 of `message` with the private key; the signature is DER.
bool SignMessage(const std::vector<uint8_t>& privateDer, const uint8_t* message, size_t size,
                 std::vector<uint8_t>* signatureDer, std::string* error);

// Whether `signatureDer` is a valid signature of `message` by the public key.
// A key or signature that cannot be used is simply not valid.
bool VerifyMessage(const std::vector<uint8_t>& publicDer, const uint8_t* message, size_t size,
                   const std::vector<uint8_t>& signatureDer);

// Whether the library takes the public key (its point lies on the curve).
bool PublicKeyUsable(const std::vector<uint8_t>& publicDer);

// The platform's folders of trusted public keys, in the order they are read.
std::vector<std::string> PlatformTrustedKeyFolders();

// Why the platform does not let `path` carry trust, or "" when it does.
// `path` is a trusted-key folder or a key file, symbolic links resolved.
// Linux: writable by group or others, or owned by another user than root
// and the caller. Windows: the folder beside the program when anyone but the
// administrators, the system and the caller may write it (its DACL); the
// user's own folder and the key files are the user's.
std::string PlatformTrustProblem(const std::string& path, bool folder);

}  // namespace talvox::signing
