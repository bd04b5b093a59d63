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
// The environment variable that adds trusted-key folders to the platform's
// (a list separated like PATH: ':' on POSIX hosts, ';' on Windows). The
// command line reads it; the dialog does not.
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

struct TrustedKey {
  std::string keyId;
  std::vector<uint8_t> publicDer;
  std::string file;  // where it was read (for messages)
};

// Reads a public key file: PEM "PUBLIC KEY" (SubjectPublicKeyInfo, P-256).
// False with *error (Chinese, naming the file) otherwise. `noFollow`: a
// symbolic link at `path` is refused (the caller has resolved it).
bool ReadPublicKeyFile(const std::string& path, TrustedKey* key, std::string* error,
                       bool noFollow = false);

// A folder of trusted keys. One the user named (TALVOX_TRUSTED_KEYS, a
// test) must be there; one of the platform's may be missing, which is simply
// no key.
struct TrustFolder {
  TrustFolder(std::string folder, bool mustExist = true)
      : path(std::move(folder)), named(mustExist) {}
  std::string path;
  bool named;
};

// Whether `name` is a key file's name: "*.pem" (on Windows in any case, as
// the file system there compares names).
bool IsKeyFileName(const std::string& name);

// The trusted keys of a set of folders: every "*.pem" file directly inside
// each folder, symbolic links resolved. A trust setup that is there but
// cannot be read or used fails closed: a folder that cannot be listed or is
// not a folder, a named folder that is missing, a key file that cannot be
// read or is not a public key (a private key put there by mistake), and a
// folder or key that others than its owner could have written (the
// platform's rule, PlatformTrustProblem) are `failures`, and every job is
// refused while there is one. Other files in a folder are `ignored`, each
// with the reason. The same key (the same DER) in two files counts once; two
// different keys with the same key id are both kept.
struct TrustStore {
  std::vector<TrustedKey> keys;
  std::vector<std::string> folders;   // the folders that were read
  std::vector<std::string> failures;  // "PATH: why", each refuses
  std::vector<std::string> ignored;   // "PATH: why", files not taken
};
TrustStore LoadTrustStore(const std::vector<TrustFolder>& folders);

// The folders to read: the platform's (PlatformTrustedKeyFolders), then, when
// `withVariable`, those TALVOX_TRUSTED_KEYS names. The variable only adds:
// the machine's folder is always read. The dialog passes false.
std::vector<TrustFolder> TrustedKeyFolders(bool withVariable = true);

// What a package's signature says.
enum class SignatureState {
  kUnsigned,    // no NAME.ekf.sig
  kCorrupt,     // a signature file that cannot be read as one
  kMismatch,    // the statement is not what the key signed, or the package is not what it names
  kUnknownKey,  // signed by a key that is not trusted here
  kGood,        // signed by a trusted key, and the package is the one it names
  kNotChecked,  // signed, but no key is trusted here to check it with
  kTrustUnusable,  // a trust setup is there but cannot be read or used: refused whatever the signature
};

struct SignatureCheck {
  SignatureState state = SignatureState::kUnsigned;
  std::string keyId;     // from the statement, when it was readable
  std::string comment;
  std::string signedAt;
  std::string trustedFile;  // kGood: the trusted key's file
  std::string trustProblem;  // kTrustUnusable: the first of the trust store's failures
  std::string readError;     // a signature file that is there but could not be read: why
};

// The signature file's path for a package path.
std::string SignaturePathFor(const std::string& packagePath);

// Reads NAME.ekf.sig beside `packagePath`. *present is false when there is no
// such file; a file that exists but cannot be read (a folder, too large, no
// permission, a read error) is present with empty text, which the check finds
// corrupt, and *readError (when given) says why.
void ReadSignatureFile(const std::string& packagePath, bool* present, std::string* text,
                       std::string* readError = nullptr);

// The trust decision over the package's bytes, its signature file (null when
// there is none) and the trusted keys. With no trusted key the signature is
// only read: kNotChecked for a readable one whose statement fits the package,
// kMismatch when it names another package. Every trusted key with the
// statement's key id is tried.
SignatureCheck CheckSignature(const uint8_t* package, size_t size, const std::string* signatureFile,
                              const std::vector<TrustedKey>& trusted);

// Whether a check refuses the package: kTrustUnusable always; when at least
// one key is trusted, everything but kGood does.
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
  TrustStore trust;         // the folders, keys, failures and files not taken
  bool refused = false;     // the package must not be used
  bool overridden = false;  // it would have been, but --allow-unsigned lets it through
};
SignatureVerdict CheckPackageSignature(const uint8_t* package, size_t size,
                                       const std::string& packagePath,
                                       const std::vector<TrustFolder>& folders, bool allowUnsigned);
// The same over keys the caller read (`talvox package verify --key`).
SignatureVerdict CheckPackageSignature(const uint8_t* package, size_t size,
                                       const std::string& packagePath, TrustStore trust,
                                       bool allowUnsigned);
// The log lines of a verdict: the trust folders and keys that were used, the
// trust failures and the files not taken, what was found, and the override
// or the refusal.
std::vector<std::string> SignatureLogLines(const SignatureVerdict& verdict);

// A short name of the state for JSON ("unsigned", "corrupt", "mismatch",
// "unknown_key", "good", "not_checked", "trust_unusable").
const char* SignatureStateName(SignatureState state);

}  // namespace talvox::signing
