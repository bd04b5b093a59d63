// Package signatures: the trust decision over a table of packages and
// signature files, the DER and PEM forms of keys and signatures, and a
// signature that openssl made. The same program runs on Linux (OpenSSL) and
// under Wine (CNG).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "package/signing/crypto.h"
#include "package/signing/key_encoding.h"
#include "package/signing/signature.h"
#include "support/test_support.h"

namespace talvox::signing {
namespace {

struct KeyPair {
  std::vector<uint8_t> privateDer;
  std::vector<uint8_t> publicDer;
  TrustedKey trusted() const { return TrustedKey{KeyIdOf(publicDer), publicDer, "test"}; }
};

KeyPair NewKey() {
  KeyPair key;
  std::string error;
  EXPECT_TRUE(GenerateKeyPair(&key.privateDer, &key.publicDer, &error)) << error;
  return key;
}

std::vector<uint8_t> PackageBytes() {
  std::vector<uint8_t> bytes(3000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

Statement StatementFor(const std::vector<uint8_t>& package, const std::string& keyId) {
  const Sha256Digest digest = Sha256(package.data(), package.size());
  Statement s;
  s.sha256 = HexOf(digest.data(), digest.size());
  s.length = package.size();
  s.keyId = keyId;
  s.signedAt = "2026-12-16T10:00:00Z";
  s.comment = "发布 1.2.3";
  return s;
}

// `statement` signed by `signer` (whatever key id it names).
std::string SignatureFile(const Statement& statement, const KeyPair& signer) {
  const std::string text = FormatStatement(statement);
  std::vector<uint8_t> signature;
  std::string error;
  EXPECT_TRUE(SignMessage(signer.privateDer, reinterpret_cast<const uint8_t*>(text.data()),
                          text.size(), &signature, &error))
      << error;
  return FormatSignatureFile(statement, signature);
}

class SignatureCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = new KeyPair(NewKey());
    b_ = new KeyPair(NewKey());
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
  }
  static KeyPair* a_;
  static KeyPair* b_;
};
KeyPair* SignatureCheckTest::a_ = nullptr;
KeyPair* SignatureCheckTest::b_ = nullptr;

TEST_F(SignatureCheckTest, Table) {
  const KeyPair& a = *a_;
  const KeyPair& b = *b_;
  ASSERT_NE(a.trusted().keyId, b.trusted().keyId);
  const std::vector<uint8_t> package = PackageBytes();
  const std::string signedByA = SignatureFile(StatementFor(package, a.trusted().keyId), a);
  const std::string signedByB = SignatureFile(StatementFor(package, b.trusted().keyId), b);

  struct Case {
    std::string name;
    std::function<void(std::vector<uint8_t>* package, std::string* signature)> change;
    std::vector<TrustedKey> trusted;
    std::string signature;  // "" means no signature file
    SignatureState expected;
    std::string keyId;      // expected in the check
  };
  auto flip = [](size_t at) {
    return [at](std::vector<uint8_t>* p, std::string*) { (*p)[at < p->size() ? at : p->size() - 1] ^= 0x01; };
  };
  auto edit = [](std::string from, std::string to) {
    return [from, to](std::vector<uint8_t>*, std::string* s) {
      const size_t at = s->find(from);
      ASSERT_NE(at, std::string::npos) << from;
      s->replace(at, from.size(), to);
    };
  };
  auto cut = [](size_t keep) {
    return [keep](std::vector<uint8_t>*, std::string* s) { s->resize(s->size() - keep); };
  };
  auto none = [](std::vector<uint8_t>*, std::string*) {};
  const std::string idA = a.trusted().keyId, idB = b.trusted().keyId;
  const Statement statementA = StatementFor(package, idA);

  const std::vector<Case> cases = {
      {"good", none, {a.trusted()}, signedByA, SignatureState::kGood, idA},
      {"no signature file", none, {a.trusted()}, "", SignatureState::kUnsigned, ""},
      {"first byte of the package", flip(0), {a.trusted()}, signedByA, SignatureState::kMismatch, idA},
      {"a byte in the middle", flip(1500), {a.trusted()}, signedByA, SignatureState::kMismatch, idA},
      {"last byte of the package", flip(2999), {a.trusted()}, signedByA, SignatureState::kMismatch, idA},
      {"a byte added to the package",
       [](std::vector<uint8_t>* p, std::string*) { p->push_back(0); }, {a.trusted()}, signedByA,
       SignatureState::kMismatch, idA},
      {"statement: another comment", edit("发布 1.2.3", "发布 9.9.9"), {a.trusted()}, signedByA,
       SignatureState::kMismatch, idA},
      {"statement: another time", edit("10:00:00Z", "10:00:01Z"), {a.trusted()}, signedByA,
       SignatureState::kMismatch, idA},
      {"statement: hash and length of another package",
       edit(statementA.sha256, std::string(64, 'a')), {a.trusted()}, signedByA,
       SignatureState::kMismatch, idA},
      {"statement names B, A signed it", edit(idA, idB), {a.trusted(), b.trusted()}, signedByA,
       SignatureState::kMismatch, idB},
      {"signature cut by one byte (its line end)", cut(1), {a.trusted()}, signedByA,
       SignatureState::kCorrupt, ""},
      {"signature cut by ten bytes", cut(10), {a.trusted()}, signedByA, SignatureState::kCorrupt, ""},
      {"only the statement left", cut(signedByA.size() - FormatStatement(statementA).size()),
       {a.trusted()}, signedByA, SignatureState::kCorrupt, ""},
      {"empty signature file", cut(signedByA.size()), {a.trusted()}, signedByA,
       SignatureState::kCorrupt, ""},
      {"CR LF line ends", [](std::vector<uint8_t>*, std::string* s) {
         std::string crlf;
         for (char c : *s) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         *s = crlf;
       }, {a.trusted()}, signedByA, SignatureState::kCorrupt, ""},
      {"unknown key", none, {a.trusted()}, signedByB, SignatureState::kUnknownKey, idB},
      {"two trusted keys, signed by A", none, {a.trusted(), b.trusted()}, signedByA,
       SignatureState::kGood, idA},
      {"two trusted keys, signed by B", none, {a.trusted(), b.trusted()}, signedByB,
       SignatureState::kGood, idB},
      {"A retired, B trusted: signed by A", none, {b.trusted()}, signedByA,
       SignatureState::kUnknownKey, idA},
      {"no trusted key: signed", none, {}, signedByA, SignatureState::kNotChecked, idA},
      {"no trusted key: package changed", flip(7), {}, signedByA, SignatureState::kMismatch, idA},
      {"no trusted key: unsigned", none, {}, "", SignatureState::kUnsigned, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = package;
    std::string signature = c.signature;
    c.change(&bytes, &signature);
    const SignatureCheck check =
        CheckSignature(bytes.data(), bytes.size(), c.signature.empty() ? nullptr : &signature, c.trusted);
    EXPECT_EQ(SignatureStateName(check.state), std::string(SignatureStateName(c.expected)));
    EXPECT_EQ(check.keyId, c.keyId);
    // Only a good signature passes where keys are trusted; nothing is
    // refused where none is.
    EXPECT_EQ(SignatureRefuses(check, c.trusted.size()),
              !c.trusted.empty() && c.expected != SignatureState::kGood);
    EXPECT_FALSE(SignatureRefuses(check, 0));
  }
}

// Each refusal has its own words; the unknown key is named.
TEST(SignatureTexts, EachRefusalSaysWhy) {
  SignatureCheck check;
  std::vector<std::string> texts;
  for (SignatureState state : {SignatureState::kUnsigned, SignatureState::kCorrupt,
                               SignatureState::kMismatch, SignatureState::kUnknownKey}) {
    check.state = state;
    check.keyId = "0123456789abcdef";
    texts.push_back(SignatureRefusalText(check));
    EXPECT_FALSE(texts.back().empty());
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t k = i + 1; k < texts.size(); ++k) EXPECT_NE(texts[i], texts[k]);
  }
  EXPECT_NE(texts[3].find("0123456789abcdef"), std::string::npos);
}

TEST(SignatureFile, CommentsThatWouldMoveATerminalAreRefused) {
  EXPECT_EQ(CommentProblem(""), "");
  EXPECT_EQ(CommentProblem("发布 2027.1 (产线)"), "");
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("\x1b[2J"),
                                  std::string("\xc2\x9b" "2J"), std::string("\xff"),
                                  std::string(201, 'x')}) {
    EXPECT_NE(CommentProblem(bad), "") << bad;
  }
}

