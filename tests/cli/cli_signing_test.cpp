// Signed packages from the command line: keygen, sign and verify; openssl
// checking our signatures and we checking its; update and verify refusing a
// package before anything reaches a served card.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/served_card.h"
#include "cli_support.h"
#include "package/signing/crypto.h"
#include "package/signing/key_encoding.h"
#include "package/signing/signature.h"

namespace talvox {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::JsonLines;
using test::Quote;
using test::Talvox;

// A folder with a copy of the sample package, a key pair A and a second key
// pair B; the trusted-key folder holds A's public key.
class SignedPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: a socket's path has room for about a hundred bytes.
    static int count = 0;
    dir_ = test::TempDir("CliSig" + std::to_string(++count));
    package_ = dir_ + "/fw.ekf";
    fs::copy_file(TALVOX_SAMPLE_EKF, package_);
    trusted_ = dir_ + "/trusted";
    fs::create_directories(trusted_);
    ::chmod(trusted_.c_str(), 0755);  // nobody else may write it, whatever the umask
    std::string out;
    ASSERT_EQ(Talvox("package keygen " + Quote(dir_ + "/a.pem"), &out), 0) << out;
    ASSERT_EQ(Talvox("package keygen " + Quote(dir_ + "/b.pem"), &out), 0) << out;
    fs::copy_file(dir_ + "/a.pub.pem", trusted_ + "/a.pub.pem");
  }
  // talvox with the test's trusted-key folder.
  int Trusting(const std::string& args, std::string* out) {
    return test::RunCommand("TALVOX_TRUSTED_KEYS=" + Quote(trusted_) + " " + TALVOX_CLI_PATH + " " +
                                args + " 2>/dev/null",
                            out);
  }
  void Sign(const std::string& key, const std::string& comment = "发布 1.0") {
    std::string out;
    ASSERT_EQ(Talvox("package sign --key " + Quote(key) + " " + Quote(package_) + " --comment " +
                         Quote(comment),
                     &out),
              0)
        << out;
  }
  static std::string KeyId(const std::string& key) {
    signing::TrustedKey trusted;
    std::string error;
    EXPECT_TRUE(signing::ReadPublicKeyFile(key, &trusted, &error)) << error;
    return trusted.keyId;
  }

  std::string dir_, package_, trusted_;
};

