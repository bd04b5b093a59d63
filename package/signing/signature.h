// Detached package signatures: NAME.ekf.sig beside NAME.ekf, so that the
// package format and every package already out there stay as they are.
//
// The signature file is text (UTF-8, LF line ends): a statement of six lines,
// then one line with the signature.
//
//   talvox-package-signature-v1
//   sha256: <64 lower-case hex digits: SHA-256 of the whole package file>
//   length: <the package file's length in bytes, decimal>
//   key-id: <16 lower-case hex digits: the first 8 bytes of SHA-256 of the key's DER SubjectPublicKeyInfo>
//   signed: <UTC time, YYYY-MM-DDTHH:MM:SSZ>
//   comment: <free text without control characters, at most 200 bytes; may be empty>
//   signature: <base64 of the DER ECDSA P-256 signature over the statement's bytes>
//
// The signature covers exactly the bytes of the first six lines with their
// LF, so `openssl dgst -sha256 -verify` checks it (docs/package-signing.md).
//
// This file is portable: the trust decision, the statement and the messages.
// The primitive is behind crypto.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talvox::signing {

constexpr const char* kSignatureSuffix = ".sig";
constexpr const char* kStatementTag = "talvox-package-signature-v1";
constexpr size_t kMaxCommentBytes = 200;
// A signature file is a few hundred bytes; anything far larger is not one.
constexpr uint64_t kMaxSignatureFileSize = 4096;
// The environment variable that replaces the platform's trusted-key folders
// (a list separated like PATH: ':' on POSIX hosts, ';' on Windows; empty: none).
constexpr const char* kTrustedKeysVariable = "TALVOX_TRUSTED_KEYS";

struct Statement {
  std::string sha256;   // 64 hex digits
  uint64_t length = 0;
  std::string keyId;    // 16 hex digits
  std::string signedAt; // YYYY-MM-DDTHH:MM:SSZ
  std::string comment;
};

// The statement's exact bytes (six lines, each ending in LF).
std::string FormatStatement(const Statement& statement);
// The whole signature file: the statement and the signature line.
std::string FormatSignatureFile(const Statement& statement, const std::vector<uint8_t>& signatureDer);
// Splits a signature file into its statement (parsed, and its exact bytes)
// and the DER signature. False for anything that is not exactly that layout:
// another tag, a missing, extra or reordered field, a malformed value, CR
// line ends, bad base64, a signature that is not a DER ECDSA-Sig-Value.
bool ParseSignatureFile(const std::string& text, Statement* statement, std::string* statementBytes,
                        std::vector<uint8_t>* signatureDer);

// A comment the statement can carry: no control characters, no more than
// kMaxCommentBytes bytes, valid UTF-8. Returns "" when fine, else why not.
std::string CommentProblem(const std::string& comment);

// The key id of a public key (DER SubjectPublicKeyInfo, P-256), or "" when
// it is not such a key. Computed over the canonical encoding, so the same
// key always has the same id.
std::string KeyIdOf(const std::vector<uint8_t>& publicDer);
std::string HexOf(const uint8_t* bytes, size_t size);

struct TrustedKey {
  std::string keyId;
  std::vector<uint8_t> publicDer;
  std::string file;  // where it was read (for messages)
};

// Reads a public key file: PEM "PUBLIC KEY" (SubjectPublicKeyInfo, P-256).
// False with *error (Chinese, naming the file) otherwise.
bool ReadPublicKeyFile(const std::string& path, TrustedKey* key, std::string* error);

// The trusted keys of a set of folders: every "*.pem" file directly inside
// each folder. A folder that does not exist is simply empty; a file that is
// not a usable public key is skipped and named in `problems`. A key found
// twice counts once.
struct TrustStore {
  std::vector<TrustedKey> keys;
  std::vector<std::string> problems;
};
TrustStore LoadTrustStore(const std::vector<std::string>& folders);

// The folders to read: those of TALVOX_TRUSTED_KEYS when it is set (even
// empty), else the platform's (PlatformTrustedKeyFolders).
std::vector<std::string> TrustedKeyFolders();

// What a package's signature says.
enum class SignatureState {
  kUnsigned,    // no NAME.ekf.sig
  kCorrupt,     // a signature file that cannot be read as one
  kMismatch,    // the statement is not what the key signed, or the package is not what it names
  kUnknownKey,  // signed by a key that is not trusted here
  kGood,        // signed by a trusted key, and the package is the one it names
  kNotChecked,  // signed, but no key is trusted here to check it with
};

struct SignatureCheck {
  SignatureState state = SignatureState::kUnsigned;
  std::string keyId;     // from the statement, when it was readable
  std::string comment;
  std::string signedAt;
  std::string trustedFile;  // kGood: the trusted key's file
};

// The signature file's path for a package path.
std::string SignaturePathFor(const std::string& packagePath);

// Reads NAME.ekf.sig beside `packagePath`. *present is false when there is no
// such file; a file that exists but cannot be read (a folder, too large, no
// permission) is present with empty text, which the check finds corrupt.
void ReadSignatureFile(const std::string& packagePath, bool* present, std::string* text);

// The trust decision over the package's bytes, its signature file (null when
// there is none) and the trusted keys. With no trusted key the signature is
// only read: kNotChecked for a readable one whose statement fits the package,
// kMismatch when it names another package.
SignatureCheck CheckSignature(const uint8_t* package, size_t size, const std::string* signatureFile,
                              const std::vector<TrustedKey>& trusted);

// Whether a check refuses the package: when at least one key is trusted,
// everything but kGood does.
bool SignatureRefuses(const SignatureCheck& check, size_t trustedKeys);

// The texts, the same in the dialog and on the command line. The refusal
// text says why a package is refused; the log line says what was found.
std::string SignatureRefusalText(const SignatureCheck& check);
std::string SignatureLogLine(const SignatureCheck& check);
// The log line when --allow-unsigned lets a refused package through.
std::string SignatureOverrideLogLine(const SignatureCheck& check);
// The check a job makes before it sends anything to a card: the package's
// bytes (as loaded: what would be written) against NAME.ekf.sig beside
// `packagePath` and the keys of `folders`.
struct SignatureVerdict {
  SignatureCheck check;
  size_t trustedKeys = 0;
  std::vector<std::string> keyProblems;  // trusted-key files that were skipped
  bool refused = false;     // the package must not be used
  bool overridden = false;  // it would have been, but --allow-unsigned lets it through
};
SignatureVerdict CheckPackageSignature(const uint8_t* package, size_t size,
                                       const std::string& packagePath,
                                       const std::vector<std::string>& folders, bool allowUnsigned);
// The log lines of a verdict: skipped key files, what was found, and the
// override or the refusal.
std::vector<std::string> SignatureLogLines(const SignatureVerdict& verdict);

// A short name of the state for JSON ("unsigned", "corrupt", "mismatch",
// "unknown_key", "good", "not_checked").
const char* SignatureStateName(SignatureState state);

}  // namespace talvox::signing
