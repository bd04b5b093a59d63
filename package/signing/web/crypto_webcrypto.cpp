// The signatures' primitive in a web page: the browser's WebCrypto
// (crypto.subtle), awaited through ASYNCIFY like the page's reports. A page
// only checks signatures; it never makes keys or signs (no private key ever
// reaches a browser). The trusted keys are those built into the site
// (TALVOX_WEB_TRUSTED_KEYS), placed in the page's own file system at start.
#include <emscripten.h>

#include <cstring>

#include "package/signing/crypto.h"
#include "package/signing/key_encoding.h"

namespace talvox::signing {
namespace {

constexpr const char* kNotInPage = "网页中不能生成密钥或签名, 请用命令行 talvox";

EM_ASYNC_JS(int, webcrypto_sha256, (const uint8_t* data, size_t size, uint8_t* digest), {
  const bytes = HEAPU8.slice(data, data + size);
  const result = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  HEAPU8.set(result, digest);
  return 1;
});

// 1 valid, 0 not valid, -1 the key cannot be used. `raw` is r||s (64 bytes),
// the form WebCrypto's ECDSA takes.
EM_ASYNC_JS(int, webcrypto_verify,
            (const uint8_t* spki, size_t spkiSize, const uint8_t* message, size_t size,
             const uint8_t* raw),
            {
  let key;
  try {
    key = await crypto.subtle.importKey("spki", HEAPU8.slice(spki, spki + spkiSize),
                                        {name: "ECDSA", namedCurve: "P-256"}, false, ["verify"]);
  } catch (e) {
    return -1;
  }
  if (raw === 0) return 1;
  try {
    const ok = await crypto.subtle.verify({name: "ECDSA", hash: "SHA-256"}, key,
                                          HEAPU8.slice(raw, raw + 64),
                                          HEAPU8.slice(message, message + size));
    return ok ? 1 : 0;
  } catch (e) {
    return 0;
  }
});

}  // namespace

Sha256Digest Sha256(const uint8_t* data, size_t size) {
  Sha256Digest digest{};
  static const uint8_t kEmpty = 0;
  webcrypto_sha256(size ? data : &kEmpty, size, digest.data());
  return digest;
}

bool GenerateKeyPair(std::vector<uint8_t>*, std::vector<uint8_t>*, std::string* error) {
  *error = kNotInPage;
  return false;
}

bool PublicKeyOf(const std::vector<uint8_t>&, std::vector<uint8_t>*, std::string* error) {
  *error = kNotInPage;
  return false;
}

bool SignMessage(const std::vector<uint8_t>&, const uint8_t*, size_t, std::vector<uint8_t>*,
                 std::string* error) {
  *error = kNotInPage;
  return false;
}

bool VerifyMessage(const std::vector<uint8_t>& publicDer, const uint8_t* message, size_t size,
                   const std::vector<uint8_t>& signatureDer) {
  std::array<uint8_t, 64> raw{};
  P256PublicKey point;
  if (!ParseP256PublicKey(publicDer, &point) || !EcdsaSignatureToRaw(signatureDer, &raw)) return false;
  static const uint8_t kEmpty = 0;
  return webcrypto_verify(publicDer.data(), publicDer.size(), size ? message : &kEmpty, size,
                          raw.data()) == 1;
}

bool PublicKeyUsable(const std::vector<uint8_t>& publicDer) {
  P256PublicKey point;
  if (!ParseP256PublicKey(publicDer, &point)) return false;
  return webcrypto_verify(publicDer.data(), publicDer.size(), nullptr, 0, nullptr) == 1;
}

std::vector<std::string> PlatformTrustedKeyFolders() { return {"/trusted-keys"}; }

// The keys are the site's own, built into the page's in-memory file system:
// no other user of the machine can write there, so there is no owner or
// mode to hold them to.
std::string PlatformTrustProblem(const std::string&, bool) { return {}; }

}  // namespace talvox::signing
