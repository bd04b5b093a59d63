#include "package/signing/signature.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/file_io.h"
#include "package/signing/crypto.h"
#include "package/signing/key_encoding.h"
#include "base/utf8_path.h"
#include "base/text.h"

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

// A file-system error in the user's words.
std::string ErrorReason(const std::error_code& ec) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return "没有权限";
  }
  if (ec == std::errc::no_such_file_or_directory) return "不存在";
  if (ec == std::errc::not_a_directory) return "路径中有一部分不是目录";
  if (ec == std::errc::too_many_symbolic_link_levels) return "符号链接层数过多";
  if (ec == std::errc::io_error) return "读取出错 (输入/输出错误)";
  return "系统错误 " + std::to_string(ec.value()) + " (" + ec.message() + ")";
}

// "PATH" or, for a link, "PATH (-> TARGET)": a message names what the user
// put there and what it leads to.
std::string Named(const std::string& path, const std::filesystem::path& resolved) {
  std::error_code ec;
  const bool link = std::filesystem::is_symlink(std::filesystem::symlink_status(PathFromUtf8(path), ec));
  return link ? path + " (-> " + Utf8FromPath(resolved) + ")" : path;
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
    // Lead bytes C2..F4 only: C0 and C1 begin overlong forms of ASCII, F5 and
    // above code points beyond U+10FFFF.
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : (c >> 4) == 14 ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > comment.size()) return "说明文字不是有效的 UTF-8";
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<uint8_t>(comment[i + k]) & 0xC0) != 0x80) return "说明文字不是有效的 UTF-8";
    }
    // The second byte's range rules out the rest: overlong three- and
    // four-byte forms (E0 80..9F, F0 80..8F), the UTF-16 surrogates
    // U+D800..DFFF (ED A0..BF) and code points above U+10FFFF (F4 90..BF).
    const uint8_t second = n > 1 ? static_cast<uint8_t>(comment[i + 1]) : 0;
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) ||
        (c == 0xF0 && second < 0x90) || (c == 0xF4 && second > 0x8F)) {
      return "说明文字不是有效的 UTF-8";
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
  return HexBytes(digest.data(), 8);
}

