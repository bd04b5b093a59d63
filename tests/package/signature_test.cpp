// Package signatures: the trust decision over a table of packages and
// signature files, the DER and PEM forms of keys and signatures, and a
// signature that openssl made. The same program runs on Linux (OpenSSL) and
// under Wine (CNG).
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "package/signing/crypto.h"
#include "package/signing/key_encoding.h"
#include "package/signing/signature.h"
#ifdef _WIN32
#include "package/signing/win32/trusted_folders_win32.h"
#endif
#include "support/test_support.h"
#include "base/text.h"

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
  s.sha256 = HexBytes(digest.data(), digest.size());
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

void WriteText(const std::string& path, const std::string& text) {
  test::WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A trust folder as an administrator makes one: nobody else may write it,
// whatever the umask of the test run.
std::string TrustDir(const std::string& name) {
  const std::string dir = test::TempDir(name);
#ifndef _WIN32
  ::chmod(dir.c_str(), 0755);
#endif
  return dir;
}

// Paths with '/' only: Windows joins a folder and its files with '\'.
std::string Slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool Mentions(const std::vector<std::string>& lines, const std::string& what) {
  for (const std::string& line : lines) {
    if (Slashes(line).find(Slashes(what)) != std::string::npos) return true;
  }
  return false;
}

// Folders of trusted keys: every *.pem taken, the same key twice counted
// once, every other file listed with the reason it was not taken.
TEST(TrustStoreTest, ReadsTheFoldersKeys) {
  const KeyPair a = NewKey(), b = NewKey();
  const std::string one = TrustDir("TrustStore.one"), two = TrustDir("TrustStore.two");
  WriteText(one + "/a.pem", PemEncode("PUBLIC KEY", a.publicDer));
  WriteText(one + "/a-again.pem", PemEncode("PUBLIC KEY", a.publicDer));
  WriteText(one + "/notes.txt", "not a key, not read");
  WriteText(one + "/release.pub", PemEncode("PUBLIC KEY", b.publicDer));
  WriteText(two + "/B.PEM", PemEncode("PUBLIC KEY", b.publicDer));
  const TrustStore store = LoadTrustStore({one, two, TrustFolder(one + "/missing", false)});
  EXPECT_TRUE(store.failures.empty()) << store.failures.front();
  EXPECT_EQ(store.folders, (std::vector<std::string>{one, two}));
  EXPECT_TRUE(Mentions(store.ignored, one + "/notes.txt"));
  EXPECT_TRUE(Mentions(store.ignored, one + "/release.pub"));
#ifdef _WIN32
  // Windows compares names without regard to case: B.PEM is a key file.
  ASSERT_EQ(store.keys.size(), 2u);
  EXPECT_EQ(store.keys[1].keyId, b.trusted().keyId);
#else
  ASSERT_EQ(store.keys.size(), 1u);
  EXPECT_TRUE(Mentions(store.ignored, two + "/B.PEM"));
#endif
  EXPECT_EQ(store.keys[0].keyId, a.trusted().keyId);
  EXPECT_EQ(Slashes(store.keys[0].file), Slashes(one + "/a-again.pem"));
}

// A trust setup that is there but cannot be read or used fails closed: each
// case is a failure that names the path, and the verdict refuses every
// package, signed or not, with no key or with one, until it is put right.
TEST(TrustStoreTest, WhatCannotBeUsedRefusesEveryJob) {
  const KeyPair a = NewKey(), b = NewKey();
  const std::vector<uint8_t> package = PackageBytes();
  struct Case {
    std::string name;
    // Makes the setup in `dir` (a trust folder holding a.pem, A's public key);
    // returns the folder to read and the path the failure must name.
    std::function<std::pair<TrustFolder, std::string>(const std::string& dir)> make;
    bool asRootOnly = false;  // needs another owner, which only root can give
    bool notAsRoot = false;   // a permission root does not obey
  };
  const std::vector<Case> cases = {
      {"a folder named by the user that is not there",
       [](const std::string& dir) {
         return std::make_pair(TrustFolder(dir + "/nowhere"), dir + "/nowhere");
       }},
      {"a private key put there by mistake",
       [&](const std::string& dir) {
         std::remove((dir + "/a.pem").c_str());
         WriteText(dir + "/release.pem", PemEncode("PRIVATE KEY", b.privateDer));
         return std::make_pair(TrustFolder(dir), dir + "/release.pem");
       }},
      {"a broken key file",
       [](const std::string& dir) {
         WriteText(dir + "/broken.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
         return std::make_pair(TrustFolder(dir), dir + "/broken.pem");
       }},
      {"a folder that is a file",
       [](const std::string& dir) {
         WriteText(dir + "/file", "x");
         return std::make_pair(TrustFolder(dir + "/file"), dir + "/file");
       }},
#ifndef _WIN32
      {"a key file whose every read fails (a failing disk)",
       [](const std::string& dir) {
         std::filesystem::create_symlink("/proc/self/mem", dir + "/mem.pem");
         return std::make_pair(TrustFolder(dir), dir + "/mem.pem");
       }},
      {"a key file nobody may read",
       [](const std::string& dir) {
         WriteText(dir + "/locked.pem", "x");
         ::chmod((dir + "/locked.pem").c_str(), 0);
         return std::make_pair(TrustFolder(dir), dir + "/locked.pem");
       },
       false, true},
      {"a folder that cannot be listed",
       [](const std::string& dir) {
         ::chmod(dir.c_str(), 0311);
         return std::make_pair(TrustFolder(dir), dir);
       },
       false, true},
      {"a folder others may write",
       [](const std::string& dir) {
         ::chmod(dir.c_str(), 0777);
         return std::make_pair(TrustFolder(dir), dir);
       }},
      {"a key file the group may write",
       [](const std::string& dir) {
         ::chmod((dir + "/a.pem").c_str(), 0664);
         return std::make_pair(TrustFolder(dir), dir + "/a.pem");
       }},
      {"a link to a folder others may write",
       [](const std::string& dir) {
         ::mkdir((dir + "/open").c_str(), 0755);
         ::chmod((dir + "/open").c_str(), 0777);
         std::filesystem::create_symlink(dir + "/open", dir + "/link");
         return std::make_pair(TrustFolder(dir + "/link"), dir + "/open");
       }},
      {"a link to a key file the group may write",
       [](const std::string& dir) {
         ::mkdir((dir + "/elsewhere").c_str(), 0755);
         WriteText(dir + "/elsewhere/k.pem", "x");
         ::chmod((dir + "/elsewhere/k.pem").c_str(), 0620);
         std::filesystem::create_symlink(dir + "/elsewhere/k.pem", dir + "/k.pem");
         return std::make_pair(TrustFolder(dir), dir + "/elsewhere/k.pem");
       }},
      {"a folder owned by another user",
       [](const std::string& dir) {
         EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         return std::make_pair(TrustFolder(dir), dir);
       },
       true},
      {"a key file owned by another user",
       [](const std::string& dir) {
         EXPECT_EQ(::chown((dir + "/a.pem").c_str(), 65534, 65534), 0);
         return std::make_pair(TrustFolder(dir), dir + "/a.pem");
       },
       true},
#endif
  };
#ifndef _WIN32
  const bool root = ::geteuid() == 0;
#else
  const bool root = false;
#endif
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if ((c.asRootOnly && !root) || (c.notAsRoot && root)) continue;
    const std::string dir = TrustDir("TrustStore.closed" + std::to_string(i));
    WriteText(dir + "/a.pem", PemEncode("PUBLIC KEY", a.publicDer));
    const auto [folder, named] = c.make(dir);
    const TrustStore store = LoadTrustStore({folder});
    ASSERT_FALSE(store.failures.empty());
    EXPECT_TRUE(Mentions(store.failures, named)) << store.failures.front();

    // Refused, even with A's good signature beside the package, and even
    // with no key at all to check with; --allow-unsigned is the override.
    const std::string packagePath = dir + "-package.ekf";
    test::WriteFileBytes(packagePath, package);
    WriteText(packagePath + ".sig", SignatureFile(StatementFor(package, a.trusted().keyId), a));
    const SignatureVerdict verdict =
        CheckPackageSignature(package.data(), package.size(), packagePath, {folder}, false);
    EXPECT_TRUE(verdict.refused);
    EXPECT_EQ(verdict.check.state, SignatureState::kTrustUnusable);
    EXPECT_NE(Slashes(SignatureRefusalText(verdict.check)).find(Slashes(named)), std::string::npos)
        << SignatureRefusalText(verdict.check);
    EXPECT_TRUE(Mentions(SignatureLogLines(verdict), named));
    const SignatureVerdict allowed =
        CheckPackageSignature(package.data(), package.size(), packagePath, {folder}, true);
    EXPECT_FALSE(allowed.refused);
    EXPECT_TRUE(allowed.overridden);
#ifndef _WIN32
    ::chmod(dir.c_str(), 0755);  // so that the next run can clear it
#endif
  }
}

// TALVOX_TRUSTED_KEYS adds folders: the platform's are always read, and an
// empty value or a folder that is not there turns nothing off.
TEST(TrustStoreTest, TheVariableAddsFolders) {
  const std::vector<std::string> platform = PlatformTrustedKeyFolders();
  auto paths = [](const std::vector<TrustFolder>& folders) {
    std::vector<std::string> out;
    for (const TrustFolder& f : folders) out.push_back(f.path + (f.named ? " (named)" : ""));
    return out;
  };
  std::vector<std::string> expected = platform;
#ifdef _WIN32
  const std::string list = "C:\\one;C:\\two";
  _putenv_s(kTrustedKeysVariable, list.c_str());
#else
  const std::string list = "/one:/two";
  setenv(kTrustedKeysVariable, list.c_str(), 1);
#endif
  std::vector<std::string> withVariable = expected;
#ifdef _WIN32
  withVariable.push_back("C:\\one (named)");
  withVariable.push_back("C:\\two (named)");
#else
  withVariable.push_back("/one (named)");
  withVariable.push_back("/two (named)");
#endif
  EXPECT_EQ(paths(TrustedKeyFolders()), withVariable);
  EXPECT_EQ(paths(TrustedKeyFolders(false)), expected);  // the dialog's
#ifndef _WIN32
  setenv(kTrustedKeysVariable, "", 1);
  EXPECT_EQ(paths(TrustedKeyFolders()), expected);
  unsetenv(kTrustedKeysVariable);
#else
  _putenv_s(kTrustedKeysVariable, "");
#endif
  EXPECT_EQ(paths(TrustedKeyFolders()), expected);
}

#ifdef _WIN32
// Sets `folder`'s DACL to exactly `sddl` (not inherited). False when the
// system does not take it.
bool SetFolderDacl(const std::wstring& folder, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    return false;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  const DWORD code = SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, dacl, nullptr);
  LocalFree(descriptor);
  return code == ERROR_SUCCESS;
}

