// `talvox package ...` and `talvox czip ...` run as a user would run them:
// verdicts, exit codes, the JSON answers and bad input.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "package/crc32.h"
#include "package/pack/pack.h"
#include "package/package.h"
#include "cli/cli_support.h"
#include "support/test_support.h"
#include "tools/firmware_like.h"

namespace talvox {
namespace {

using test::Quote;
using test::Talvox;

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs a --json command; the whole of stdout must be one JSON object.
int TalvoxJson(const std::string& args, Json* doc) {
  std::string out;
  int code = Talvox(args + " --json", &out);
  Json parsed = Json::parse(out, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(parsed.is_object()) << args << "\n" << out;
  *doc = parsed.is_object() ? parsed : Json::object();
  return code;
}

std::string SampleFirmwarePath() {
  return (fs::path(TALVOX_SAMPLE_EKF).parent_path() / "sample_firmware.bin").string();
}

std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CliPackage, CheckAcceptsTheSample) {
  Json doc;
  ASSERT_EQ(TalvoxJson("package check " + Quote(TALVOX_SAMPLE_EKF), &doc), 0);
  EXPECT_EQ(doc["accepted"], true);
  EXPECT_TRUE(doc["message_id"].is_null());
  ASSERT_TRUE(doc["core_size"].is_number_integer());
  EXPECT_GT(doc["core_size"].get<int>(), 0);

  std::string out;
  EXPECT_EQ(Talvox("package check " + Quote(TALVOX_SAMPLE_EKF), &out), 0);
  EXPECT_NE(out.find("通过"), std::string::npos) << out;
}

struct BadPackageCase {
  const char* what;
  const char* fileName;
  // Writes the test's input into `path` (nothing: the file does not exist).
  void (*make)(const std::string& path);
  int exitCode;
  int messageId;
  bool coreSizeKnown;
};

std::vector<uint8_t> Sample() { return test::ReadFileBytes(TALVOX_SAMPLE_EKF); }

const BadPackageCase kBadPackages[] = {
    {"missing file", "missing.ekf", [](const std::string&) {}, 2, kMsgCannotOpen, false},
    {"directory", "folder.ekf", [](const std::string& p) { fs::create_directory(p); }, 2,
     kMsgCannotOpen, false},
    {"empty file", "empty.ekf", [](const std::string& p) { test::WriteFileBytes(p, {}); }, 1,
     kMsgBadPackage, false},
    {"truncated package", "truncated.ekf",
     [](const std::string& p) {
       std::vector<uint8_t> b = Sample();
       b.resize(b.size() / 2);
       test::WriteFileBytes(p, b);
     },
     1, kMsgBadPackage, true},
    {"bad CRC", "crc.ekf",
     [](const std::string& p) {
       std::vector<uint8_t> b = Sample();
       b[b.size() - 100] ^= 0x10;
       test::WriteFileBytes(p, b);
     },
     1, kMsgBadPackage, true},
    {"no [CORE.BIN]", "nocore.ekf",
     [](const std::string& p) {
       std::string error;
       test::WriteFileBytes(p, BuildPackage({{"OTHER.BIN", {1, 2, 3}}}, &error));
     },
     1, kMsgNoFirmware, true},
};

class CliBadPackage : public testing::TestWithParam<BadPackageCase> {};

TEST_P(CliBadPackage, CheckRefusesWithTheDialogsMessage) {
  const BadPackageCase& c = GetParam();
  std::string dir = test::TempDir(std::string("cli_bad_") + c.fileName);
  std::string path = dir + "/" + c.fileName;
  c.make(path);

  Json doc;
  EXPECT_EQ(TalvoxJson("package check " + Quote(path), &doc), c.exitCode) << c.what;
  EXPECT_EQ(doc["accepted"], false) << c.what;
  EXPECT_EQ(doc["message_id"], c.messageId) << c.what;
  EXPECT_EQ(doc["core_size"].is_number_integer(), c.coreSizeKnown) << c.what;
  ASSERT_TRUE(doc["message"].is_string()) << c.what;
  EXPECT_EQ(doc["message"].get<std::string>(), FormatPackageMessage(c.messageId, c.fileName))
      << c.what;

  // The human form shows the same text on one line: the dialog's blank lines
  // around the file name would be holes on a terminal.
  std::string out;
  EXPECT_EQ(Talvox("package check " + Quote(path), &out), c.exitCode) << c.what;
  const std::string dialog = FormatPackageMessage(c.messageId, c.fileName);
  // Its lines joined by one blank each (message 110 goes on after the name).
  std::string oneLine;
  for (size_t at = 0; at < dialog.size();) {
    const size_t end = std::min(dialog.find('\n', at), dialog.size());
    if (end > at) oneLine += (oneLine.empty() ? "" : " ") + dialog.substr(at, end - at);
    at = end + 1;
  }
  oneLine += "\n";
  EXPECT_NE(out.find(oneLine), std::string::npos) << out;
  EXPECT_EQ(out.find("\n\n"), std::string::npos) << out;

  // Unpacking refuses it the same way and writes nothing.
  EXPECT_EQ(TalvoxJson("package unpack " + Quote(path) + " -o " + Quote(dir + "/out.bin"), &doc),
            c.exitCode)
      << c.what;
  EXPECT_TRUE(doc["result"].is_null()) << c.what;
  EXPECT_FALSE(fs::exists(dir + "/out.bin")) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, CliBadPackage, testing::ValuesIn(kBadPackages));

TEST(CliPackage, InfoListsHeaderEntriesAndPayload) {
  Json doc;
  ASSERT_EQ(TalvoxJson("package info " + Quote(TALVOX_SAMPLE_EKF), &doc), 0);
  std::vector<uint8_t> sample = Sample();
  EXPECT_EQ(doc["header"]["magic"], "0x19761024");
  EXPECT_EQ(doc["header"]["header_size"], 316);
  EXPECT_EQ(doc["header"]["file_length"], sample.size());
  EXPECT_EQ(doc["header"]["crc32"], doc["header"]["crc32_computed"]);
  EXPECT_EQ(doc["header"]["entry_count"], 1);
  ASSERT_EQ(doc["entries"].size(), 1u);
  EXPECT_EQ(doc["entries"][0]["name"], "[CORE.BIN]");
  EXPECT_EQ(doc["entries"][0]["data_size"], doc["payload"]["packed_size"]);
  EXPECT_EQ(doc["payload"]["unpacked_size"], fs::file_size(SampleFirmwarePath()));
}

TEST(CliPackage, InfoShowsABrokenPackageWithoutLeavingIt) {
  // An entry table that claims far more entries than the file holds, and a
  // name pointing outside the file.
  std::vector<uint8_t> b = Sample();
  b[28] = 0xFF, b[29] = 0xFF, b[30] = 0xFF, b[31] = 0x0F;
  b[316 + 20] = 0xFF, b[316 + 21] = 0xFF, b[316 + 22] = 0xFF, b[316 + 23] = 0x7F;
  std::string path = test::TempDir("cli_info_broken") + "/broken.ekf";
  test::WriteFileBytes(path, b);
  Json doc;
  EXPECT_EQ(TalvoxJson("package info " + Quote(path), &doc), 0);
  EXPECT_EQ(doc["accepted"], false);
  EXPECT_EQ(doc["message_id"], kMsgBadPackage);  // the CRC no longer matches
  EXPECT_EQ(doc["entries"].size(), (b.size() - 316) / 32);
  EXPECT_TRUE(doc["entries"][0]["name"].is_null());
}

TEST(CliPackage, UnpackGivesBackTheFirmware) {
  std::string dir = test::TempDir("cli_unpack");
  Json doc;
  ASSERT_EQ(TalvoxJson("package unpack " + Quote(TALVOX_SAMPLE_EKF) + " -o " + Quote(dir + "/fw.bin"), &doc),
            0);
  std::vector<uint8_t> firmware = test::ReadFileBytes(SampleFirmwarePath());
  EXPECT_EQ(doc["result"], firmware.size());
  EXPECT_EQ(test::ReadFileBytes(dir + "/fw.bin"), firmware);
  EXPECT_EQ(FolderEntries(dir), std::vector<std::string>{"fw.bin"});  // no temporary left
}

TEST(CliPackage, PackMakesAPackageTheLoaderAccepts) {
  std::string dir = test::TempDir("cli_pack");
  std::vector<uint8_t> firmware = FirmwareLikeBytes(100000, 3);
  test::WriteFileBytes(dir + "/fw.bin", firmware);
  test::WriteFileBytes(dir + "/notes.txt", {'v', '1'});
  Json doc;
  ASSERT_EQ(TalvoxJson("package pack --core " + Quote(dir + "/fw.bin") + " --entry NOTES.TXT=" +
                           Quote(dir + "/notes.txt") + " -o " + Quote(dir + "/out.ekf"),
                       &doc),
            0);
  EXPECT_EQ(doc["size"], fs::file_size(dir + "/out.ekf"));

  LoadOutcome loaded = LoadPackageFile(dir + "/out.ekf");
  ASSERT_NE(loaded.package, nullptr) << loaded.messageId;
  uint8_t* image = nullptr;
  ASSERT_EQ(ExtractCoreImage(loaded.package.get(), &image, 0), static_cast<int32_t>(firmware.size()));
  EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), image));
  delete[] image;

  ASSERT_EQ(TalvoxJson("package info " + Quote(dir + "/out.ekf"), &doc), 0);
  ASSERT_EQ(doc["entries"].size(), 2u);
  EXPECT_EQ(doc["entries"][1]["name"], "NOTES.TXT");
  EXPECT_EQ(doc["entries"][1]["data_size"], 2);
}