bool ReadPublicKeyFile(const std::string& path, TrustedKey* key, std::string* error,
                       bool noFollow) {
  std::string text;
  if (!ReadFileBounded(path, kMaxKeyFileSize, &text, error, ReadOptions{noFollow})) return false;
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

bool IsKeyFileName(const std::string& name) {
  const std::string suffix = ".pem";
  if (name.size() <= suffix.size()) return false;
  std::string end = name.substr(name.size() - suffix.size());
#ifdef _WIN32
  std::transform(end.begin(), end.end(), end.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
#endif
  return end == suffix;
}

namespace {

// One key file of a trust folder: a failure when it is there to be trusted
// and cannot be, else its key (once per DER).
void TakeKeyFile(const std::filesystem::path& file, TrustStore* store) {
  namespace fs = std::filesystem;
  const std::string path = Utf8FromPath(file);
  std::error_code ec;
  // A link is followed to its end here, once; the checks and the read are of
  // that file, which is opened without following anything further.
  const fs::path resolved = fs::canonical(file, ec);
  if (ec) {
    store->failures.push_back("无法读取受信任公钥 " + path + ": " + ErrorReason(ec));
    return;
  }
  const std::string problem = PlatformTrustProblem(Utf8FromPath(resolved), false);
  if (!problem.empty()) {
    store->failures.push_back("受信任公钥 " + Named(path, resolved) + " 不可信: " + problem);
    return;
  }
  TrustedKey key;
  std::string error;
  const std::string target = Utf8FromPath(resolved);
  if (!ReadPublicKeyFile(target, &key, &error, true)) {
    // Named as the user put it there (and where it leads).
    const size_t at = error.find(target);
    if (at != std::string::npos) error.replace(at, target.size(), Named(path, resolved));
    store->failures.push_back(error);
    return;
  }
  key.file = path;
  const bool known = std::any_of(store->keys.begin(), store->keys.end(), [&key](const TrustedKey& k) {
    return k.publicDer == key.publicDer;
  });
  if (!known) store->keys.push_back(std::move(key));
}

void TakeFolder(const TrustFolder& folder, TrustStore* store) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path given = PathFromUtf8(folder.path);
  const fs::file_status status = fs::status(given, ec);
  if (!fs::exists(status) && (!ec || ec == std::errc::no_such_file_or_directory)) {
    // The platform's folder that nobody made holds no key; one the user named
    // and that is not there is a mistake that must not switch checking off.
    if (folder.named) store->failures.push_back("受信任密钥目录不存在: " + folder.path);
    return;
  }
  const fs::path resolved = fs::canonical(given, ec);
  if (ec) {
    store->failures.push_back("无法访问受信任密钥目录 " + folder.path + ": " + ErrorReason(ec));
    return;
  }
  const std::string name = Named(folder.path, resolved);
  if (!fs::is_directory(status)) {
    store->failures.push_back("受信任密钥目录不是目录: " + name);
    return;
  }
  const std::string problem = PlatformTrustProblem(Utf8FromPath(resolved), true);
  if (!problem.empty()) {
    store->failures.push_back("受信任密钥目录 " + name + " 不可信: " + problem);
    return;
  }
  std::vector<fs::path> files;
  fs::directory_iterator it(resolved, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
  if (ec) {
    store->failures.push_back("无法列出受信任密钥目录 " + name + ": " + ErrorReason(ec));
    return;
  }
  store->folders.push_back(folder.path);
  // The same order on every host, so the first file of a key is always the one named.
  std::sort(files.begin(), files.end());
  for (const fs::path& entry : files) {
    // Named as listed, inside the folder as given.
    const fs::path file = given / entry.filename();
    const std::string path = Utf8FromPath(file);
    if (!IsKeyFileName(Utf8FromPath(entry.filename()))) {
      store->ignored.push_back(path + ": 文件名不以 .pem 结尾, 未使用");
    } else if (std::error_code dirError; fs::is_directory(file, dirError)) {
      store->ignored.push_back(path + ": 是目录, 未使用");
    } else {
      TakeKeyFile(file, store);
    }
  }
}

}  // namespace

TrustStore LoadTrustStore(const std::vector<TrustFolder>& folders) {
  TrustStore store;
  for (const TrustFolder& folder : folders) {
    // Nothing a folder holds may end the program: a name the platform cannot
    // convert (or memory running out) is a trust problem like any other.
    try {
      TakeFolder(folder, &store);
    } catch (const std::exception& e) {
      store.failures.push_back("无法读取受信任密钥目录 " + folder.path + ": " + e.what());
    }
  }
  return store;
}

std::vector<TrustFolder> TrustedKeyFolders(bool withVariable) {
  std::vector<TrustFolder> folders;
  for (const std::string& folder : PlatformTrustedKeyFolders()) folders.emplace_back(folder, false);
  const char* value = withVariable ? std::getenv(kTrustedKeysVariable) : nullptr;
  if (value == nullptr) return folders;
#ifdef _WIN32
  const char separator = ';';
#else
  const char separator = ':';
#endif
  std::string list = value;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(separator, start);
    if (end == std::string::npos) end = list.size();
    if (end > start) folders.emplace_back(list.substr(start, end - start), true);
    start = end + 1;
  }
  return folders;
}

std::string SignaturePathFor(const std::string& packagePath) { return packagePath + kSignatureSuffix; }

void ReadSignatureFile(const std::string& packagePath, bool* present, std::string* text,
                       std::string* readError) {
  text->clear();
  if (readError) readError->clear();
  std::error_code ec;
  const std::string path = SignaturePathFor(packagePath);
  // A link that leads nowhere is there all the same: someone put it there.
  std::filesystem::file_type type = std::filesystem::file_type::unknown;
  try {
    type = std::filesystem::symlink_status(PathFromUtf8(path), ec).type();
  } catch (const std::exception&) {
    // A name that cannot be converted: the reader below says so.
  }
  *present = type != std::filesystem::file_type::not_found;
  if (!*present) return;
  std::string error;
  if (!ReadFileBounded(path, kMaxSignatureFileSize, text, &error)) {
    text->clear();
    if (readError) *readError = error;
  }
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
  const bool namesThisPackage = statement.length == size && statement.sha256 == HexBytes(digest.data(), digest.size());
  if (trusted.empty()) {
    check.state = namesThisPackage ? SignatureState::kNotChecked : SignatureState::kMismatch;
    return check;
  }
  // The key id is a hint, not a name: two keys may share one (by chance, or
  // a key made to collide), so every key with the id is tried. The statement
  // first: only a statement a key signed says anything about the package.
  const TrustedKey* signer = nullptr;
  bool idKnown = false;
  for (const TrustedKey& key : trusted) {
    if (key.keyId != statement.keyId) continue;
    idKnown = true;
    if (VerifyMessage(key.publicDer, reinterpret_cast<const uint8_t*>(statementBytes.data()),
                      statementBytes.size(), signature)) {
      signer = &key;
      break;
    }
  }
  if (!idKnown) {
    check.state = SignatureState::kUnknownKey;
    return check;
  }
  if (signer == nullptr || !namesThisPackage) {
    check.state = SignatureState::kMismatch;
    return check;
  }
  check.state = SignatureState::kGood;
  check.trustedFile = signer->file;
  return check;
}

bool SignatureRefuses(const SignatureCheck& check, size_t trustedKeys) {
  if (check.state == SignatureState::kTrustUnusable) return true;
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
    case SignatureState::kTrustUnusable:
      return "受信任密钥的配置无法使用 (" + check.trustProblem + "), 已拒绝!";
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
    case SignatureState::kTrustUnusable:
      return "受信任密钥的配置无法使用: " + check.trustProblem;
  }
  return "";
}

