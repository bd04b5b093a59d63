// The signing primitive through CNG (bcrypt.dll). CNG speaks key blobs of raw
// coordinates and r||s signatures; the PEM files and DER signatures that
// openssl reads and writes are converted with key_encoding.h.
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstring>

#include "package/signing/crypto.h"
#include "package/signing/key_encoding.h"

namespace talvox::signing {
namespace {

bool Ok(NTSTATUS status) { return status >= 0; }

constexpr NTSTATUS kNoProvider = static_cast<NTSTATUS>(0xC00000BBL);  // STATUS_NOT_SUPPORTED

std::string StatusText(const char* what, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  return std::string(what) + " (CNG " + code + ")";
}

class Algorithm {
 public:
  explicit Algorithm(const wchar_t* name) {
    if (!Ok(BCryptOpenAlgorithmProvider(&handle_, name, nullptr, 0))) handle_ = nullptr;
  }
  ~Algorithm() {
    if (handle_) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

class KeyHandle {
 public:
  KeyHandle() = default;
  ~KeyHandle() {
    if (handle_) BCryptDestroyKey(handle_);
  }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  BCRYPT_KEY_HANDLE* out() { return &handle_; }
  BCRYPT_KEY_HANDLE get() const { return handle_; }

 private:
  BCRYPT_KEY_HANDLE handle_ = nullptr;
};

// BCRYPT_ECCKEY_BLOB followed by X, Y and, for a private blob, d.
std::vector<uint8_t> KeyBlob(ULONG magic, const P256PublicKey& key, const Coordinate* secret) {
  BCRYPT_ECCKEY_BLOB header{magic, 32};
  std::vector<uint8_t> blob(sizeof header + (secret ? 96 : 64));
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, key.x.data(), 32);
  std::memcpy(blob.data() + sizeof header + 32, key.y.data(), 32);
  if (secret) std::memcpy(blob.data() + sizeof header + 64, secret->data(), 32);
  return blob;
}

bool ImportKey(BCRYPT_ALG_HANDLE algorithm, const wchar_t* type, std::vector<uint8_t>& blob,
               KeyHandle* key) {
  const bool ok = Ok(BCryptImportKeyPair(algorithm, nullptr, type, key->out(), blob.data(),
                                         static_cast<ULONG>(blob.size()), 0));
  Wipe(blob);
  return ok;
}

// A private key's parts. CNG imports a private key only with its public
// point, which every PKCS#8 EC key that openssl or this tool writes carries.
bool ParsePrivate(const std::vector<uint8_t>& der, Coordinate* secret, P256PublicKey* publicKey,
                  std::string* error) {
  bool hasPublic = false;
  if (!ParseP256PrivateKey(der, secret, publicKey, &hasPublic)) {
    *error = "私钥不是可用的 ECDSA P-256 私钥 (PKCS#8)";
    return false;
  }
  if (!hasPublic) {
    Wipe(secret->data(), secret->size());
    *error = "私钥文件里没有公钥部分, Windows 上无法使用; 请用 openssl pkey -in KEY -out NEW.pem 重新写出";
    return false;
  }
  return true;
}

}  // namespace

Sha256Digest Sha256(const uint8_t* data, size_t size) {
  Sha256Digest digest{};
  Algorithm algorithm(BCRYPT_SHA256_ALGORITHM);
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!algorithm.get() || !Ok(BCryptCreateHash(algorithm.get(), &hash, nullptr, 0, nullptr, 0, 0))) {
    return digest;
  }
  // BCryptHashData takes at most 4 GiB at a time.
  while (size > 0) {
    const ULONG chunk = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    BCryptHashData(hash, const_cast<PUCHAR>(data), chunk, 0);
    data += chunk;
    size -= chunk;
  }
  BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  BCryptDestroyHash(hash);
  return digest;
}

bool GenerateKeyPair(std::vector<uint8_t>* privateDer, std::vector<uint8_t>* publicDer,
                     std::string* error) {
  Algorithm algorithm(BCRYPT_ECDSA_P256_ALGORITHM);
  KeyHandle key;
  NTSTATUS status = algorithm.get() ? BCryptGenerateKeyPair(algorithm.get(), key.out(), 256, 0)
                                    : kNoProvider;
  if (Ok(status)) status = BCryptFinalizeKeyPair(key.get(), 0);
  if (!Ok(status)) {
    *error = StatusText("无法生成密钥", status);
    return false;
  }
  std::vector<uint8_t> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 96);
  ULONG length = 0;
  status = BCryptExportKey(key.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, blob.data(),
                           static_cast<ULONG>(blob.size()), &length, 0);
  if (!Ok(status) || length != blob.size()) {
    Wipe(blob);
    *error = StatusText("无法导出私钥", status);
    return false;
  }
  const uint8_t* p = blob.data() + sizeof(BCRYPT_ECCKEY_BLOB);
  P256PublicKey publicKey;
  Coordinate secret;
  std::memcpy(publicKey.x.data(), p, 32);
  std::memcpy(publicKey.y.data(), p + 32, 32);
  std::memcpy(secret.data(), p + 64, 32);
  Wipe(blob);
  *privateDer = EncodeP256PrivateKey(secret, publicKey);
  Wipe(secret.data(), secret.size());
  *publicDer = EncodeP256PublicKey(publicKey);
  return true;
}