TEST(CliPackage, PackRefusals) {
  std::string dir = test::TempDir("cli_pack_refused");
  std::mt19937 random(5);
  std::vector<uint8_t> noise(200000);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
  test::WriteFileBytes(dir + "/noise.bin", noise);
  test::WriteFileBytes(dir + "/fw.bin", FirmwareLikeBytes(4096, 1));
  struct {
    const char* what;
    std::string args;
    int exitCode;
  } cases[] = {
      {"package over 131,071 bytes", "--core " + Quote(dir + "/noise.bin"), 1},
      {"second [CORE.BIN] by --entry", "--core " + Quote(dir + "/fw.bin") + " --entry '[core.bin]=" + dir + "/fw.bin'", 2},
      {"--entry without a name", "--core " + Quote(dir + "/fw.bin") + " --entry " + Quote("=" + dir + "/fw.bin"), 2},
      {"--entry file missing", "--core " + Quote(dir + "/fw.bin") + " --entry X=" + Quote(dir + "/nope"), 2},
      {"core missing", "--core " + Quote(dir + "/nope.bin"), 2},
      {"core is a directory", "--core " + Quote(dir), 2},
  };
  for (const auto& c : cases) {
    Json doc;
    EXPECT_EQ(TalvoxJson("package pack " + c.args + " -o " + Quote(dir + "/out.ekf"), &doc), c.exitCode)
        << c.what;
    EXPECT_TRUE(doc["error"].is_string()) << c.what;
    EXPECT_FALSE(fs::exists(dir + "/out.ekf")) << c.what;
  }
}