TEST(KeyEncoding, Base64IsStrict) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(Base64Decode("TWFu", &bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "Man");
  EXPECT_TRUE(Base64Decode("TWE=", &bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "Ma");
  for (const char* bad : {"TWF", "TW=u", "TWF=TWFu", "TWE", "TWF\n", "TWF=", "TR==", "T===", "@@@@"}) {
    EXPECT_FALSE(Base64Decode(bad, &bytes)) << bad;
  }
  const std::vector<uint8_t> all = [] {
    std::vector<uint8_t> v(256);
    for (int i = 0; i < 256; ++i) v[i] = static_cast<uint8_t>(i);
    return v;
  }();
  for (size_t n = 0; n < 5; ++n) {
    std::vector<uint8_t> part(all.begin(), all.end() - n);
    ASSERT_TRUE(Base64Decode(Base64Encode(part.data(), part.size()), &bytes));
    EXPECT_EQ(bytes, part);
  }
}

// r||s into DER and back: a high bit needs a zero byte in front, leading
// zeros are dropped; anything not strict DER is refused.
TEST(KeyEncoding, EcdsaSignatureForms) {
  std::array<uint8_t, 64> raw{};
  raw[0] = 0x80;          // r: high bit set
  raw[32 + 31] = 0x05;    // s: a single byte
  const std::vector<uint8_t> der = EcdsaSignatureFromRaw(raw);
  const std::vector<uint8_t> expected = [] {
    std::vector<uint8_t> v{0x30, 0x26, 0x02, 0x21, 0x00, 0x80};
    v.insert(v.end(), 31, 0x00);
    v.insert(v.end(), {0x02, 0x01, 0x05});
    return v;
  }();
  EXPECT_EQ(der, expected);
  std::array<uint8_t, 64> back{};
  ASSERT_TRUE(EcdsaSignatureToRaw(der, &back));
  EXPECT_EQ(back, raw);

  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x00},  // trailing byte
      {0x30, 0x06, 0x02, 0x01, 0x81, 0x02, 0x01, 0x01},        // negative r
      {0x30, 0x07, 0x02, 0x02, 0x00, 0x01, 0x02, 0x01, 0x01},  // r not minimal
      {0x30, 0x81, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01},  // length not minimal
      {0x30, 0x03, 0x02, 0x01, 0x01},                          // s missing
      {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x02, 0x01},        // s runs past the end
  };
  for (const auto& b : bad) EXPECT_FALSE(EcdsaSignatureToRaw(b, &back)) << b.size();
}

