// The signing primitive through OpenSSL 3's EVP interface.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "package/signing/crypto.h"
#include "package/signing/key_encoding.h"

namespace talvox::signing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

std::string LibraryError(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + (code != 0 ? std::string(" (OpenSSL: ") + text + ")" : "");
}

// Only a P-256 key passes: the formats are checked by our own parsers first,
// so that both platforms accept exactly the same files.
Key LoadPublic(const std::vector<uint8_t>& der) {
  P256PublicKey parsed;
  if (!ParseP256PublicKey(der, &parsed)) return nullptr;
  const unsigned char* p = der.data();
  Key key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return key;
}

Key LoadPrivate(const std::vector<uint8_t>& der) {
  Coordinate secret;
  P256PublicKey publicKey;
  bool hasPublic = false;
  const bool parsed = ParseP256PrivateKey(der, &secret, &publicKey, &hasPublic);
  Wipe(secret.data(), secret.size());
  if (!parsed) return nullptr;
  const unsigned char* p = der.data();
  Key key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return key;
}

bool PublicDer(EVP_PKEY* key, std::vector<uint8_t>* der) {
  const int length = i2d_PUBKEY(key, nullptr);
  if (length <= 0) return false;
  der->assign(static_cast<size_t>(length), 0);
  unsigned char* p = der->data();
  return i2d_PUBKEY(key, &p) == length;
}

}  // namespace

Sha256Digest Sha256(const uint8_t* data, size_t size) {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

bool GenerateKeyPair(std::vector<uint8_t>* privateDer, std::vector<uint8_t>* publicDer,
                     std::string* error) {
  Key key(EVP_EC_gen("P-256"));
  if (!key) {
    *error = LibraryError("无法生成密钥");
    return false;
  }
  // PKCS#8, unencrypted: the "PRIVATE KEY" of `openssl genpkey`.
  std::unique_ptr<BIO, BioFree> memory(BIO_new(BIO_s_secmem()));
  if (!memory || i2d_PKCS8PrivateKey_bio(memory.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
    *error = LibraryError("无法导出私钥");
    return false;
  }
  char* bytes = nullptr;
  const long length = BIO_get_mem_data(memory.get(), &bytes);
  privateDer->assign(reinterpret_cast<uint8_t*>(bytes), reinterpret_cast<uint8_t*>(bytes) + length);
  if (!PublicDer(key.get(), publicDer)) {
    Wipe(*privateDer);
    *error = LibraryError("无法导出公钥");
    return false;
  }
  return true;
}

bool PublicKeyOf(const std::vector<uint8_t>& privateDer, std::vector<uint8_t>* publicDer,
                 std::string* error) {
  Key key = LoadPrivate(privateDer);
  if (!key || !PublicDer(key.get(), publicDer)) {
    *error = "私钥不是可用的 ECDSA P-256 私钥 (PKCS#8)";
    return false;
  }
  return true;
}

bool SignMessage(const std::vector<uint8_t>& privateDer, const uint8_t* message, size_t size,
                 std::vector<uint8_t>* signatureDer, std::string* error) {
  Key key = LoadPrivate(privateDer);
  if (!key) {
    *error = "私钥不是可用的 ECDSA P-256 私钥 (PKCS#8)";
    return false;
  }
  Context context(EVP_MD_CTX_new());
  size_t length = 0;
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, message, size) != 1) {
    *error = LibraryError("签名失败");
    return false;
  }
  signatureDer->assign(length, 0);
  if (EVP_DigestSign(context.get(), signatureDer->data(), &length, message, size) != 1) {
    *error = LibraryError("签名失败");
    return false;
  }
  signatureDer->resize(length);
  return true;
}

bool VerifyMessage(const std::vector<uint8_t>& publicDer, const uint8_t* message, size_t size,
                   const std::vector<uint8_t>& signatureDer) {
  Key key = LoadPublic(publicDer);
  Context context(EVP_MD_CTX_new());
  if (!key || !context) return false;
  const bool valid =
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(context.get(), signatureDer.data(), signatureDer.size(), message, size) == 1;
  ERR_clear_error();
  return valid;
}

bool PublicKeyUsable(const std::vector<uint8_t>& publicDer) { return LoadPublic(publicDer) != nullptr; }

}  // namespace talvox::signing
