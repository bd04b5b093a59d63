#include "package/signing/signature.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "package/signing/crypto.h"
#include "package/signing/key_encoding.h"
#include "base/utf8_path.h"

namespace talvox::signing {
namespace {

constexpr const char* kPublicKeyLabel = "PUBLIC KEY";
constexpr uint64_t kMaxKeyFileSize = 16384;

bool IsLowerHex(const std::string& text, size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool IsDecimal(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

bool IsUtcTime(const std::string& text) {
  // YYYY-MM-DDTHH:MM:SSZ
  static const char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != sizeof kShape - 1) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != kShape[i]) return false;
  }
  return true;
}

// Reads a small file whole; false when it cannot be read or is too large.
bool ReadSmallFile(const std::string& path, uint64_t limit, std::string* text) {
  std::error_code ec;
  const std::filesystem::path file = PathFromUtf8(path);
  if (!std::filesystem::is_regular_file(file, ec)) return false;
  const uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size > limit) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad() && text->size() <= limit;
}

// Field "name: value" of line `line`; false when the line is not that field.
bool Field(const std::string& line, const char* name, std::string* value) {
  const std::string prefix = std::string(name) + ": ";
  if (line.compare(0, prefix.size(), prefix) != 0) return false;
  *value = line.substr(prefix.size());
  return true;
}

std::string Replace(std::string text, const std::string& value) {
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

}  // namespace

std::string HexOf(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

std::string FormatStatement(const Statement& s) {
  return std::string(kStatementTag) + "\n" + "sha256: " + s.sha256 + "\n" +
         "length: " + std::to_string(s.length) + "\n" + "key-id: " + s.keyId + "\n" +
         "signed: " + s.signedAt + "\n" + "comment: " + s.comment + "\n";
}

std::string FormatSignatureFile(const Statement& statement, const std::vector<uint8_t>& signatureDer) {
  return FormatStatement(statement) + "signature: " +
         Base64Encode(signatureDer.data(), signatureDer.size()) + "\n";
}

std::string CommentProblem(const std::string& comment) {
  if (comment.size() > kMaxCommentBytes) {
    return "说明文字过长 (最多 " + std::to_string(kMaxCommentBytes) + " 字节)";
  }
  // UTF-8 without control characters: what a terminal and the log pane show
  // as it stands.
  for (size_t i = 0; i < comment.size();) {
    const uint8_t c = static_cast<uint8_t>(comment[i]);
    if (c < 0x20 || c == 0x7F) return "说明文字不能含控制字符 (包括换行)";
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > comment.size()) return "说明文字不是有效的 UTF-8";
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<uint8_t>(comment[i + k]) & 0xC0) != 0x80) return "说明文字不是有效的 UTF-8";
    }
    // C1 control characters (U+0080..U+009F) move a terminal as C0 ones do.
    if (n == 2 && c == 0xC2 && static_cast<uint8_t>(comment[i + 1]) < 0xA0) {
      return "说明文字不能含控制字符 (包括换行)";
    }
    i += n;
  }
  return "";
}

bool ParseSignatureFile(const std::string& text, Statement* statement, std::string* statementBytes,
                        std::vector<uint8_t>* signatureDer) {
  // Exactly seven lines, each ended by LF.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) return false;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() != 7 || lines[0] != kStatementTag) return false;
  Statement s;
  std::string length, signature;
  if (!Field(lines[1], "sha256", &s.sha256) || !IsLowerHex(s.sha256, 64)) return false;
  if (!Field(lines[2], "length", &length) || !IsDecimal(length, &s.length)) return false;
  if (!Field(lines[3], "key-id", &s.keyId) || !IsLowerHex(s.keyId, 16)) return false;
  if (!Field(lines[4], "signed", &s.signedAt) || !IsUtcTime(s.signedAt)) return false;
  if (!Field(lines[5], "comment", &s.comment) || !CommentProblem(s.comment).empty()) return false;
  if (!Field(lines[6], "signature", &signature)) return false;
  std::vector<uint8_t> der;
  std::array<uint8_t, 64> raw;
  if (!Base64Decode(signature, &der) || !EcdsaSignatureToRaw(der, &raw)) return false;
  *statement = s;
  *statementBytes = text.substr(0, text.size() - lines[6].size() - 1);
  *signatureDer = std::move(der);
  return true;
}

