// The job flow and the boot-ROM stage against the scripted card, and the
// worker thread's queue.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_fixture.h"
#include "package/pack/pack.h"
#include "package/signing/crypto.h"
#include "package/signing/key_encoding.h"
#include "support/test_support.h"
#include "tools/firmware_like.h"

namespace talvox::test {
namespace {

using Lines = std::vector<std::string>;

class JobTest : public EngineTest {
 protected:
  void SetUp() override {
    card.model = FakeCard::Model::BootRom;
    card.flashId = 0x05EF;
    card.ResetFlash(65536);
    program_ = FlashloaderProgram(300);
    engine.SetFlashloaderContainer(PackCZip(program_.data(), program_.size()));
    package_ = std::make_unique<FirmwarePackage>(MakePackage(FirmwareLikeBytes(5000, 11)));
    engine.SetPackage(package_.get());
  }
  std::vector<uint16_t> Codes() const {
    std::vector<uint16_t> codes;
    for (const SeenCommand& c : card.commands) codes.push_back(c.code);
    return codes;
  }
  std::vector<uint8_t> program_;
  std::unique_ptr<FirmwarePackage> package_;
};

TEST_F(JobTest, NoCardGivesMinusTenAndNothingElse) {
  card.present = false;
  EXPECT_EQ(engine.RunUpdateJob(), kResultNoCard);
  EXPECT_TRUE(reporter.lines.empty());
  EXPECT_TRUE(reporter.positions.empty());
  EXPECT_TRUE(card.written.empty());
}

// Where a key is trusted, an unsigned package ends an update or a verify job
// before its first probe: not one report reaches the card. The command line's
// override lets the same job run.
TEST_F(JobTest, AnUnsignedPackageIsRefusedBeforeTheFirstProbe) {
  const std::string dir = TempDir("JobTest.Signature");
  std::vector<uint8_t> privateKey, publicKey;
  std::string error;
  ASSERT_TRUE(signing::GenerateKeyPair(&privateKey, &publicKey, &error)) << error;
  const std::string pem = signing::PemEncode("PUBLIC KEY", publicKey);
  WriteFileBytes(dir + "/release.pem", std::vector<uint8_t>(pem.begin(), pem.end()));
  engine.SetTrustedKeyFolders({dir});
  // Read from a file beside which no signature lies.
  FirmwarePackage fromFile(std::vector<uint8_t>(package_->data(), package_->data() + package_->size()),
                           dir + "/fw.ekf");
  engine.SetPackage(&fromFile);

  EXPECT_EQ(engine.RunUpdateJob(), kResultSignatureRefused);
  VerifyOutcome outcome;
  EXPECT_EQ(engine.RunVerifyJob(false, &outcome), kResultSignatureRefused);
  EXPECT_TRUE(card.commands.empty());
  EXPECT_TRUE(card.written.empty());
  EXPECT_TRUE(reporter.lines.empty());
  EXPECT_EQ(engine.signatureVerdict().check.state, signing::SignatureState::kUnsigned);
  EXPECT_EQ(engine.signatureVerdict().trustedKeys, 1u);
  EXPECT_TRUE(engine.signatureVerdict().refused);

  engine.SetAllowUnsigned(true);
  EXPECT_EQ(engine.RunUpdateJob(), 0);
  EXPECT_TRUE(engine.signatureVerdict().overridden);
  EXPECT_FALSE(engine.signatureVerdict().refused);
}

TEST_F(JobTest, FromBootRomThroughFlashloaderToRestart) {
  card.probesUntilFlashloader = 3;  // three probes miss the card while it re-enumerates
  ASSERT_EQ(engine.RunUpdateJob(), 0);

  ASSERT_FALSE(reporter.lines.empty());
  EXPECT_EQ(reporter.lines.front(), "切换MCU的USB状态");
  EXPECT_EQ(reporter.lines[1], "等待Flashloader连接 (最长 20 秒)");
  EXPECT_EQ(reporter.lines[2], "Flash ID = 0x5EF");
  EXPECT_EQ(reporter.lines.back(), "重启设备!");
  EXPECT_EQ(reporter.positions.back(), 100);

  // The boot ROM got ERROR_STATUS, WRITE_FILE, SKIP_DCD_HEADER, JUMP_ADDRESS
  // (after the probe's register read and the two of the chip ID), with the
  // boot image in RAM.
  const std::vector<uint16_t> codes = Codes();
  ASSERT_GE(codes.size(), 7u);
  EXPECT_EQ(std::vector<uint16_t>(codes.begin(), codes.begin() + 7),
            (std::vector<uint16_t>{kWireReadRegister, kWireReadRegister, kWireReadRegister,
                                   kWireErrorStatus, kWireWriteFile, kWireSkipDcdOrRestart,
                                   kWireJump}));
  EXPECT_EQ(card.commands[1].address, kOcotpCfg0Address);
  EXPECT_EQ(card.commands[2].address, kOcotpCfg1Address);
  EXPECT_EQ(card.commands[4].count, program_.size() + 8192);
  EXPECT_EQ(card.ramImage, BuildRamBootImage(program_.data(), static_cast<uint32_t>(program_.size())));
  // Four waits of 500 ms before the probe that found the flashloader.
  EXPECT_GE(ElapsedMs(), 4 * 500u);
  EXPECT_LT(ElapsedMs(), 5 * 500u);
  EXPECT_EQ(engine.device(), nullptr);  // the job closed the card
  EXPECT_TRUE(card.restarted);
}

TEST_F(JobTest, FlashloaderAlreadyRunningProgramsAtOnce) {
  card.model = FakeCard::Model::Flashloader;
  ASSERT_EQ(engine.RunUpdateJob(), 0);
  EXPECT_EQ(reporter.lines.front(), "Flash ID = 0x5EF");
  EXPECT_EQ(card.CountOf(kWireWriteFile), 0);
  EXPECT_EQ(ElapsedMs(), 0u);
  EXPECT_EQ(engine.device(), nullptr);
}

TEST_F(JobTest, FlashloaderThatNeverComesEndsTheWait) {
  card.probesUntilFlashloader = -1;
  EXPECT_EQ(engine.RunUpdateJob(), kResultFlashloaderTimeout);
  EXPECT_EQ(reporter.lines, (Lines{"切换MCU的USB状态", "等待Flashloader连接 (最长 20 秒)", "等待Flashloader超时"}));
  EXPECT_GE(ElapsedMs(), kFlashloaderWaitMs);
  EXPECT_LT(ElapsedMs(), kFlashloaderWaitMs + kFlashloaderProbeIntervalMs);
  EXPECT_EQ(card.CountOf(kWireReadId), 0);
}

// The chip's ID comes from the boot ROM, before the flashloader replaces it,
// and the job names its card with it. A card that already runs a flashloader
// is not asked (ours answers only the mode register), nor is an ID of all
// zeros taken for one.
TEST_F(JobTest, TheBootRomTellsTheChipIdAFlashloaderIsNotAsked) {
  const struct {
    const char* name;
    FakeCard::Model model;
    uint32_t cfg0, cfg1;
    const char* uid;
  } cases[] = {
      {"boot ROM", FakeCard::Model::BootRom, 0x89ABCDEF, 0x01234567, "0123456789ABCDEF"},
      {"no ID burnt", FakeCard::Model::BootRom, 0, 0, ""},
      {"flashloader", FakeCard::Model::Flashloader, 0x89ABCDEF, 0x01234567, ""},
  };
  for (const auto& c : cases) {
    FakeCard one(&clock);
    one.model = c.model;
    one.flashId = 0x05EF;
    one.ResetFlash(65536);
    one.registers = {{kOcotpCfg0Address, c.cfg0}, {kOcotpCfg1Address, c.cfg1}};
    FakeLayer oneLayer(&one);
    RecordingReporter oneReporter;
    EngineAccess worker(oneLayer, oneReporter, clock);
    worker.SetFlashloaderContainer(PackCZip(program_.data(), program_.size()));
    worker.SetPackage(package_.get());
    EXPECT_EQ(worker.RunUpdateJob(), 0) << c.name;
    EXPECT_EQ(worker.chipUid(), c.uid) << c.name;
    EXPECT_EQ(oneReporter.uids, Lines{c.uid}) << c.name;
    const bool asked = std::any_of(one.commands.begin(), one.commands.end(), [](const SeenCommand& s) {
      return s.code == kWireReadRegister && s.address == kOcotpCfg0Address;
    });
    EXPECT_EQ(asked, c.model == FakeCard::Model::BootRom) << c.name;
  }
}

struct StageFailure {
  const char* name;
  uint32_t writeFileStatus;
  uint32_t skipDcdStatus;
  uint32_t hab;
  std::set<uint16_t> silent;
  bool emptyContainer;
  std::vector<uint16_t> sent;  // commands after the probe's register read
};

void PrintTo(const StageFailure& c, std::ostream* os) { *os << c.name; }

class BootStageTest : public JobTest, public ::testing::WithParamInterface<StageFailure> {};

TEST_P(BootStageTest, StopsAtTheFirstFailureWithoutWaiting) {
  const StageFailure& c = GetParam();
  card.writeFileStatus = c.writeFileStatus;
  card.skipDcdStatus = c.skipDcdStatus;
  card.silentCodes = c.silent;
  if (c.emptyContainer) engine.SetFlashloaderContainer({});
  // The probe's read must still see an open chip; the stage's commands may not.
  card.habState = 0x56787856;
  engine.SetDevicePath(kFakePath);
  ASSERT_EQ(engine.ProbeDeviceMode(), ModeBootRom);
  card.habState = c.hab;

  EXPECT_EQ(engine.LoadFlashloader(), -1);
  std::vector<uint16_t> codes = Codes();
  codes.erase(codes.begin());
  EXPECT_EQ(codes, c.sent);
  EXPECT_EQ(engine.device(), nullptr);
}

constexpr uint32_t kOpen = 0x56787856;
INSTANTIATE_TEST_SUITE_P(
    Cases, BootStageTest,
    ::testing::Values(
        StageFailure{"ErrorStatusUnanswered", 0x88888888, 0x900DD009, kOpen, {kWireErrorStatus},
                     false, {kWireErrorStatus}},
        StageFailure{"HabClosed", 0x88888888, 0x900DD009, 0x12343412, {}, false,
                     {kWireErrorStatus}},
        StageFailure{"NoFlashloader", 0x88888888, 0x900DD009, kOpen, {}, true,
                     {kWireErrorStatus}},
        StageFailure{"WriteFileNotAcknowledged", 0, 0x900DD009, kOpen, {}, false,
                     {kWireErrorStatus, kWireWriteFile}},
        StageFailure{"SkipDcdNotAcknowledged", 0x88888888, 0x33CC0C0C, kOpen, {}, false,
                     {kWireErrorStatus, kWireWriteFile, kWireSkipDcdOrRestart}},
        StageFailure{"JumpUnanswered", 0x88888888, 0x900DD009, kOpen, {kWireJump}, false,
                     {kWireErrorStatus, kWireWriteFile, kWireSkipDcdOrRestart, kWireJump}}),
    [](const ::testing::TestParamInfo<StageFailure>& info) { return info.param.name; });

TEST_F(JobTest, FailedBootStageIsTheJobResultAndNothingIsProbedAfter) {
  card.writeFileStatus = 0;
  EXPECT_EQ(engine.RunUpdateJob(), -1);
  EXPECT_EQ(reporter.lines, (Lines{"切换MCU的USB状态"}));
  EXPECT_EQ(ElapsedMs(), 0u);         // no waiting
  EXPECT_EQ(card.opens, 3);           // the probe, the chip ID and the stage
}

TEST_F(JobTest, AnyErrorStatusWordLetsTheStageGoOn) {
  card.errorStatus = 0x33CC0404;
  engine.SetDevicePath(kFakePath);
  EXPECT_EQ(engine.LoadFlashloader(), 0);
  EXPECT_EQ(card.CountOf(kWireJump), 1);
}

TEST_F(JobTest, DeviceThatCannotBeOpenedFailsTheStage) {
  card.openFails = true;
  engine.SetDevicePath(kFakePath);
  EXPECT_EQ(engine.LoadFlashloader(), -1);
  EXPECT_TRUE(card.written.empty());
}

TEST_F(JobTest, FlashloaderWithoutAVectorTableIsNotSent) {
  const std::vector<uint8_t> tiny = {1, 2, 3, 4, 5};
  engine.SetFlashloaderContainer(PackCZip(tiny.data(), tiny.size()));
  engine.SetDevicePath(kFakePath);
  EXPECT_EQ(engine.LoadFlashloader(), -1);
  EXPECT_EQ(Codes(), (std::vector<uint16_t>{kWireErrorStatus}));
}

TEST_F(JobTest, UndecodableFlashloaderIsNotSent) {
  engine.SetFlashloaderContainer(std::vector<uint8_t>(50, 0x42));
  engine.SetDevicePath(kFakePath);
  EXPECT_EQ(engine.LoadFlashloader(), -1);
  EXPECT_EQ(Codes(), (std::vector<uint16_t>{kWireErrorStatus}));
}

TEST_F(JobTest, ResourceCopyIsPaddedToWholeWords) {
  const struct {
    size_t size, padded;
  } cases[] = {{1, 4}, {4, 4}, {5, 8}, {7, 8}};
  for (const auto& c : cases) {
    engine.SetFlashloaderContainer(std::vector<uint8_t>(c.size, 0xAA));
    std::vector<uint8_t> buffer;
    EXPECT_EQ(engine.LoadFlashloaderResource(&buffer), static_cast<int32_t>(c.size));
    ASSERT_EQ(buffer.size(), c.padded);
    for (size_t i = c.size; i < c.padded; ++i) EXPECT_EQ(buffer[i], 0);
  }
  engine.SetFlashloaderContainer({});
  std::vector<uint8_t> buffer;
  EXPECT_EQ(engine.LoadFlashloaderResource(&buffer), 0);
}

TEST_F(JobTest, ContainerOfOddLengthStillDecodes) {
  // A container whose length is no multiple of 4: the decoder is given the
  // real length, the padding is invisible to it.
  std::vector<uint8_t> container = PackCZip(program_.data(), program_.size());
  if (container.size() % 4 == 0) {
    program_.push_back(0x77);
    container = PackCZip(program_.data(), program_.size());
  }
  ASSERT_NE(container.size() % 4, 0u);
  engine.SetFlashloaderContainer(container);
  engine.SetDevicePath(kFakePath);
  EXPECT_EQ(engine.LoadFlashloader(), 0);
  EXPECT_EQ(card.ramImage.size(), program_.size() + 8192);
}

TEST_F(JobTest, EachJobStartsItsLogAtZero) {
  card.model = FakeCard::Model::Flashloader;
  ASSERT_EQ(engine.RunUpdateJob(), 0);
  const int first = engine.logPos();
  EXPECT_GT(first, 0);
  ASSERT_EQ(engine.RunUpdateJob(), 0);
  EXPECT_EQ(engine.logPos(), first);
}

// --- Worker thread ------------------------------------------------------------------

TEST_F(JobTest, WorkerRunsQueuedJobsInOrderBeforeQuitting) {
  card.present = false;
  std::vector<int32_t> results;
  std::thread::id worker;
  engine.Start([&](int32_t result) {
    results.push_back(result);
    worker = std::this_thread::get_id();
  });
  engine.PostUpdateStart();
  engine.PostUpdateStart();
  engine.Quit();  // queued behind both jobs
  EXPECT_EQ(results, (std::vector<int32_t>{kResultNoCard, kResultNoCard}));
  EXPECT_NE(worker, std::this_thread::get_id());
}

TEST_F(JobTest, WorkerJobProgramsTheCard) {
  card.model = FakeCard::Model::Flashloader;
  std::vector<int32_t> results;
  engine.Start([&](int32_t result) { results.push_back(result); });
  engine.PostUpdateStart();
  engine.Quit();
  EXPECT_EQ(results, (std::vector<int32_t>{0}));
  EXPECT_TRUE(card.restarted);
}

TEST(WorkerThread, DestructorEndsARunningThread) {
  VirtualClock clock;
  FakeCard card(&clock);
  card.present = false;
  FakeLayer layer(&card);
  RecordingReporter reporter;
  std::vector<int32_t> results;
  {
    talvox::test::EngineAccess engine(layer, reporter, clock);
    engine.Start([&](int32_t result) { results.push_back(result); });
    engine.PostUpdateStart();
  }
  EXPECT_EQ(results, (std::vector<int32_t>{kResultNoCard}));
}

TEST(WorkerThread, QuitWithoutStartDoesNothing) {
  VirtualClock clock;
  FakeCard card(&clock);
  FakeLayer layer(&card);
  NullJobReporter reporter;
  talvox::test::EngineAccess engine(layer, reporter, clock);
  engine.Quit();
  engine.Quit();
  SUCCEED();
}

}  // namespace
}  // namespace talvox::test
