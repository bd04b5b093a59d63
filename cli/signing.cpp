// `talvox package keygen`, `sign` and `verify`: the release engineer's side of
// the detached package signatures (docs/package-signing.md), with the same
// code that update, verify and the dialog check them with.
//
// Exit codes: 0 success (verify: signed by a trusted key); 1 refused (verify:
// unsigned, unknown key, mismatch, corrupt, or no key to check with; sign: a
// package the tool would refuse); 2 usage or file errors.
#include "cli/signing.h"

#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "cli/command_output.h"
#include "cli/input_file.h"
#include "cli/messages.h"
#include "base/file_io.h"
#include "package/package.h"
#include "package/signing/crypto.h"
#include "package/signing/key_encoding.h"
#include "base/utf8_path.h"

namespace talvox::cli {
namespace {

using Json = nlohmann::json;
enum ExitCode { kExitOk = 0, kExitRefused = 1, kExitUsage = 2 };

constexpr const char* kPrivateKeyLabel = "PRIVATE KEY";
constexpr const char* kPublicKeyLabel = "PUBLIC KEY";

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(PathFromUtf8(path), ec).type() !=
             std::filesystem::file_type::not_found && !ec;
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  char text[32] = "";
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  return text;
}

// The public key's file beside a private key OUT: "NAME.pub.pem" for
// "NAME.pem", else "OUT.pub.pem".
std::string PublicKeyPathFor(const std::string& privatePath) {
  const std::string suffix = ".pem";
  if (privatePath.size() > suffix.size() &&
      privatePath.compare(privatePath.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return privatePath.substr(0, privatePath.size() - suffix.size()) + ".pub.pem";
  }
  return privatePath + ".pub.pem";
}

// Reads a PKCS#8 private key. The text and the key's DER are the caller's to
// wipe (the DER) or are wiped here (the text).
bool ReadPrivateKey(const std::string& path, std::vector<uint8_t>* der, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!ReadInputFile(path, &bytes, error)) return false;
  std::string text(bytes.begin(), bytes.end());
  signing::Wipe(bytes);
  const std::string label = signing::PemLabel(text);
  const bool decoded = signing::PemDecode(text, kPrivateKeyLabel, der);
  signing::Wipe(text.data(), text.size());
  if (decoded) return true;
  if (label == "ENCRYPTED PRIVATE KEY") {
    *error = "不支持加了密码的私钥, 请用未加密的 PKCS#8 私钥 (PEM \"PRIVATE KEY\"): " + path;
  } else if (label == "EC PRIVATE KEY") {
    *error = "私钥是旧的 SEC1 格式, 请先转换为 PKCS#8: openssl pkcs8 -topk8 -nocrypt -in " + path +
             " -out NEW.pem";
  } else if (label == kPublicKeyLabel) {
    *error = "这是公钥, 签名需要私钥: " + path;
  } else {
    *error = "不是 PEM \"PRIVATE KEY\" 私钥文件: " + path;
  }
  return false;
}

// ---- keygen ------------------------------------------------------------------

struct KeygenOptions {
  std::string output;
  bool json = false;
};

int RunKeygen(const KeygenOptions& o) {
  Output out(o.json);
  const std::string publicPath = PublicKeyPathFor(o.output);
  // A private key is never replaced: losing one strands every package it signed.
  for (const std::string& path : {o.output, publicPath}) {
    if (Exists(path)) return out.Finish(out.Error(kExitUsage, "文件已存在, 不会覆盖: " + path));
  }
  std::vector<uint8_t> privateDer, publicDer;
  std::string error;
  if (!signing::GenerateKeyPair(&privateDer, &publicDer, &error)) return out.Finish(out.Error(kExitUsage, error));
  std::string privatePem = signing::PemEncode(kPrivateKeyLabel, privateDer);
  signing::Wipe(privateDer);
  const bool written =
      WriteFileAtomically(o.output, reinterpret_cast<const uint8_t*>(privatePem.data()),
                          privatePem.size(), FileAccess::OwnerOnly, &error);
  signing::Wipe(privatePem.data(), privatePem.size());
  if (!written) return out.Finish(out.Error(kExitUsage, error));
  const std::string publicPem = signing::PemEncode(kPublicKeyLabel, publicDer);
  if (!WriteFileAtomically(publicPath, reinterpret_cast<const uint8_t*>(publicPem.data()),
                           publicPem.size(), FileAccess::AsUmaskAllows, &error)) {
    return out.Finish(out.Error(kExitUsage, error));
  }
  const std::string keyId = signing::KeyIdOf(publicDer);
  out.doc() = Json{{"private_key", o.output}, {"public_key", publicPath}, {"key_id", keyId}};
  out.Line(TerminalSafe("私钥: " + o.output + " (只有文件所有者可以读取; 请妥善保管, 不要外传)"));
  out.Line(TerminalSafe("公钥: " + publicPath + " (发布给升级工具所在的电脑, 放入受信任密钥目录)"));
  out.Line(TerminalSafe("密钥ID: " + keyId));
  return out.Finish(kExitOk);
}

// ---- sign --------------------------------------------------------------------

struct SignOptions {
  std::string key;
  std::string package;
  std::string comment;
  bool json = false;
};

int RunSign(const SignOptions& o) {
  Output out(o.json);
  const std::string problem = signing::CommentProblem(o.comment);
  if (!problem.empty()) return out.Finish(out.Error(kExitUsage, problem));
  // Only a package the tool accepts is worth a signature.
  LoadOutcome loaded = LoadPackageFile(o.package);
  if (!loaded.package) {
    return out.Finish(out.Error(PackageLoadExitCode(loaded.messageId),
                     PackageLoadError(loaded, o.package, o.json)));
  }
  std::vector<uint8_t> privateDer, publicDer, signature;
  std::string error;
  if (!ReadPrivateKey(o.key, &privateDer, &error)) return out.Finish(out.Error(kExitUsage, error));
  if (!signing::PublicKeyOf(privateDer, &publicDer, &error)) {
    signing::Wipe(privateDer);
    return out.Finish(out.Error(kExitUsage, error + ": " + o.key));
  }
  const FirmwarePackage& package = *loaded.package;
  const signing::Sha256Digest digest = signing::Sha256(package.data(), package.size());
  signing::Statement statement;
  statement.sha256 = signing::HexOf(digest.data(), digest.size());
  statement.length = package.size();
  statement.keyId = signing::KeyIdOf(publicDer);
  statement.signedAt = UtcNow();
  statement.comment = o.comment;
  const std::string text = signing::FormatStatement(statement);
  const bool signedOk = signing::SignMessage(
      privateDer, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &signature, &error);
  signing::Wipe(privateDer);
  if (!signedOk) return out.Finish(out.Error(kExitUsage, error));
  // The library's answer is checked before it goes out with a release.
  if (!signing::VerifyMessage(publicDer, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                              signature)) {
    return out.Finish(out.Error(kExitUsage, "签名自检失败, 未写出签名文件"));
  }
  const std::string file = signing::FormatSignatureFile(statement, signature);
  const std::string path = signing::SignaturePathFor(o.package);
  if (!WriteFileAtomically(path, reinterpret_cast<const uint8_t*>(file.data()), file.size(),
                           FileAccess::AsUmaskAllows, &error)) {
    return out.Finish(out.Error(kExitUsage, error));
  }
  out.doc() = Json{{"package", o.package},   {"signature", path},
                   {"key_id", statement.keyId}, {"sha256", statement.sha256},
                   {"length", statement.length}, {"signed_at", statement.signedAt},
                   {"comment", statement.comment}};
  out.Line(TerminalSafe("签名文件: " + path));
  out.Line(TerminalSafe("密钥ID: " + statement.keyId));
  out.Line(TerminalSafe("SHA-256: " + statement.sha256 + " (" + std::to_string(statement.length) + " 字节)"));
  return out.Finish(kExitOk);
}

// ---- verify ------------------------------------------------------------------

struct VerifyOptions {
  std::string package;
  std::vector<std::string> keys;
  bool json = false;
};

int RunVerify(const VerifyOptions& o) {
  Output out(o.json);
  LoadOutcome loaded = LoadPackageFile(o.package);
  if (!loaded.package) {
    return out.Finish(out.Error(PackageLoadExitCode(loaded.messageId),
                     PackageLoadError(loaded, o.package, o.json)));
  }
  // --key names the keys to trust for this check alone; without it, the
  // folders that update and the dialog read.
  std::vector<signing::TrustedKey> keys;
  signing::SignatureVerdict verdict;
  if (!o.keys.empty()) {
    for (const std::string& path : o.keys) {
      signing::TrustedKey key;
      std::string error;
      if (!signing::ReadPublicKeyFile(path, &key, &error)) return out.Finish(out.Error(kExitUsage, error));
      keys.push_back(std::move(key));
    }
    bool present = false;
    std::string text;
    signing::ReadSignatureFile(o.package, &present, &text);
    verdict.check = signing::CheckSignature(loaded.package->data(), loaded.package->size(),
                                            present ? &text : nullptr, keys);
    verdict.trustedKeys = keys.size();
    verdict.refused = signing::SignatureRefuses(verdict.check, keys.size());
  } else {
    verdict = signing::CheckPackageSignature(loaded.package->data(), loaded.package->size(),
                                             o.package, signing::TrustedKeyFolders(), false);
  }
  const bool good = verdict.check.state == signing::SignatureState::kGood;
  out.doc() = SignatureJson(verdict);
  out.doc()["package"] = o.package;
  out.doc()["signature_file"] = signing::SignaturePathFor(o.package);
  out.Line(TerminalSafe("固件包: " + o.package));
  out.Line(TerminalSafe("签名文件: " + signing::SignaturePathFor(o.package)));
  for (const std::string& line : signing::SignatureLogLines(verdict)) out.Line(TerminalSafe(line));
  if (good) {
    out.Line(TerminalSafe("签名时间: " + verdict.check.signedAt + "  公钥: " + verdict.check.trustedFile));
  } else if (verdict.trustedKeys == 0) {
    out.Line(TerminalSafe("没有受信任的密钥可用来验证: 用 --key 指定公钥, 或把公钥放入受信任密钥目录"));
  }
  return out.Finish(good ? kExitOk : kExitRefused);
}

}  // namespace