TEST(CliCZip, PackAndUnpackRoundTrip) {
  std::string dir = test::TempDir("cli_czip");
  std::vector<uint8_t> data = FirmwareLikeBytes(300000, 11);
  test::WriteFileBytes(dir + "/in.bin", data);
  Json doc;
  ASSERT_EQ(TalvoxJson("czip pack " + Quote(dir + "/in.bin") + " -o " + Quote(dir + "/c.czip"), &doc), 0);
  EXPECT_EQ(doc["output_size"], fs::file_size(dir + "/c.czip"));
  ASSERT_EQ(TalvoxJson("czip unpack " + Quote(dir + "/c.czip") + " -o " + Quote(dir + "/out.bin"), &doc), 0);
  EXPECT_EQ(doc["result"], data.size());
  EXPECT_EQ(test::ReadFileBytes(dir + "/out.bin"), data);
}

// Containers the decoder refuses, and ones the tool will not even try.
TEST(CliCZip, BadContainers) {
  std::string dir = test::TempDir("cli_czip_bad");
  std::vector<uint8_t> good = PackCZip(FirmwareLikeBytes(50000, 2).data(), 50000);
  std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
  std::vector<uint8_t> badMagic = good;
  badMagic[0] = 'c';
  // A 20-byte container that declares 4 GiB: decoding it would only run on
  // the decoder's 0xFF filler.
  std::vector<uint8_t> absurd = {'C', 'Z', 'i', 'p', '1', '.', '0', '0', 0xF0, 0xFF, 0xFF, 0xFF,
                                 0x03, 0x00, 0, 0, 0, 0, 0, 0};
  // Within 64 MiB but more than 20 bytes of DEFLATE can ever produce.
  std::vector<uint8_t> unjustified = absurd;
  unjustified[8] = 0, unjustified[9] = 0, unjustified[10] = 0x40, unjustified[11] = 0;
  struct {
    const char* what;
    std::vector<uint8_t> bytes;
    int exitCode;
    bool decoded;  // result is the decoder's (negative) code, else null
  } cases[] = {
      {"truncated", truncated, 1, true},
      {"bad magic", badMagic, 1, true},
      {"empty file", {}, 1, true},
      {"declares 4 GiB", absurd, 2, false},
      {"declares more than the input can hold", unjustified, 2, false},
  };
  for (const auto& c : cases) {
    test::WriteFileBytes(dir + "/in.czip", c.bytes);
    Json doc;
    EXPECT_EQ(TalvoxJson("czip unpack " + Quote(dir + "/in.czip") + " -o " + Quote(dir + "/out.bin"), &doc),
              c.exitCode)
        << c.what;
    EXPECT_EQ(doc["result"].is_number_integer(), c.decoded) << c.what;
    if (c.decoded) {
      EXPECT_LT(doc["result"].get<int>(), 0) << c.what;
    }
    EXPECT_TRUE(doc["error"].is_string()) << c.what;
    EXPECT_EQ(FolderEntries(dir), std::vector<std::string>{"in.czip"}) << c.what;
  }
  Json doc;
  EXPECT_EQ(TalvoxJson("czip unpack " + Quote(dir + "/missing.czip") + " -o " + Quote(dir + "/out.bin"), &doc),
            2);
  EXPECT_EQ(TalvoxJson("czip unpack " + Quote(dir) + " -o " + Quote(dir + "/out.bin"), &doc), 2);
}

