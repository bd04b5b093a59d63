// The factory line's rules, in-process: every card present is updated or
// named, an interrupt lets the running jobs finish and starts nothing new,
// --watch takes a card again that was plugged back during its own job, and
// the writer never lets a slow reader reach the jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "card/virtual_layer.h"
#include "engine/factory_line.h"
#include "engine/output_queue.h"
#include "engine_fixture.h"
#include "package/pack/pack.h"
#include "support/test_support.h"
#include "tools/firmware_like.h"

namespace talvox::test {
namespace {

// Another layer's cards as they are, for a line's source (which owns its
// layer) over cards the test keeps.
class SharedLayer : public DeviceLayer {
 public:
  explicit SharedLayer(DeviceLayer& inner) : inner_(inner) {}
  bool EnumerateHidInterfaces(std::vector<std::string>* paths) override {
    return inner_.EnumerateHidInterfaces(paths);
  }
  std::unique_ptr<HidDevice> OpenHidInterface(const std::string& path) override {
    return inner_.OpenHidInterface(path);
  }
  std::string PortOf(const std::string& path) override { return inner_.PortOf(path); }
  bool EnumerateUsbDevices(std::vector<UsbDeviceEntry>* devices) override {
    return inner_.EnumerateUsbDevices(devices);
  }
  bool RequestStringDescriptor(const std::string& path, uint8_t index, uint16_t language,
                               uint16_t length) override {
    return inner_.RequestStringDescriptor(path, index, language, length);
  }

 private:
  DeviceLayer& inner_;
};

// The same cards on a host stack that cannot say where they hang.
class PortlessLayer : public SharedLayer {
 public:
  using SharedLayer::SharedLayer;
  std::string PortOf(const std::string&) override { return {}; }
};

// The host of these tests: cards at ports, and cards whose port is unknown.
class TestHost : public CardLayerFactory {
 public:
  VirtualCardLayer ported;
  VirtualCardLayer portless;

  std::unique_ptr<DeviceLayer> Host() override {
    auto layer = std::make_unique<Both>();
    layer->a = std::make_unique<SharedLayer>(ported);
    layer->b = std::make_unique<PortlessLayer>(portless);
    layer->Add(layer->a.get());
    layer->Add(layer->b.get());
    return layer;
  }
  std::unique_ptr<DeviceLayer> Served(const std::vector<std::string>&) override { return nullptr; }
  std::vector<std::string> EnvironmentCards() override { return {}; }
  std::string ServedPath(const std::string& address) override { return address; }

  VirtualCard& Add(VirtualCardLayer& layer, const std::string& name, const std::string& port,
                   CardStartMode mode, std::vector<CardFault> faults = {}) {
    VirtualCardConfig config;
    config.name = name;
    config.port = port;
    config.startMode = mode;
    config.reenumerateMs = 50;
    config.faults = std::move(faults);
    return layer.AddCard(config);
  }

 private:
  struct Both : CompositeDeviceLayer {
    std::unique_ptr<DeviceLayer> a, b;
  };
};

// Everything the line said, in order, from whichever thread.
class Recorder : public FactoryObserver {
 public:
  void JobStarted(const FoundCard& card) override {
    std::lock_guard<std::mutex> lock(mutex_);
    started.push_back(card.port);
    changed_.notify_all();
  }
  void JobLog(const std::string&, const std::string&) override {}
  void JobChanged(const std::string&, JobState, int, int) override {}
  void JobFinished(const JobRecord& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records.push_back(record);
    changed_.notify_all();
  }
  void CardSkipped(const SkippedCard& card) override {
    std::lock_guard<std::mutex> lock(mutex_);
    skipped.push_back(card);
  }
  void PortEmptied(const std::string& port) override {
    std::lock_guard<std::mutex> lock(mutex_);
    emptied.push_back(port);
  }
  void Stopping(const std::vector<std::string>& running) override {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping.push_back(running);
  }
  void StillRunning(const std::vector<std::string>&) override {}

