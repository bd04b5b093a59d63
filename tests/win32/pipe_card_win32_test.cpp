// A virtual card served on a named pipe inside the test process and reached
// through the pipe card layer: the probe, "检测" and a whole update run over
// the same overlapped channel code as a real HID interface.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "device/probe.h"
#include "device/usb_walk.h"
#include "card/card_servers.h"
#include "device/served/card_wire.h"
#include "device/served/pipe_card.h"
#include "engine/flash_image.h"
#include "engine/update_thread.h"
#include "package/package.h"
#include "support/card_reports.h"

namespace talvox {
namespace {

class ServedPipeCard {
 public:
  explicit ServedPipeCard(VirtualCardConfig config, CardServerLimits limits = {})
      : card_(std::move(config), SystemClock()),
        pipe_("\\\\.\\pipe\\talvox-inproc-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(++counter_)) {
    thread_ = std::thread([this, limits] {
      result_ = ServeCardOnPipe(card_, pipe_, stop_, [this] { ready_ = true; }, &error_, limits);
      ready_ = true;
    });
    while (!ready_) Sleep(5);
  }
  ~ServedPipeCard() {
    stop_ = true;
    thread_.join();
  }
  VirtualCard& card() { return card_; }
  const std::string& pipe() const { return pipe_; }
  int32_t result() const { return result_; }
  const std::string& error() const { return error_; }

 private:
  VirtualCard card_;
  std::string pipe_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  int32_t result_ = 0;
  std::string error_;
  std::thread thread_;
  static inline int counter_ = 0;
};

VirtualCardConfig Config(CardStartMode mode) {
  VirtualCardConfig config;
  config.name = "pipe";
  config.startMode = mode;
  config.reenumerateMs = 50;
  return config;
}

TEST(PipeCard, SecondServerOnTheSameNameIsRefused) {
  ServedPipeCard first(Config(CardStartMode::Flashloader));
  VirtualCard other(Config(CardStartMode::Flashloader), SystemClock());
  std::atomic<bool> stop{true};
  std::string error;
  EXPECT_EQ(ServeCardOnPipe(other, first.pipe(), stop, nullptr, &error), -1);
  EXPECT_NE(error.find("已有一块声卡在运行"), std::string::npos) << error;
  EXPECT_EQ(ServeCardOnPipe(other, "not-a-pipe", stop, nullptr, &error), -1);
}

TEST(PipeCard, ProbeFindsTheCardInEachMode) {
  ServedPipeCard rom(Config(CardStartMode::BootRom));
  ServedPipeCard loader(Config(CardStartMode::Flashloader));
  ServedPipeCard running(Config(CardStartMode::Running));
  auto layer = CreatePipeCardLayer({running.pipe(), "\\\\.\\pipe\\talvox-nobody-serves-this",
                                    loader.pipe(), rom.pipe()});
  ASSERT_TRUE(layer);
  std::string path;
  // The running card is not a HID interface; the first HID card wins.
  EXPECT_EQ(ProbeDeviceMode(*layer, &path), ModeFlashloader);
  EXPECT_EQ(path, PipeCardDevicePath(loader.pipe()));
  EXPECT_EQ(layer->PortOf(path), "pipe");  // the card's name: it was given no port
  std::vector<InterfaceReport> all = SurveyInterfaces(*layer);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].mode, ModeBootRom);
}

TEST(PipeCard, DetectSwitchesARunningCardWhichComesBackAsTheBootRom) {
  ServedPipeCard running(Config(CardStartMode::Running));
  auto layer = CreatePipeCardLayer({running.pipe()});
  EXPECT_EQ(SwitchLayerCards(*layer, 0x0804), 1);
  Sleep(300);
  EXPECT_EQ(running.card().mode(), CardMode::BootRom);
  std::string path;
  EXPECT_EQ(ProbeDeviceMode(*layer, &path), ModeBootRom);
}

std::unique_ptr<HidDevice> Open(DeviceLayer& layer, const ServedPipeCard& served) {
  return layer.OpenHidInterface(PipeCardDevicePath(served.pipe()));
}

bool Send(HidDevice& device, uint16_t code) {
  std::vector<uint8_t> command = test::CommandReport(code);
  return device.WriteReport(command.data(), command.size(), kReportTimeoutMs).completed;
}