TEST(KeyEncoding, KeysRoundTripThroughPem) {
  const KeyPair key = NewKey();
  P256PublicKey fromPublic, fromPrivate;
  Coordinate secret;
  bool hasPublic = false;
  ASSERT_TRUE(ParseP256PublicKey(key.publicDer, &fromPublic));
  ASSERT_TRUE(ParseP256PrivateKey(key.privateDer, &secret, &fromPrivate, &hasPublic));
  ASSERT_TRUE(hasPublic);
  EXPECT_EQ(fromPublic.x, fromPrivate.x);
  EXPECT_EQ(fromPublic.y, fromPrivate.y);
  EXPECT_EQ(EncodeP256PublicKey(fromPublic), key.publicDer);  // the library writes the canonical form

  std::vector<uint8_t> der;
  ASSERT_TRUE(PemDecode("junk before\n" + PemEncode("PUBLIC KEY", key.publicDer), "PUBLIC KEY", &der));
  EXPECT_EQ(der, key.publicDer);
  EXPECT_FALSE(PemDecode(PemEncode("PUBLIC KEY", key.publicDer), "PRIVATE KEY", &der));
  EXPECT_EQ(PemLabel(PemEncode("PRIVATE KEY", key.privateDer)), "PRIVATE KEY");

  // A key on another curve (secp384r1's OID in place of prime256v1's) is not taken.
  std::vector<uint8_t> other = key.publicDer;
  other[19] ^= 0x01;  // a byte of the curve's OID
  EXPECT_FALSE(ParseP256PublicKey(other, &fromPublic));
  EXPECT_EQ(KeyIdOf(other), "");
}