TEST_F(SignedPackage, KeygenWritesAPrivateKeyOnlyItsOwnerReadsAndNeverShowsIt) {
  std::string out;
  // Never over an existing key.
  EXPECT_EQ(Talvox("package keygen " + Quote(dir_ + "/a.pem"), &out, true), 2);
  ASSERT_EQ(Talvox("package keygen --json " + Quote(dir_ + "/c.pem"), &out, true), 0) << out;
  struct stat info {};
  ASSERT_EQ(::stat((dir_ + "/c.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::vector<uint8_t> key = test::ReadFileBytes(dir_ + "/c.pem");
  const std::string pem(key.begin(), key.end());
  ASSERT_NE(pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  // Neither the PEM nor a line of its base64 appears in what the command says.
  const std::string firstLine = pem.substr(pem.find('\n') + 1, 64);
  EXPECT_EQ(out.find("PRIVATE KEY-----"), std::string::npos) << out;
  EXPECT_EQ(out.find(firstLine), std::string::npos) << out;
  const Json doc = Json::parse(out, nullptr, false);
  EXPECT_EQ(doc["public_key"], dir_ + "/c.pub.pem");
  EXPECT_EQ(doc["key_id"].get<std::string>().size(), 16u);
}

// package verify: 0 signed by a trusted key, 1 every other state, 2 I/O.
TEST_F(SignedPackage, VerifyTellsEachStateApart) {
  const std::string a = dir_ + "/a.pub.pem", b = dir_ + "/b.pub.pem";
  std::string out;
  ASSERT_EQ(Talvox("package verify --json " + Quote(package_) + " --key " + Quote(a), &out), 1);
  EXPECT_EQ(Json::parse(out)["state"], "unsigned");
  Sign(dir_ + "/a.pem");
  struct Case {
    std::string name;
    std::string args;
    bool useFolder;
    int code;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"A's key", "--key " + Quote(a), false, 0, "good"},
      {"the trusted folder", "", true, 0, "good"},
      {"A or B", "--key " + Quote(b) + " --key " + Quote(a), false, 0, "good"},
      {"B only: an unknown key", "--key " + Quote(b), false, 1, "unknown_key"},
      {"no key at all", "", false, 1, "not_checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string args = "package verify --json " + Quote(package_) + " " + c.args;
    // With no --key, the host's folders: here the test's, or none.
    const int code = c.useFolder ? Trusting(args, &out) : Talvox(args, &out);
    EXPECT_EQ(code, c.code) << out;
    const Json doc = Json::parse(out, nullptr, false);
    EXPECT_EQ(doc["state"], c.state) << out;
  }
  // The statement changed after signing; then the signature cut short.
  std::vector<uint8_t> sig = test::ReadFileBytes(package_ + ".sig");
  std::string text(sig.begin(), sig.end());
  text.replace(text.find("发布 1.0"), std::string("发布 1.0").size(), "发布 2.0");
  test::WriteFileBytes(package_ + ".sig", std::vector<uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(Talvox("package verify --json " + Quote(package_) + " --key " + Quote(a), &out), 1);
  EXPECT_EQ(Json::parse(out)["state"], "mismatch");
  sig.resize(sig.size() - 20);
  test::WriteFileBytes(package_ + ".sig", sig);
  EXPECT_EQ(Talvox("package verify --json " + Quote(package_) + " --key " + Quote(a), &out), 1);
  EXPECT_EQ(Json::parse(out)["state"], "corrupt");
  // A package that is not there is an I/O error.
  EXPECT_EQ(Talvox("package verify " + Quote(dir_ + "/none.ekf") + " --key " + Quote(a), &out), 2);
  EXPECT_EQ(Talvox("package verify " + Quote(package_) + " --key " + Quote(dir_ + "/none.pem"), &out), 2);
}

TEST_F(SignedPackage, InfoShowsTheSignature) {
  Sign(dir_ + "/a.pem");
  std::string out;
  ASSERT_EQ(Trusting("package info --json " + Quote(package_), &out), 0);
  const Json doc = Json::parse(out, nullptr, false);
  EXPECT_EQ(doc["signature"]["state"], "good") << out;
  EXPECT_EQ(doc["signature"]["comment"], "发布 1.0");
  ASSERT_EQ(Trusting("package info " + Quote(package_), &out), 0);
  EXPECT_NE(out.find("签名: 固件包签名有效"), std::string::npos) << out;
}

// Ours checked by openssl with the commands of docs/package-signing.md, and
// a signature openssl made (its own key, its own statement) checked by us.
TEST_F(SignedPackage, OpensslAndThisToolCheckEachOther) {
  Sign(dir_ + "/a.pem");
  std::string out;
  const std::string sig = Quote(package_ + ".sig");
  EXPECT_EQ(test::RunCommand("cd " + Quote(dir_) + " && head -n 6 " + sig + " > statement.txt && " +
                                 "sed -n 's/^signature: //p' " + sig + " | base64 -d > signature.der && " +
                                 "openssl dgst -sha256 -verify a.pub.pem -signature signature.der statement.txt",
                             &out),
            0);
  EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;

  // openssl alone: a key, the statement, the signature.
  const std::string script =
      "cd " + Quote(dir_) + " && set -e\n"
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out o.pem 2>/dev/null\n"
      "openssl pkey -in o.pem -pubout -out o.pub.pem\n"
      "{ echo talvox-package-signature-v1\n"
      "  echo \"sha256: $(openssl dgst -sha256 -r fw.ekf | cut -c1-64)\"\n"
      "  echo \"length: $(wc -c < fw.ekf | tr -d ' ')\"\n"
      "  echo \"key-id: $(openssl pkey -pubin -in o.pub.pem -outform DER | openssl dgst -sha256 -r | cut -c1-16)\"\n"
      "  echo \"signed: $(date -u +%Y-%m-%dT%H:%M:%SZ)\"\n"
      "  echo 'comment: openssl'; } > o-statement.txt\n"
      "openssl dgst -sha256 -sign o.pem -out o-signature.der o-statement.txt\n"
      "{ cat o-statement.txt; echo \"signature: $(base64 -w0 o-signature.der)\"; } > fw.ekf.sig\n";
  ASSERT_EQ(test::RunCommand(script, &out), 0) << out;
  EXPECT_EQ(Talvox("package verify --json " + Quote(package_) + " --key " + Quote(dir_ + "/o.pub.pem"), &out), 0)
      << out;
  EXPECT_EQ(Json::parse(out)["comment"], "openssl");
  // And openssl's key signs with this tool.
  Sign(dir_ + "/o.pem");
  EXPECT_EQ(Talvox("package verify " + Quote(package_) + " --key " + Quote(dir_ + "/o.pub.pem"), &out), 0)
      << out;
}

// Against a served card in flashloader mode, which an update would write at
// once: a refused package leaves its flash and fuses as they were.
TEST_F(SignedPackage, UpdateAndVerifyRefuseBeforeTheCardIsTouched) {
  std::string out;
  // Another valid package, to stand where the signed one was.
  ASSERT_EQ(Talvox("package unpack " + Quote(package_) + " -o " + Quote(dir_ + "/core.bin"), &out), 0);
  std::vector<uint8_t> core = test::ReadFileBytes(dir_ + "/core.bin");
  core[100] ^= 0xFF;
  test::WriteFileBytes(dir_ + "/core2.bin", core);
  ASSERT_EQ(Talvox("package pack --core " + Quote(dir_ + "/core2.bin") + " -o " + Quote(dir_ + "/other.ekf"), &out), 0);

  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string state;
  };
  const std::string sig = package_ + ".sig";
  const std::vector<Case> cases = {
      {"unsigned", [&] { fs::remove(sig); }, "unsigned"},
      {"unknown key", [&] { Sign(dir_ + "/b.pem"); }, "unknown_key"},
      {"package replaced after signing",
       [&] {
         Sign(dir_ + "/a.pem");
         fs::copy_file(dir_ + "/other.ekf", package_, fs::copy_options::overwrite_existing);
       },
       "mismatch"},
      {"corrupt signature file",
       [&] { test::WriteFileBytes(sig, {'x', '\n'}); }, "corrupt"},
      {"a signature file whose read fails (a failing disk)",
       [&] {
         fs::remove(sig);
         fs::create_symlink("/proc/self/mem", sig);
       },
       "corrupt"},
      // A trust setup that cannot be used refuses even a good signature.
      {"a private key put in the trust folder",
       [&] {
         Sign(dir_ + "/a.pem");
         fs::copy_file(dir_ + "/b.pem", trusted_ + "/release.pem");
       },
       "trust_unusable"},
      {"a trusted key whose read fails",
       [&] {
         Sign(dir_ + "/a.pem");
         fs::create_symlink("/proc/self/mem", trusted_ + "/mem.pem");
       },
       "trust_unusable"},
      {"a trust folder anyone may write",
       [&] {
         Sign(dir_ + "/a.pem");
         ::chmod(trusted_.c_str(), 0777);
       },
       "trust_unusable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(TALVOX_SAMPLE_EKF, package_, fs::copy_options::overwrite_existing);
    fs::remove(sig);
    // The trust folder as SetUp made it: A's public key only.
    fs::remove_all(trusted_);
    fs::create_directories(trusted_);
    ::chmod(trusted_.c_str(), 0755);
    fs::copy_file(dir_ + "/a.pub.pem", trusted_ + "/a.pub.pem");
    c.prepare();
    for (const std::string command : {"update", "verify"}) {
      SCOPED_TRACE(command);
      test::ServedCard card(dir_, "--mode flashloader", command + ".sock");
      ASSERT_TRUE(card.ready());
      EXPECT_EQ(Trusting(command + " " + Quote(package_) + card.option() + " --json", &out), 1);
      std::vector<Json> events = JsonLines(out);
      ASSERT_FALSE(events.empty()) << out;
      EXPECT_EQ(events.back()["result"], -13) << out;
      EXPECT_EQ(events.back()["signature"]["state"], c.state) << out;
      // The message is the refusal, the same text the dialog shows.
      EXPECT_EQ(events.back()["message"], events.back()["signature"]["message"]) << out;
      EXPECT_NE(events.back()["message"].get<std::string>().find("已拒绝"), std::string::npos);
      // Nothing but the signature's event came before the end: no card, no log line.
      for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["event"], "signature") << out;
      card.Stop();
      std::string state;
      ASSERT_EQ(test::RunCommand(std::string(TALVOX_CLI_PATH) + " card inspect --json --state " +
                                     Quote(card.state()),
                                 &state),
                0);
      const Json inspected = Json::parse(state, nullptr, false);
      EXPECT_EQ(inspected["sectors_in_use"], 0) << state;
      EXPECT_FALSE(inspected["fuses"].contains("6")) << state;  // no boot fuse burnt
      fs::remove(card.state());
    }
  }
}

TEST_F(SignedPackage, ASignedPackageUpdatesAndAllowUnsignedSaysSo) {
  Sign(dir_ + "/a.pem");
  std::string out;
  {
    test::ServedCard card(dir_, "--mode flashloader", "good.sock");
    ASSERT_TRUE(card.ready());
    ASSERT_EQ(Trusting("update " + Quote(package_) + card.option(), &out), 0) << out;
    EXPECT_NE(out.find("固件包签名有效 (密钥ID " + KeyId(dir_ + "/a.pub.pem") + "): 发布 1.0"),
              std::string::npos)
        << out;
  }
  fs::remove(package_ + ".sig");
  test::ServedCard card(dir_, "--mode flashloader", "override.sock");
  ASSERT_TRUE(card.ready());
  ASSERT_EQ(Trusting("update " + Quote(package_) + card.option() + " --allow-unsigned --json", &out), 0)
      << out;
  std::vector<Json> events = JsonLines(out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["event"], "signature");
  EXPECT_EQ(events.front()["allow_unsigned"], true);
  EXPECT_EQ(events.back()["result"], 0);
  EXPECT_EQ(events.back()["signature"]["state"], "unsigned");
  EXPECT_EQ(events.back()["signature"]["allow_unsigned"], true);
  test::ServedCard text(dir_, "--mode flashloader", "text.sock");
  ASSERT_TRUE(text.ready());
  ASSERT_EQ(Trusting("update " + Quote(package_) + text.option() + " --allow-unsigned", &out), 0);
  EXPECT_NE(out.find("--allow-unsigned"), std::string::npos) << out;
}

// With no trusted key the tool works as before and says what it found.
TEST_F(SignedPackage, WithoutTrustedKeysTheUpdateRunsAndLogsTheSignature) {
  // A card restarts into its firmware after an update: one card per update.
  std::string out;
  test::ServedCard card(dir_, "--mode flashloader", "first.sock");
  ASSERT_TRUE(card.ready());
  ASSERT_EQ(Talvox("update " + Quote(package_) + card.option(), &out), 0) << out;
  EXPECT_NE(out.find("固件包没有签名"), std::string::npos) << out;
  Sign(dir_ + "/b.pem");
  test::ServedCard second(dir_, "--mode flashloader", "second.sock");
  ASSERT_TRUE(second.ready());
  ASSERT_EQ(Talvox("update " + Quote(package_) + second.option(), &out), 0) << out;
  EXPECT_NE(out.find("固件包已签名 (密钥ID " + KeyId(dir_ + "/b.pub.pem") + ")"), std::string::npos) << out;
}

// A signature file that cannot be read never ends the program, even with no
// trusted key: the job says why and goes on as an unsigned one would.
TEST_F(SignedPackage, AnUnreadableSignatureNeverEndsTheProgram) {
  fs::create_symlink("/proc/self/mem", package_ + ".sig");
  std::string out;
  EXPECT_EQ(Talvox("package verify --json " + Quote(package_), &out), 1) << out;
  EXPECT_EQ(Json::parse(out, nullptr, false)["state"], "corrupt") << out;
  test::ServedCard card(dir_, "--mode flashloader", "mem.sock");
  ASSERT_TRUE(card.ready());
  EXPECT_EQ(Talvox("update " + Quote(package_) + card.option(), &out, true), 0) << out;
  EXPECT_NE(out.find("无法读取 " + package_ + ".sig: 读取出错"), std::string::npos) << out;
}

// TALVOX_TRUSTED_KEYS naming a folder that is not there, or set empty, never
// turns the check off: the first refuses every job, the second adds nothing.
// The log and the JSON name the folders and keys that were used.
TEST_F(SignedPackage, TheVariableOnlyAddsTrustAndTheJobNamesWhatItUsed) {
  std::string out;
  const std::string missing = dir_ + "/no-such-folder";
  test::ServedCard card(dir_, "--mode flashloader", "var.sock");
  ASSERT_TRUE(card.ready());
  EXPECT_EQ(test::RunCommand("TALVOX_TRUSTED_KEYS=" + Quote(missing) + " " + TALVOX_CLI_PATH + " update " +
                                 Quote(package_) + card.option() + " --json 2>/dev/null",
                             &out),
            1);
  std::vector<Json> events = JsonLines(out);
  ASSERT_FALSE(events.empty()) << out;
  EXPECT_EQ(events.back()["result"], -13) << out;
  EXPECT_EQ(events.back()["signature"]["state"], "trust_unusable") << out;
  EXPECT_NE(events.back()["message"].get<std::string>().find(missing), std::string::npos) << out;

  Sign(dir_ + "/a.pem");
  ASSERT_EQ(Trusting("package verify --json " + Quote(package_), &out), 0) << out;
  const Json doc = Json::parse(out, nullptr, false);
  EXPECT_EQ(doc["trust_folders"], Json::array({trusted_})) << out;
  ASSERT_EQ(doc["keys"].size(), 1u) << out;
  EXPECT_EQ(doc["keys"][0]["key_id"], KeyId(dir_ + "/a.pub.pem"));
  EXPECT_EQ(doc["keys"][0]["file"], trusted_ + "/a.pub.pem");
  ASSERT_EQ(Trusting("package verify " + Quote(package_), &out), 0) << out;
  EXPECT_NE(out.find("受信任密钥目录: " + trusted_), std::string::npos) << out;
  EXPECT_NE(out.find("受信任密钥: 密钥ID " + KeyId(dir_ + "/a.pub.pem")), std::string::npos) << out;
}

// Two keygens at once for the same name: one makes the pair, the other fails
// and replaces nothing, so the private and the public key always belong
// together.
TEST_F(SignedPackage, KeygenNeverReplacesAKeyEvenWhenTwoRunAtOnce) {
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE(run);
    const std::string key = dir_ + "/race" + std::to_string(run) + ".pem";
    const std::string cli = std::string(TALVOX_CLI_PATH) + " package keygen " + Quote(key) + " >/dev/null 2>&1";
    std::string out;
    ASSERT_EQ(test::RunCommand("(" + cli + "; echo $? >" + Quote(key + ".1") + ") & (" + cli +
                                   "; echo $? >" + Quote(key + ".2") + ") & wait",
                               &out),
              0);
    const std::vector<uint8_t> first = test::ReadFileBytes(key + ".1"), second = test::ReadFileBytes(key + ".2");
    const std::string codes = std::string(first.begin(), first.end()) + std::string(second.begin(), second.end());
    EXPECT_TRUE(codes == "0\n2\n" || codes == "2\n0\n") << codes;
    std::vector<uint8_t> privateDer, publicDer, fromPrivate;
    const std::vector<uint8_t> privatePem = test::ReadFileBytes(key);
    ASSERT_TRUE(signing::PemDecode(std::string(privatePem.begin(), privatePem.end()), "PRIVATE KEY", &privateDer));
    std::string error;
    ASSERT_TRUE(signing::PublicKeyOf(privateDer, &fromPrivate, &error)) << error;
    signing::TrustedKey publicKey;
    ASSERT_TRUE(signing::ReadPublicKeyFile(dir_ + "/race" + std::to_string(run) + ".pub.pem", &publicKey, &error));
    EXPECT_EQ(publicKey.publicDer, fromPrivate) << "the pair came from two runs";
  }
}

// A pair that cannot be completed leaves no key behind: here the public key's
// name is too long for the file system, the private key's is not.
TEST_F(SignedPackage, KeygenLeavesNoHalfAPair) {
  const std::string name = std::string(223, 'k') + ".pem";  // 227 bytes
  std::string out;
  EXPECT_EQ(Talvox("package keygen " + Quote(dir_ + "/" + name), &out, true), 2) << out;
  EXPECT_FALSE(fs::exists(dir_ + "/" + name));
  EXPECT_EQ(test::EntriesIn(dir_), size_t{4 + 2}) << "a.pem, a.pub.pem, b.pem, b.pub.pem, fw.ekf, trusted";
}

}  // namespace
}  // namespace talvox