// The boot ROM sends its security report as 5 bytes; the pipe client hands
// the read the whole input report length, zero-filled, as hid.dll does.
TEST(PipeCard, BootRomReportsArriveWholeAndZeroFilled) {
  ServedPipeCard served(Config(CardStartMode::BootRom));
  auto layer = CreatePipeCardLayer({served.pipe()});
  auto device = Open(*layer, served);
  ASSERT_TRUE(device);
  ASSERT_TRUE(Send(*device, 0x0505));  // ERROR_STATUS
  std::vector<uint8_t> in(kInputReportLength, 0xEE);
  TransferOutcome hab = device->ReadReport(in.data(), in.size(), kReportTimeoutMs);
  ASSERT_TRUE(hab.completed);
  EXPECT_EQ(hab.transferred, kInputReportLength);
  std::vector<uint8_t> expected(kInputReportLength, 0);
  expected[0] = 3;
  expected[1] = expected[4] = 0x56;
  expected[2] = expected[3] = 0x78;
  EXPECT_EQ(in, expected);
  TransferOutcome status = device->ReadReport(in.data(), in.size(), kReportTimeoutMs);
  ASSERT_TRUE(status.completed);
  EXPECT_EQ(status.transferred, kInputReportLength);
  EXPECT_EQ(in[0], 4);
}

// A read whose report comes just after its wait gave up completes while
// nobody waits for it. The next read that has to wait must still wait for
// its own report: not be taken as done at once with 0 bytes while it is in
// flight, which would leave it to swallow the answer to the next command.
TEST(PipeCard, LateCompletionDoesNotEndTheNextTransferEarly) {
  VirtualCardConfig config = Config(CardStartMode::Flashloader);
  // The erase's answer comes some 45 ms after the command; its status report
  // (the card's second input report) never comes.
  config.timing = CardTimingModel::FullSpeed;
  CardFault lost;
  ASSERT_TRUE(ParseCardFault("no-answer@2", &lost, nullptr));
  config.faults.push_back(lost);
  ServedPipeCard served(config);
  auto layer = CreatePipeCardLayer({served.pipe()});
  auto device = Open(*layer, served);
  ASSERT_TRUE(device);

  ASSERT_TRUE(Send(*device, 0x15A3));  // ERASE_SECTOR 0
  std::vector<uint8_t> in(kInputReportLength, 0);
  EXPECT_FALSE(device->ReadReport(in.data(), in.size(), 0).completed);
  // The security report is sent while the read is still pending after its
  // time-out: it completes that read with nobody waiting.
  for (int i = 0; i < 400 && served.card().counters().inputReports < 1; ++i) Sleep(5);
  ASSERT_GE(served.card().counters().inputReports, 1u);
  Sleep(100);

  TransferOutcome next = device->ReadReport(in.data(), in.size(), 300);
  EXPECT_FALSE(next.completed) << "done with " << next.transferred << " bytes";
  device->CancelIo();

  // The next command's answer is read whole, in order.
  ASSERT_TRUE(Send(*device, 0x15A0));  // READ_FLASH_ID
  TransferOutcome hab = device->ReadReport(in.data(), in.size(), kReportTimeoutMs);
  ASSERT_TRUE(hab.completed);
  EXPECT_EQ(hab.transferred, kInputReportLength);
  EXPECT_EQ(in[0], 3);
  TransferOutcome id = device->ReadReport(in.data(), in.size(), kReportTimeoutMs);
  ASSERT_TRUE(id.completed);
  EXPECT_EQ(in[0], 4);
  EXPECT_EQ(in[5], 0xEF);  // the flash ID's low byte
}