std::string SignatureOverrideLogLine(const SignatureCheck& check) {
  return "签名检查未通过 (" + SignatureLogLine(check) + "), 按 --allow-unsigned 继续";
}

SignatureVerdict CheckPackageSignature(const uint8_t* package, size_t size,
                                       const std::string& packagePath,
                                       const std::vector<TrustFolder>& folders, bool allowUnsigned) {
  return CheckPackageSignature(package, size, packagePath, LoadTrustStore(folders), allowUnsigned);
}

SignatureVerdict CheckPackageSignature(const uint8_t* package, size_t size,
                                       const std::string& packagePath, TrustStore trust,
                                       bool allowUnsigned) {
  SignatureVerdict verdict;
  verdict.trustedKeys = trust.keys.size();
  verdict.trust = std::move(trust);
  bool present = false;
  std::string text, readError;
  // A package made in memory has no file beside which a signature could lie.
  if (!packagePath.empty()) ReadSignatureFile(packagePath, &present, &text, &readError);
  verdict.check = CheckSignature(package, size, present ? &text : nullptr, verdict.trust.keys);
  verdict.check.readError = readError;
  // A trust setup that is there but cannot be used says nothing about which
  // packages it would take: every one is refused until it is put right.
  if (!verdict.trust.failures.empty()) {
    verdict.check.state = SignatureState::kTrustUnusable;
    verdict.check.trustProblem = verdict.trust.failures.front();
  }
  const bool refuses = SignatureRefuses(verdict.check, verdict.trustedKeys);
  verdict.overridden = refuses && allowUnsigned;
  verdict.refused = refuses && !allowUnsigned;
  return verdict;
}

std::vector<std::string> SignatureLogLines(const SignatureVerdict& verdict) {
  std::vector<std::string> lines;
  const TrustStore& trust = verdict.trust;
  for (const std::string& folder : trust.folders) lines.push_back("受信任密钥目录: " + folder);
  for (const TrustedKey& key : trust.keys) {
    lines.push_back("受信任密钥: 密钥ID " + key.keyId + " (" + key.file + ")");
  }
  for (const std::string& failure : trust.failures) lines.push_back("受信任密钥无法使用: " + failure);
  for (const std::string& file : trust.ignored) lines.push_back("受信任密钥目录中的文件未使用: " + file);
  if (!verdict.check.readError.empty()) lines.push_back(verdict.check.readError);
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
    case SignatureState::kTrustUnusable: return "trust_unusable";
  }
  return "";
}

}  // namespace talvox::signing