// A signature made by `openssl dgst -sha256 -sign` with a key made by
// `openssl ecparam -name prime256v1 -genkey` / `openssl pkey`, over the
// statement below: what a release engineer without this tool makes.
constexpr const char* kOpensslPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEzc+KtmuF7VpqwlnwBbB9duNoJXxu\n"
    "209mGkyGKArjCOBsqe2pmAgYmq9gE1wNkEcjT6Xm71LRR++iNVIuWvccLw==\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* kOpensslSignatureFile =
    "talvox-package-signature-v1\n"
    "sha256: f541874101876255b4baf3a739778d04cb9cba25ffa38b30bc1fb8b0701f2a45\n"
    "length: 3000\n"
    "key-id: e690610c7b5c6758\n"
    "signed: 2026-12-16T09:30:00Z\n"
    "comment: made by openssl\n"
    "signature: MEUCIQDWbpLxzbetzHOzjS25+0zVEGKTmSjK3yyZS3XGNR5KPQIgaqDeJz7lbVF/jDPqKXm+zcTs1hKyya16h0UPuD20o4c=\n";

TEST(OpensslSignature, IsVerifiedByThisTool) {
  std::vector<uint8_t> publicDer;
  ASSERT_TRUE(PemDecode(kOpensslPublicKey, "PUBLIC KEY", &publicDer));
  const TrustedKey key{KeyIdOf(publicDer), publicDer, "openssl"};
  const std::vector<uint8_t> package = PackageBytes();
  const std::string signature = kOpensslSignatureFile;
  EXPECT_EQ(CheckSignature(package.data(), package.size(), &signature, {key}).state,
            SignatureState::kGood);
  std::string changed = signature;
  changed[changed.find("comment: ") + 9] ^= 0x01;
  EXPECT_EQ(CheckSignature(package.data(), package.size(), &changed, {key}).state,
            SignatureState::kMismatch);
}

// Folders of trusted keys: every *.pem, a private key or a broken file
// skipped and named, the same key twice counted once.
TEST(TrustStoreTest, ReadsTheFoldersKeys) {
  const KeyPair a = NewKey(), b = NewKey();
  const std::string one = test::TempDir("TrustStore.one"), two = test::TempDir("TrustStore.two");
  auto write = [](const std::string& path, const std::string& text) {
    test::WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
  };
  write(one + "/a.pem", PemEncode("PUBLIC KEY", a.publicDer));
  write(one + "/a-again.pem", PemEncode("PUBLIC KEY", a.publicDer));
  write(one + "/notes.txt", "not a key, not read");
  write(two + "/b.pem", PemEncode("PUBLIC KEY", b.publicDer));
  write(two + "/secret.pem", PemEncode("PRIVATE KEY", b.privateDer));
  write(two + "/broken.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  const TrustStore store = LoadTrustStore({one, two, one + "/missing"});
  ASSERT_EQ(store.keys.size(), 2u);
  EXPECT_EQ(store.keys[0].keyId, a.trusted().keyId);
  EXPECT_EQ(store.keys[1].keyId, b.trusted().keyId);
  ASSERT_EQ(store.problems.size(), 2u);
  EXPECT_NE(store.problems[0].find("broken.pem"), std::string::npos);
  EXPECT_NE(store.problems[1].find("secret.pem"), std::string::npos);
  EXPECT_NE(store.problems[1].find("私钥"), std::string::npos);
}

}  // namespace
}  // namespace talvox::signing