std::string KeyIdOf(const std::vector<uint8_t>& publicDer) {
  P256PublicKey key;
  if (!ParseP256PublicKey(publicDer, &key)) return "";
  const std::vector<uint8_t> canonical = EncodeP256PublicKey(key);
  const Sha256Digest digest = Sha256(canonical.data(), canonical.size());
  return HexOf(digest.data(), 8);
}

bool ReadPublicKeyFile(const std::string& path, TrustedKey* key, std::string* error) {
  std::string text;
  if (!ReadSmallFile(path, kMaxKeyFileSize, &text)) {
    *error = "无法读取公钥文件: " + path;
    return false;
  }
  std::vector<uint8_t> der;
  if (!PemDecode(text, kPublicKeyLabel, &der) || KeyIdOf(der).empty() || !PublicKeyUsable(der)) {
    const std::string label = PemLabel(text);
    *error = label.find("PRIVATE KEY") != std::string::npos
                 ? "这是私钥, 不是公钥 (不要把私钥放在受信任密钥目录里): " + path
                 : "不是 ECDSA P-256 公钥 (PEM \"PUBLIC KEY\"): " + path;
    return false;
  }
  key->publicDer = std::move(der);
  key->keyId = KeyIdOf(key->publicDer);
  key->file = path;
  return true;
}

TrustStore LoadTrustStore(const std::vector<std::string>& folders) {
  TrustStore store;
  for (const std::string& folder : folders) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(PathFromUtf8(folder), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().extension() == ".pem") files.push_back(it->path());
    }
    // The same order on every host, so the first file of a key is always the one named.
    std::sort(files.begin(), files.end());
    for (const std::filesystem::path& file : files) {
      TrustedKey key;
      std::string error;
      if (!ReadPublicKeyFile(Utf8FromPath(file), &key, &error)) {
        store.problems.push_back(error);
        continue;
      }
      const bool known = std::any_of(store.keys.begin(), store.keys.end(),
                                     [&key](const TrustedKey& k) { return k.keyId == key.keyId; });
      if (!known) store.keys.push_back(std::move(key));
    }
  }
  return store;
}