// A client of our own: opens the pipe and reads the identity.
HANDLE OpenRaw(const ServedPipeCard& served, DWORD access) {
  HANDLE pipe = CreateFileW(std::wstring(served.pipe().begin(), served.pipe().end()).c_str(),
                            access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return pipe;
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
  return pipe;
}

bool ReadMessage(HANDLE pipe) {
  std::vector<uint8_t> message(kCardWireMaxMessage);
  DWORD got = 0;
  return ReadFile(pipe, message.data(), static_cast<DWORD>(message.size()), &got, nullptr) &&
         got > 0;
}

// Another local user must not be able to open the pipe (and, with its only
// instance taken, keep the card from its owner): its DACL allows the serving
// user and SYSTEM, nobody else.
TEST(PipeCard, OnlyTheServingUserAndSystemMayOpenThePipe) {
  ServedPipeCard served(Config(CardStartMode::Flashloader));
  HANDLE pipe = OpenRaw(served, GENERIC_READ | GENERIC_WRITE | READ_CONTROL);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "no DACL: everybody may open the pipe";

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<uint8_t> user(256);
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()),
                                  &size));
  CloseHandle(token);
  PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  std::vector<uint8_t> system(SECURITY_MAX_SID_SIZE);
  DWORD systemSize = static_cast<DWORD>(system.size());
  ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system.data(), &systemSize));

  bool allowsMe = false, allowsSystem = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&header)));
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE) << "entry " << i;
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    PSID sid = &ace->SidStart;
    if (EqualSid(sid, me)) {
      allowsMe = true;
    } else if (EqualSid(sid, system.data())) {
      allowsSystem = true;
    } else {
      ADD_FAILURE() << "entry " << i << " allows somebody else";
    }
  }
  EXPECT_TRUE(allowsMe);
  EXPECT_TRUE(allowsSystem);
  LocalFree(descriptor);
  CloseHandle(pipe);
}

// A client that holds the card without using it is let go after the idle
// time-out, so the next one gets the card.
TEST(PipeCard, AnIdleClientIsLetGoForTheNextOne) {
  CardServerLimits limits;
  limits.idleTimeoutMs = 200;
  ServedPipeCard served(Config(CardStartMode::Flashloader), limits);
  HANDLE holder = OpenRaw(served, GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(ReadMessage(holder));  // the identity: it has the card now
  auto layer = CreatePipeCardLayer({served.pipe()});
  // The client waits 1000 ms for a busy pipe.
  auto device = Open(*layer, served);
  ASSERT_TRUE(device);
  EXPECT_FALSE(ReadMessage(holder));  // ended
  CloseHandle(holder);
  ASSERT_TRUE(Send(*device, 0x15A0));
  std::vector<uint8_t> in(kInputReportLength, 0);
  EXPECT_TRUE(device->ReadReport(in.data(), in.size(), kReportTimeoutMs).completed);
  EXPECT_EQ(in[0], 3);
}

// Whatever a running card is sent, it answers with a stall and serves on.
TEST(PipeCard, MalformedControlRequestsAreStalled) {
  ServedPipeCard served(Config(CardStartMode::Running));
  HANDLE client = OpenRaw(served, GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(ReadMessage(client));  // the identity
  for (const std::string request : {"{\"request\":1}", "not json", "[]",
                                    "{\"request\":\"get_descriptor\",\"type\":3,\"index\":1e400}"}) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(client, request.data(), static_cast<DWORD>(request.size()), &written,
                          nullptr));
    std::vector<char> answer(kCardWireMaxMessage);
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(client, answer.data(), static_cast<DWORD>(answer.size()), &got, nullptr))
        << request;
    EXPECT_EQ(std::string(answer.data(), got), "{\"result\":\"stall\"}") << request;
  }
  CloseHandle(client);
  EXPECT_EQ(served.card().mode(), CardMode::Running);
}

TEST(PipeCard, WholeUpdateOverThePipe) {
  ServedPipeCard served(Config(CardStartMode::Flashloader));
  auto layer = CreatePipeCardLayer({served.pipe()});
  LoadOutcome loaded = LoadPackageFile(TALVOX_SAMPLE_EKF);
  ASSERT_TRUE(loaded.package);
  NullJobReporter reporter;
  CUSBUpdateThread worker(*layer, reporter);
  worker.SetPackage(loaded.package.get());
  worker.SetFlashloaderContainer(EmbeddedFlashloaderContainer());
  ASSERT_EQ(worker.RunUpdateJob(), 0);

  FlashImage image;
  ASSERT_EQ(BuildFlashImage(loaded.package.get(), served.card().flashCapacity(), &image), 0);
  image.buffer.resize(image.capacity);
  EXPECT_EQ(served.card().ReadFlash(0, image.capacity), image.buffer);
  EXPECT_TRUE(served.card().IsFlashBootable());
}

}  // namespace
}  // namespace talvox