// The rule over DACLs as they come: who may add, change or remove a key.
TEST(TrustStoreTest, AFolderDaclLetsOnlyAdministratorsTheSystemAndTheCallerWrite) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
  CloseHandle(token);
  LPWSTR self = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &self));
  const std::wstring me = self;
  LocalFree(self);
  const struct {
    std::wstring sddl;
    bool trusted;
  } cases[] = {
      {L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)", true},
      {L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;" + me + L")", true},
      {L"D:P(A;OICI;FA;;;BA)(A;OICI;0x1201bf;;;BU)", false},     // users may add files
      {L"D:P(A;OICI;FA;;;BA)(A;OICI;0x2;;;WD)", false},          // everyone may add a file
      {L"D:P(A;OICI;FA;;;BA)(A;OICI;0x40000;;;AU)", false},      // may change the DACL
      {L"D:P(A;OICI;FA;;;BA)(A;OICIIO;FA;;;BU)", true},          // inherit-only: not the folder
      {L"D:P(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sddl.begin(), c.sddl.end()));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl.c_str(), SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    EXPECT_EQ(FolderWritersProblem(dacl).empty(), c.trusted) << FolderWritersProblem(dacl);
    LocalFree(descriptor);
  }
  EXPECT_FALSE(FolderWritersProblem(nullptr).empty());
}

