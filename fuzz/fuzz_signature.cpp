// libFuzzer target for what the tool reads from a signature file and a key
// file, both of which travel with a package from wherever it came: the
// signature file's layout (statement, base64, the DER ECDSA signature), PEM
// and the DER of a P-256 public and private key. None of it may read outside
// its input, whatever the bytes.
//
//   fuzz_signature fuzz/corpus/signature
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "package/signing/key_encoding.h"
#include "package/signing/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvox::signing;
  const std::string text(reinterpret_cast<const char*>(data), size);

  Statement statement;
  std::string statementBytes;
  std::vector<uint8_t> signatureDer;
  if (ParseSignatureFile(text, &statement, &statementBytes, &signatureDer)) {
    // The statement that was accepted is where the file starts: the bytes a
    // signature covers are the bytes that were read.
    if (text.compare(0, statementBytes.size(), statementBytes) != 0) std::abort();
  }
  std::array<uint8_t, 64> raw64;
  EcdsaSignatureToRaw(std::vector<uint8_t>(data, data + size), &raw64);

  std::vector<uint8_t> der;
  PemDecode(text, PemLabel(text), &der);
  const std::vector<uint8_t> raw(data, data + size);
  P256PublicKey key;
  ParseP256PublicKey(raw, &key);
  if (!der.empty()) ParseP256PublicKey(der, &key);
  Coordinate secret;
  P256PublicKey publicKey;
  bool hasPublic = false;
  ParseP256PrivateKey(raw, &secret, &publicKey, &hasPublic);
  if (!der.empty()) ParseP256PrivateKey(der, &secret, &publicKey, &hasPublic);
  Wipe(secret.data(), secret.size());
  KeyIdOf(raw);
  return 0;
}