  // Waits (at most 30 s) until `done` holds.
  template <typename Done>
  bool WaitFor(Done done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done(*this); });
  }
  std::vector<JobRecord> RecordsAt(const std::string& port) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<JobRecord> at;
    for (const JobRecord& r : records) {
      if (r.port == port) at.push_back(r);
    }
    return at;
  }

  std::vector<std::string> started;
  std::vector<JobRecord> records;
  std::vector<SkippedCard> skipped;
  std::vector<std::string> emptied;
  std::vector<std::vector<std::string>> stopping;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

class FactoryLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = std::make_unique<FirmwarePackage>(MakePackage(FirmwareLikeBytes(20000, 0xC0)));
    const std::vector<uint8_t> flashloader = FlashloaderProgram(3000);
    settings_.package = package_.get();
    settings_.facts = FactsOf("test.ekf", *package_);
    settings_.flashloaderContainer = PackCZip(flashloader.data(), flashloader.size());
    settings_.allowUnsigned = true;
    settings_.station = "s1";
    settings_.watchScanMs = 100;
  }
  FactoryOutcome Run(std::atomic<int>& interrupts) {
    FactoryLine line(FactoryCardSources(host_, {}, settings_.ports), settings_, recorder_);
    return line.Run(interrupts);
  }

  TestHost host_;
  Recorder recorder_;
  FactoryLineSettings settings_;
  std::unique_ptr<FirmwarePackage> package_;
};

TEST_F(FactoryLineTest, EveryCardPresentIsUpdatedOrNamed) {
  host_.Add(host_.ported, "a", "1-1", CardStartMode::BootRom);
  host_.Add(host_.ported, "b", "1-2", CardStartMode::Flashloader);
  host_.Add(host_.portless, "c", "", CardStartMode::BootRom);
  std::atomic<int> interrupts{0};
  const FactoryOutcome outcome = Run(interrupts);
  EXPECT_EQ(outcome.passed, 2u);
  EXPECT_EQ(outcome.failed, 0u);
  EXPECT_EQ(outcome.skipped, 1u);
  ASSERT_EQ(recorder_.skipped.size(), 1u);
  EXPECT_EQ(recorder_.skipped[0].path, "virtual:c");
  EXPECT_EQ(recorder_.skipped[0].reason, SkippedCard::PortUnknown);
  // The card passed over was never written.
  EXPECT_EQ(host_.portless.FindCard("c")->mode(), CardMode::BootRom);
  EXPECT_EQ(host_.portless.FindCard("c")->counters().sectorPrograms.size(), 0u);

  // A line limited to ports names only what is at them.
  Recorder atPort;
  settings_.ports = {"1-1"};
  std::atomic<int> none{0};
  FactoryLine line(FactoryCardSources(host_, {}, settings_.ports), settings_, atPort);
  const FactoryOutcome limited = line.Run(none);
  EXPECT_EQ(limited.skipped, 0u);
  EXPECT_TRUE(atPort.skipped.empty());
}

TEST_F(FactoryLineTest, AnInterruptLetsTheRunningJobsFinishAndStartsNoNewOne) {
  host_.Add(host_.ported, "a", "1-1", CardStartMode::BootRom);
  host_.Add(host_.ported, "b", "1-2", CardStartMode::BootRom);
  settings_.watch = true;
  std::atomic<int> interrupts{0};
  std::thread operatorAtTheLine([&] {
    recorder_.WaitFor([](const Recorder& r) { return r.started.size() == 2; });
    interrupts.store(1);
  });
  const FactoryOutcome outcome = Run(interrupts);
  operatorAtTheLine.join();
  EXPECT_TRUE(outcome.interrupted);
  EXPECT_EQ(outcome.passed, 2u);  // neither job was abandoned
  ASSERT_EQ(recorder_.stopping.size(), 1u);
  std::vector<std::string> running = recorder_.stopping[0];
  std::sort(running.begin(), running.end());
  EXPECT_EQ(running, (std::vector<std::string>{"1-1", "1-2"}));
}