std::vector<std::string> TrustedKeyFolders() {
  const char* value = std::getenv(kTrustedKeysVariable);
  if (value == nullptr) return PlatformTrustedKeyFolders();
#ifdef _WIN32
  const char separator = ';';
#else
  const char separator = ':';
#endif
  std::vector<std::string> folders;
  std::string list = value;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(separator, start);
    if (end == std::string::npos) end = list.size();
    if (end > start) folders.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

std::string SignaturePathFor(const std::string& packagePath) { return packagePath + kSignatureSuffix; }

void ReadSignatureFile(const std::string& packagePath, bool* present, std::string* text) {
  text->clear();
  std::error_code ec;
  const std::filesystem::path file = PathFromUtf8(SignaturePathFor(packagePath));
  // A link that leads nowhere is there all the same: someone put it there.
  *present = std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found &&
             !ec;
  if (*present && !ReadSmallFile(Utf8FromPath(file), kMaxSignatureFileSize, text)) text->clear();
}

SignatureCheck CheckSignature(const uint8_t* package, size_t size, const std::string* signatureFile,
                              const std::vector<TrustedKey>& trusted) {
  SignatureCheck check;
  if (signatureFile == nullptr) {
    check.state = SignatureState::kUnsigned;
    return check;
  }
  Statement statement;
  std::string statementBytes;
  std::vector<uint8_t> signature;
  if (!ParseSignatureFile(*signatureFile, &statement, &statementBytes, &signature)) {
    check.state = SignatureState::kCorrupt;
    return check;
  }
  check.keyId = statement.keyId;
  check.comment = statement.comment;
  check.signedAt = statement.signedAt;

  const Sha256Digest digest = Sha256(package, size);
  const bool namesThisPackage = statement.length == size && statement.sha256 == HexOf(digest.data(), digest.size());
  if (trusted.empty()) {
    check.state = namesThisPackage ? SignatureState::kNotChecked : SignatureState::kMismatch;
    return check;
  }
  const auto key = std::find_if(trusted.begin(), trusted.end(),
                                [&statement](const TrustedKey& k) { return k.keyId == statement.keyId; });
  if (key == trusted.end()) {
    check.state = SignatureState::kUnknownKey;
    return check;
  }
  // The statement first: only a statement the key signed says anything about
  // the package.
  const bool authentic = VerifyMessage(key->publicDer,
                                       reinterpret_cast<const uint8_t*>(statementBytes.data()),
                                       statementBytes.size(), signature);
  if (!authentic || !namesThisPackage) {
    check.state = SignatureState::kMismatch;
    return check;
  }
  check.state = SignatureState::kGood;
  check.trustedFile = key->file;
  return check;
}

bool SignatureRefuses(const SignatureCheck& check, size_t trustedKeys) {
  return trustedKeys > 0 && check.state != SignatureState::kGood;
}

std::string SignatureRefusalText(const SignatureCheck& check) {
  switch (check.state) {
    case SignatureState::kUnsigned:
      return "固件包没有签名 (缺少 .sig 文件), 已拒绝!";
    case SignatureState::kCorrupt:
      return "固件包的签名文件已损坏, 已拒绝!";
    case SignatureState::kMismatch:
      return "固件包与签名不符 (已被改动), 已拒绝!";
    case SignatureState::kUnknownKey:
      return Replace("签名密钥不受信任 (密钥ID %s), 已拒绝!", check.keyId);
    default:
      return "";
  }
}

std::string SignatureLogLine(const SignatureCheck& check) {
  switch (check.state) {
    case SignatureState::kUnsigned:
      return "固件包没有签名";
    case SignatureState::kCorrupt:
      return "固件包的签名文件已损坏";
    case SignatureState::kMismatch:
      return "固件包与签名不符";
    case SignatureState::kUnknownKey:
      return Replace("签名密钥不受信任 (密钥ID %s)", check.keyId);
    case SignatureState::kGood:
      return Replace("固件包签名有效 (密钥ID %s)", check.keyId) +
             (check.comment.empty() ? "" : ": " + check.comment);
    case SignatureState::kNotChecked:
      return Replace("固件包已签名 (密钥ID %s), 无受信任密钥, 未验证", check.keyId);
  }
  return "";
}

std::string SignatureOverrideLogLine(const SignatureCheck& check) {
  return "签名检查未通过 (" + SignatureLogLine(check) + "), 按 --allow-unsigned 继续";
}

SignatureVerdict CheckPackageSignature(const uint8_t* package, size_t size,
                                       const std::string& packagePath,
                                       const std::vector<std::string>& folders, bool allowUnsigned) {
  SignatureVerdict verdict;
  TrustStore trust = LoadTrustStore(folders);
  verdict.trustedKeys = trust.keys.size();
  verdict.keyProblems = std::move(trust.problems);
  bool present = false;
  std::string text;
  // A package made in memory has no file beside which a signature could lie.
  if (!packagePath.empty()) ReadSignatureFile(packagePath, &present, &text);
  verdict.check = CheckSignature(package, size, present ? &text : nullptr, trust.keys);
  const bool refuses = SignatureRefuses(verdict.check, verdict.trustedKeys);
  verdict.overridden = refuses && allowUnsigned;
  verdict.refused = refuses && !allowUnsigned;
  return verdict;
}

std::vector<std::string> SignatureLogLines(const SignatureVerdict& verdict) {
  std::vector<std::string> lines;
  for (const std::string& problem : verdict.keyProblems) lines.push_back("忽略受信任密钥: " + problem);
  if (verdict.overridden) lines.push_back(SignatureOverrideLogLine(verdict.check));
  else if (verdict.refused) lines.push_back(SignatureRefusalText(verdict.check));
  else lines.push_back(SignatureLogLine(verdict.check));
  return lines;
}

const char* SignatureStateName(SignatureState state) {
  switch (state) {
    case SignatureState::kUnsigned: return "unsigned";
    case SignatureState::kCorrupt: return "corrupt";
    case SignatureState::kMismatch: return "mismatch";
    case SignatureState::kUnknownKey: return "unknown_key";
    case SignatureState::kGood: return "good";
    case SignatureState::kNotChecked: return "not_checked";
  }
  return "";
}

}  // namespace talvox::signing