// Whether the folder's DACL, as read back, names the Users group.
bool UsersHaveAnAce(const std::wstring& folder) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (GetAce(dacl, i, &entry) && static_cast<ACE_HEADER*>(entry)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
        IsWellKnownSid(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart, WinBuiltinUsersSid)) {
      found = true;
    }
  }
  LocalFree(descriptor);
  return found;
}

// "trusted-keys" beside the program is shared by every user of the machine:
// trusted only while nobody but the administrators, the system and the user
// running the program may change what it holds.
TEST(TrustStoreTest, TheFolderBesideTheProgramOnlyWhenUsersCannotWriteIt) {
  const std::string beside = PlatformTrustedKeyFolders().front();
  const std::wstring folder = std::filesystem::path(beside).wstring();
  std::filesystem::create_directories(folder);
  const KeyPair a = NewKey();
  WriteText(beside + "\\a.pem", PemEncode("PUBLIC KEY", a.publicDer));
  // Users may add files: refused.
  ASSERT_TRUE(SetFolderDacl(folder, L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1201bf;;;BU)"));
  if (!UsersHaveAnAce(folder)) {
    std::filesystem::remove_all(folder);
    GTEST_SKIP() << "this file system does not keep the folder's DACL";
  }
  TrustStore store = LoadTrustStore(TrustedKeyFolders(false));
  ASSERT_FALSE(store.failures.empty());
  EXPECT_TRUE(Mentions(store.failures, "其他用户可以写入")) << store.failures.front();
  // Administrators and SYSTEM change it, users only read: trusted.
  ASSERT_TRUE(SetFolderDacl(folder, L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)"));
  store = LoadTrustStore(TrustedKeyFolders(false));
  EXPECT_TRUE(store.failures.empty()) << store.failures.front();
  EXPECT_EQ(store.keys.size(), 1u);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}
#endif

// A signature file that is there but cannot be read is corrupt, says why,
// and never ends the program: a read error (a failing disk, a dropped share)
// and a FIFO put at the name included.
TEST(SignatureFileTest, AnUnreadableSignatureIsCorruptAndSaysWhy) {
  const std::string dir = test::TempDir("SignatureFile.unreadable");
  const std::vector<uint8_t> package = PackageBytes();
  const KeyPair a = NewKey();
  struct Case {
    std::string name;
    std::function<void(const std::string& sig)> make;
  };
  std::vector<Case> cases = {
      {"a folder", [](const std::string& sig) { std::filesystem::create_directory(sig); }},
      {"too large", [](const std::string& sig) { WriteText(sig, std::string(5000, 'x')); }},
#ifndef _WIN32
      {"a read error", [](const std::string& sig) { std::filesystem::create_symlink("/proc/self/mem", sig); }},
      {"a FIFO", [](const std::string& sig) { ASSERT_EQ(::mkfifo(sig.c_str(), 0600), 0); }},
#endif
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string packagePath = dir + "/p" + std::to_string(i) + ".ekf";
    test::WriteFileBytes(packagePath, package);
    cases[i].make(SignaturePathFor(packagePath));
    const std::string keys = TrustDir("SignatureFile.keys" + std::to_string(i));
    WriteText(keys + "/a.pem", PemEncode("PUBLIC KEY", a.publicDer));
    const SignatureVerdict verdict =
        CheckPackageSignature(package.data(), package.size(), packagePath, {keys}, false);
    EXPECT_EQ(verdict.check.state, SignatureState::kCorrupt);
    EXPECT_TRUE(verdict.refused);
    EXPECT_TRUE(Mentions(SignatureLogLines(verdict), "无法读取 " + SignaturePathFor(packagePath)));
  }
}

// Keys that share a key id (by chance, or one made to collide) hide nothing:
// every key with the statement's id is tried.
TEST_F(SignatureCheckTest, EveryKeyWithTheIdIsTried) {
  const std::vector<uint8_t> package = PackageBytes();
  const std::string signedByA = SignatureFile(StatementFor(package, a_->trusted().keyId), *a_);
  TrustedKey impostor = b_->trusted();
  impostor.keyId = a_->trusted().keyId;
  for (const auto& keys : {std::vector<TrustedKey>{impostor, a_->trusted()},
                           std::vector<TrustedKey>{a_->trusted(), impostor}}) {
    EXPECT_EQ(CheckSignature(package.data(), package.size(), &signedByA, keys).state,
              SignatureState::kGood);
  }
  EXPECT_EQ(CheckSignature(package.data(), package.size(), &signedByA, {impostor}).state,
            SignatureState::kMismatch);
}

// The comment is UTF-8 as the standard has it: shortest forms only, no
// surrogates, nothing above U+10FFFF.
TEST(CommentProblemTest, OnlyWellFormedUtf8) {
  const struct {
    const char* name;
    std::string text;
    bool fine;
  } cases[] = {
      {"Chinese", "发布 1.0", true},
      {"two bytes", "\xC3\xA9", true},
      {"U+FFFD", "\xEF\xBF\xBD", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"overlong '/' in two bytes", "\xC0\xAF", false},
      {"overlong in two bytes, C1", "\xC1\xBF", false},
      {"overlong '/' in three bytes", "\xE0\x80\xAF", false},
      {"overlong in four bytes", "\xF0\x80\x80\xAF", false},
      {"a surrogate", "\xED\xA0\x80", false},
      {"the last surrogate", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"a lone continuation", "\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CommentProblem(c.text).empty(), c.fine) << CommentProblem(c.text);
  }
}

}  // namespace
}  // namespace talvox::signing