Json SignatureJson(const signing::SignatureVerdict& verdict) {
  const signing::SignatureCheck& check = verdict.check;
  const bool readable = !check.keyId.empty();
  const std::vector<std::string> lines = signing::SignatureLogLines(verdict);
  return Json{{"state", signing::SignatureStateName(check.state)},
              {"key_id", readable ? Json(check.keyId) : Json(nullptr)},
              {"comment", readable ? Json(check.comment) : Json(nullptr)},
              {"signed_at", readable ? Json(check.signedAt) : Json(nullptr)},
              {"trusted_keys", verdict.trustedKeys},
              {"refused", verdict.refused},
              {"allow_unsigned", verdict.overridden},
              {"message", lines.back()},
              {"skipped_keys", verdict.keyProblems}};
}

void AddAllowUnsignedOption(CLI::App* command, bool* allow) {
  command->add_flag("--allow-unsigned", *allow,
                    "本机配置了受信任的密钥时, 仍然使用没有签名、签名密钥不受信任或签名不符的固件包 "
                    "(日志和 JSON 中会注明)");
}

void AddSigningCommands(CLI::App* package, int* exitCode) {
  auto keygen = std::make_shared<KeygenOptions>();
  CLI::App* keygenCmd = package->add_subcommand(
      "keygen",
      "生成签名用的 ECDSA P-256 密钥对: 私钥写入 OUT (PEM \"PRIVATE KEY\", 只有所有者可读),\n"
      "公钥写入 OUT 旁的 NAME.pub.pem (PEM \"PUBLIC KEY\")。已有的文件不会被覆盖。\n"
      "退出码: 0 成功；2 文件已存在、无法写入或用法错误。");
  keygenCmd->add_option("OUT", keygen->output, "私钥文件")->required();
  keygenCmd->add_flag("--json", keygen->json, kJsonHelp);
  keygenCmd->callback([keygen, exitCode] { *exitCode = RunKeygen(*keygen); });

  auto sign = std::make_shared<SignOptions>();
  CLI::App* signCmd = package->add_subcommand(
      "sign",
      "用私钥 KEY 为固件包 PACKAGE 签名, 签名写入 PACKAGE.sig (固件包本身不变)。\n"
      "退出码: 0 成功；1 固件包被拒绝；2 文件读写错误、私钥不可用或用法错误。");
  signCmd->add_option("--key", sign->key, "私钥文件 (PEM \"PRIVATE KEY\")")->required();
  signCmd->add_option("PACKAGE", sign->package, "固件包 (.ekf)")->required();
  signCmd->add_option("--comment", sign->comment, "说明, 例如发布名称 (一行, 最多 200 字节)");
  signCmd->add_flag("--json", sign->json, kJsonHelp);
  signCmd->callback([sign, exitCode] { *exitCode = RunSign(*sign); });

  auto verify = std::make_shared<VerifyOptions>();
  CLI::App* verifyCmd = package->add_subcommand(
      "verify",
      "检查固件包 PACKAGE 的签名 PACKAGE.sig: 用 --key 指定的公钥, 没有 --key 时用受信任密钥目录\n"
      "(升级时用的同一组; 环境变量 TALVOX_TRUSTED_KEYS 可改为别的目录)。\n"
      "退出码: 0 由受信任的密钥签名且与固件包相符；1 没有签名、密钥不受信任、不符、签名文件损坏\n"
      "或没有可用的公钥；2 文件读写错误或用法错误。");
  verifyCmd->add_option("PACKAGE", verify->package, "固件包 (.ekf)")->required();
  verifyCmd->add_option("--key", verify->keys, "受信任的公钥文件 (PEM \"PUBLIC KEY\"); 可重复");
  verifyCmd->add_flag("--json", verify->json, kJsonHelp);
  verifyCmd->callback([verify, exitCode] { *exitCode = RunVerify(*verify); });
}

}  // namespace talvox::cli