TEST(CliPackage, OutputThatCannotBeWrittenLeavesNothing) {
  std::string dir = test::TempDir("cli_unwritable");
  fs::create_directory(dir + "/taken");
  const std::string commands[] = {
      "package unpack " + Quote(TALVOX_SAMPLE_EKF) + " -o ",
      "package pack --core " + Quote(SampleFirmwarePath()) + " -o ",
      "czip pack " + Quote(SampleFirmwarePath()) + " -o ",
  };
  const std::string targets[] = {dir + "/no/such/folder/out.bin", dir + "/taken"};
  for (const std::string& command : commands) {
    for (const std::string& target : targets) {
      Json doc;
      EXPECT_EQ(TalvoxJson(command + Quote(target), &doc), 2) << command << target;
      EXPECT_TRUE(doc["error"].is_string()) << command << target;
      EXPECT_EQ(FolderEntries(dir), std::vector<std::string>{"taken"}) << command << target;
      EXPECT_TRUE(fs::is_empty(dir + "/taken"));
    }
  }
}

TEST(CliPackage, UsageErrorsAnswerInJsonToo) {
  const std::string cases[] = {
      "package check",
      "package unpack " + Quote(TALVOX_SAMPLE_EKF),
      "package pack -o /tmp/x.ekf",
      "czip pack " + Quote(TALVOX_SAMPLE_EKF),
      "package check " + Quote(TALVOX_SAMPLE_EKF) + " extra-word",
      "czip pack IN -o OUT --level 12",
  };
  for (const std::string& args : cases) {
    Json doc;
    EXPECT_EQ(TalvoxJson(args, &doc), 2) << args;
    EXPECT_TRUE(doc["error"].is_string()) << args;
  }
}

TEST(CliPackage, HelpDescribesCommandsAndOptions) {
  std::string out;
  ASSERT_EQ(Talvox("package --help", &out, true), 0);
  for (const char* word : {"check", "info", "unpack", "pack"}) EXPECT_NE(out.find(word), std::string::npos) << word;
  ASSERT_EQ(Talvox("package pack --help", &out, true), 0);
  for (const char* word : {"--core", "--entry", "--output", "--json", "131071"}) {
    EXPECT_NE(out.find(word), std::string::npos) << word;
  }
  ASSERT_EQ(Talvox("czip unpack --help", &out, true), 0);
  EXPECT_NE(out.find("64 MiB"), std::string::npos);
}

}  // namespace
}  // namespace talvox