TEST_F(FactoryLineTest, WatchTakesAgainACardPluggedBackDuringItsOwnJob) {
  host_.Add(host_.ported, "a", "1-1", CardStartMode::BootRom);
  CardFault unplug;
  unplug.kind = CardFaultKind::Unplug;
  unplug.trigger = CardFaultTrigger::AtReport;
  unplug.report = 60;
  VirtualCard& b = host_.Add(host_.ported, "b", "1-2", CardStartMode::BootRom, {unplug});
  settings_.watch = true;
  std::atomic<int> interrupts{0};
  // Plugged back 0.1 s after it left: long before its job gives up on it,
  // so the line never sees the port empty.
  std::thread hand([&] {
    for (int i = 0; i < 3000 && b.counters().busDepartures < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    b.PowerCycle();
    recorder_.WaitFor([](const Recorder& r) { return r.records.size() >= 3; });
    interrupts.store(1);
  });
  const FactoryOutcome outcome = Run(interrupts);
  hand.join();
  const std::vector<JobRecord> atB = recorder_.RecordsAt("1-2");
  ASSERT_EQ(atB.size(), 2u);
  EXPECT_NE(atB[0].result, 0);
  EXPECT_EQ(atB[1].result, 0);
  EXPECT_EQ(recorder_.RecordsAt("1-1").size(), 1u);
  EXPECT_EQ(outcome.passed, 2u);
  EXPECT_EQ(outcome.failed, 1u);
  // Card a restarted into its firmware after its job, no HID card any more:
  // its port was seen empty. Card b's port was emptied by its return.
  EXPECT_NE(std::find(recorder_.emptied.begin(), recorder_.emptied.end(), "1-1"),
            recorder_.emptied.end());
  EXPECT_NE(std::find(recorder_.emptied.begin(), recorder_.emptied.end(), "1-2"),
            recorder_.emptied.end());
}

// A stdout that takes nothing until it is let go.
class StuckWriter {
 public:
  bool Write(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    released_.notify_all();
    released_.wait(lock, [this] { return free_; });
    written_ += text;
    return true;
  }
  // Returns once the writer hangs in Write.
  void WaitUntilEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    free_ = true;
    released_.notify_all();
  }
  std::string written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool free_ = false;
  bool entered_ = false;
  std::string written_;
};

TEST(OutputQueue, AReaderThatNeverReadsCostsBoundedMemoryAndNoRecord) {
  const std::string dir = TempDir("OutputQueue.Stuck");
  AppendOnlyFile log;
  std::string error;
  ASSERT_TRUE(log.Open(dir + "/log.jsonl", &error)) << error;
  StuckWriter out;
  {
    OutputQueue queue([&out](const std::string& text) { return out.Write(text); },
                      [](const std::string&) { return true; }, &log, 1000);
    queue.Print("first\n");  // taken by the writer, which then hangs in it
    out.WaitUntilEntered();
    for (int i = 0; i < 100; ++i) queue.Print(std::string(99, 'x') + "\n");
    queue.Record("{\"n\":1}", [](bool written) { return written ? "one\n" : "lost\n"; });
    queue.Record("{\"n\":2}", [](bool written) { return written ? "two\n" : "lost\n"; });
    // Every call above returned while stdout took nothing: the jobs go on.
    EXPECT_GE(queue.droppedBytes(), 100u * 100 - 1000);
    out.Release();
    queue.Drain();
    EXPECT_EQ(queue.recordErrors(), 0u);
  }
  std::ifstream in(dir + "/log.jsonl");
  const std::string records(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(records, "{\"n\":1}\n{\"n\":2}\n");
  const std::string written = out.written();
  EXPECT_NE(written.find("one\ntwo\n"), std::string::npos);
  EXPECT_LE(written.size(), 1000u + 6 + 8);
}

TEST(OutputQueue, ARecordThatCannotBeWrittenIsCountedAndSaid) {
  std::string lines;
  {
    OutputQueue queue([&lines](const std::string& text) { lines += text; return true; },
                      [](const std::string&) { return true; }, nullptr);
    queue.Record("{}", [](bool written) { return written ? "kept\n" : "lost\n"; });
    queue.Drain();
    EXPECT_EQ(queue.recordErrors(), 1u);
    EXPECT_FALSE(queue.firstRecordError().empty());
  }
  EXPECT_EQ(lines, "lost\n");
}

}  // namespace
}  // namespace talvox::test