bool PublicKeyOf(const std::vector<uint8_t>& privateDer, std::vector<uint8_t>* publicDer,
                 std::string* error) {
  Coordinate secret;
  P256PublicKey publicKey;
  if (!ParsePrivate(privateDer, &secret, &publicKey, error)) return false;
  Wipe(secret.data(), secret.size());
  *publicDer = EncodeP256PublicKey(publicKey);
  return true;
}

bool SignMessage(const std::vector<uint8_t>& privateDer, const uint8_t* message, size_t size,
                 std::vector<uint8_t>* signatureDer, std::string* error) {
  Coordinate secret;
  P256PublicKey publicKey;
  if (!ParsePrivate(privateDer, &secret, &publicKey, error)) return false;
  std::vector<uint8_t> blob = KeyBlob(BCRYPT_ECDSA_PRIVATE_P256_MAGIC, publicKey, &secret);
  Wipe(secret.data(), secret.size());
  Algorithm algorithm(BCRYPT_ECDSA_P256_ALGORITHM);
  KeyHandle key;
  // A private key whose public part does not belong to it is refused here.
  if (!algorithm.get() || !ImportKey(algorithm.get(), BCRYPT_ECCPRIVATE_BLOB, blob, &key)) {
    *error = "私钥不是可用的 ECDSA P-256 私钥 (PKCS#8)";
    return false;
  }
  Sha256Digest digest = Sha256(message, size);
  std::array<uint8_t, 64> raw{};
  ULONG length = 0;
  const NTSTATUS status = BCryptSignHash(key.get(), nullptr, digest.data(), 32, raw.data(),
                                         static_cast<ULONG>(raw.size()), &length, 0);
  if (!Ok(status) || length != raw.size()) {
    *error = StatusText("签名失败", status);
    return false;
  }
  *signatureDer = EcdsaSignatureFromRaw(raw);
  return true;
}

bool VerifyMessage(const std::vector<uint8_t>& publicDer, const uint8_t* message, size_t size,
                   const std::vector<uint8_t>& signatureDer) {
  P256PublicKey publicKey;
  std::array<uint8_t, 64> raw;
  if (!ParseP256PublicKey(publicDer, &publicKey) || !EcdsaSignatureToRaw(signatureDer, &raw)) {
    return false;
  }
  std::vector<uint8_t> blob = KeyBlob(BCRYPT_ECDSA_PUBLIC_P256_MAGIC, publicKey, nullptr);
  Algorithm algorithm(BCRYPT_ECDSA_P256_ALGORITHM);
  KeyHandle key;
  if (!algorithm.get() || !ImportKey(algorithm.get(), BCRYPT_ECCPUBLIC_BLOB, blob, &key)) return false;
  Sha256Digest digest = Sha256(message, size);
  return Ok(BCryptVerifySignature(key.get(), nullptr, digest.data(), 32, raw.data(), 64, 0));
}

bool PublicKeyUsable(const std::vector<uint8_t>& publicDer) {
  P256PublicKey publicKey;
  if (!ParseP256PublicKey(publicDer, &publicKey)) return false;
  std::vector<uint8_t> blob = KeyBlob(BCRYPT_ECDSA_PUBLIC_P256_MAGIC, publicKey, nullptr);
  Algorithm algorithm(BCRYPT_ECDSA_P256_ALGORITHM);
  KeyHandle key;
  return algorithm.get() && ImportKey(algorithm.get(), BCRYPT_ECCPUBLIC_BLOB, blob, &key);
}

}  // namespace talvox::signing
