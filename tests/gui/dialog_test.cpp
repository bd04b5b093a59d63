// TALVOX_UpdateTool.exe driven through its dialog under Wine, against virtual
// cards that talvox.exe serves on named pipes.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gui/gui_driver.h"
#include "package/package.h"
#include "res/texts.h"
#include "ui/message_box.h"
#include "ui/text_progress_ctrl.h"

namespace talvox::gui {
namespace {

constexpr int kBrowse = 1000, kProgress = 1001, kLog = 1002, kDetect = 1003, kUpgrade = 1004,
              kFirmwareName = 1005;

constexpr wchar_t kSucceeded[] = L"固件升级成功!";
constexpr wchar_t kFailed[] = L"固件升级失败!";
constexpr wchar_t kSwitchLine[] = L"切换MCU的USB状态";
// The line after it: the wait for the flashloader has begun.
constexpr wchar_t kWaitLine[] = L"等待Flashloader连接 (最长 20 秒)\r\n";
// The job's last line: its result, why, and what to do next.
constexpr wchar_t kNoCardLine[] = L"结果 -10: 没有找到设备。插好声卡, 或先\"检测\"切换模式\r\n";
constexpr wchar_t kSucceededLine[] = L"结果 0: 固件升级成功! 声卡已重启, 可以拔下\r\n";
// Every job's first line where no key is trusted: what the signature check found.
constexpr wchar_t kUnsignedLine[] = L"固件包没有签名\r\n";

std::vector<uint8_t> ReadBytes(const std::string& hostPath) {
  std::ifstream in(std::filesystem::path(WinPath(hostPath)), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& hostPath, const std::vector<uint8_t>& bytes) {
  std::ofstream out(std::filesystem::path(WinPath(hostPath)), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::wstring Q(const std::string& hostPath) { return L"\"" + WinPath(hostPath) + L"\""; }

// The whole flash of a stopped card, from its state file.
std::vector<uint8_t> CardFlash(const std::string& stateFile) {
  const std::string out = stateFile + ".flash";
  std::string text;
  EXPECT_EQ(RunCli(L"card inspect --state " + Q(stateFile) + L" --export-flash " + Q(out), &text), 0)
      << text;
  return ReadBytes(out);
}

// What the command line's update leaves in a fresh card's flash: the image the
// dialog must write for the same package.
const std::vector<uint8_t>& ExpectedFlash(const std::string& package) {
  static std::map<std::string, std::vector<uint8_t>> cache;
  auto found = cache.find(package);
  if (found != cache.end()) return found->second;
  const std::string dir = HostDir("expected");
  ServedCard card;
  EXPECT_TRUE(card.Start("expected", "flashloader", dir + "/card.state"));
  std::string text;
  EXPECT_EQ(RunCli(L"update " + Q(package) + L" --card " + card.pipe(), &text), 0) << text;
  EXPECT_TRUE(card.Stop());
  return cache[package] = CardFlash(dir + "/card.state");
}

// A second valid package with other firmware bytes, made by talvox.exe.
std::string OtherPackage(const std::string& dir) {
  std::vector<uint8_t> firmware = ReadBytes(std::string(TALVOX_BUILD_DIR) + "/sample/sample_firmware.bin");
  for (size_t i = 0x400; i < firmware.size(); i += 0x1000) firmware[i] ^= 0x5A;
  WriteBytes(dir + "/other.bin", firmware);
  const std::string package = dir + "/other.ekf";
  std::string text;
  EXPECT_EQ(RunCli(L"package pack --core " + Q(dir + "/other.bin") + L" -o " + Q(package), &text), 0)
      << text;
  return package;
}

std::string CopyOfSample(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  WriteBytes(path, ReadBytes(TALVOX_SAMPLE_EKF));
  return path;
}

std::wstring Widen(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

bool Contains(const std::wstring& text, const std::wstring& part) {
  return text.find(part) != std::wstring::npos;
}

// Whether `condition` holds within `timeoutMs` (activation under Wine reaches
// the window manager's state a little after the call that asked for it).
template <class Condition>
bool Eventually(Condition condition, DWORD timeoutMs = 3000) {
  const DWORD start = GetTickCount();
  while (!condition()) {
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(20);
  }
  return true;
}

// Lets the windows finish painting before the screen is read.
void Settle(ToolApp& app) {
  WaitForInputIdle(app.process().handle(), 2000);
  Sleep(150);
}

class DialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SetProcessDPIAware(); }
};

TEST_F(DialogTest, WithoutAPackageAsksForOneEscKeepsTheDialogAndTheCloseButtonEndsIt) {
  ClearRememberedPath();
  ToolApp app;
  ASSERT_TRUE(app.Start());
  EXPECT_EQ(app.Text(kFirmwareName), L"请选择固件...");
  EXPECT_FALSE(app.Enabled(kUpgrade));  // no card
  // "升级" is disabled for want of a card; its handler answers all the same.
  PostMessageW(app.dialog(), WM_COMMAND, MAKEWPARAM(kUpgrade, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(app.dialog(), kUpgrade)));
  HWND box = nullptr;
  EXPECT_EQ(app.WaitMessageBox(&box), L"请先选择安装固件!");
  Settle(app);
  SaveScreenshot({app.dialog(), box}, "box-no-package.png");
  ToolApp::PressOk(box);

  HWND focus = GetDlgItem(app.dialog(), kBrowse);
  PostMessageW(focus, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
  PostMessageW(focus, WM_KEYUP, VK_ESCAPE, 0xC0010001);
  PostMessageW(app.dialog(), WM_NULL, 0, 0);
  Sleep(300);
  EXPECT_TRUE(IsWindow(app.dialog()));
  EXPECT_EQ(app.process().Wait(0), static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(app.WaitOwnedWindow(0), nullptr);
  EXPECT_TRUE(app.CloseAndWait());
}

TEST_F(DialogTest, APackageChosenWithTheFileDialogIsRememberedAndShownAgainAfterARestart) {
  ClearRememberedPath();
  const std::string dir = HostDir("choose");
  const std::string package = CopyOfSample(dir, "chosen.ekf");
  // The same bytes with the check value broken.
  std::vector<uint8_t> broken = ReadBytes(package);
  broken[400] ^= 0xFF;
  WriteBytes(dir + "/broken.ekf", broken);
  {
    ToolApp app;
    ASSERT_TRUE(app.Start());
    ASSERT_TRUE(app.ChooseFile(WinPath(package)));
    EXPECT_EQ(app.Text(kFirmwareName), L"chosen.ekf");
    std::wstring remembered;
    DWORD type = 0;
    ASSERT_TRUE(ReadRememberedPath(&remembered, &type));
    EXPECT_EQ(remembered, WinPath(package));
    EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));

    // A package that fails its check changes nothing on screen or in the
    // registry; "升级" then reloads it and says why it is refused.
    ASSERT_TRUE(app.ChooseFile(WinPath(dir + "/broken.ekf")));
    EXPECT_EQ(app.WaitOwnedWindow(300), nullptr);
    EXPECT_EQ(app.Text(kFirmwareName), L"chosen.ekf");
    ASSERT_TRUE(ReadRememberedPath(&remembered, &type));
    EXPECT_EQ(remembered, WinPath(package));
    PostMessageW(app.dialog(), WM_COMMAND, MAKEWPARAM(kUpgrade, BN_CLICKED), 0);
    EXPECT_EQ(app.TakeMessageBox(),
              L"固件文件已损坏或不完整！\n\n[broken.ekf]\n\n文件的大小、文件头或校验值不对。\n"
              L"请重新下载或拷贝这个固件文件后再试。");
    PostMessageW(app.dialog(), WM_COMMAND, MAKEWPARAM(kUpgrade, BN_CLICKED), 0);
    EXPECT_EQ(app.TakeMessageBox(), L"请先选择安装固件!");
    EXPECT_TRUE(app.CloseAndWait());
  }
  ToolApp again;
  ASSERT_TRUE(again.Start());
  EXPECT_EQ(again.Text(kFirmwareName), L"chosen.ekf");
  EXPECT_EQ(again.WaitOwnedWindow(500), nullptr);  // shown without a word
  EXPECT_TRUE(again.CloseAndWait());
}

// One update through the dialog against a served card.
struct UpdateCase {
  const char* name;
  const char* mode;         // the card's start mode
  const char* options;      // more card options
  const wchar_t* box;       // the result box
  bool bootRomLine;         // whether the log starts with the boot-ROM line
  const wchar_t* logPart;   // a line the log must hold
  bool flashIsPackage;      // the card's flash is then the package's image
  const wchar_t* lastLine;  // the log's last line: the result explained
};

void PrintTo(const UpdateCase& c, std::ostream* out) { *out << c.name; }

class UpdateTest : public DialogTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateTest, RunsTheJobAndShowsItsResult) {
  const UpdateCase& c = GetParam();
  if (std::string(c.mode) == "rom" && !TALVOX_HAS_FLASHLOADER) {
    GTEST_SKIP() << "this build carries no flashloader for the boot-ROM stage";
  }
  const std::string dir = HostDir(c.name);
  const std::string package = CopyOfSample(dir, "fw.ekf");
  SetRememberedPath(WinPath(package));
  ServedCard card;
  ASSERT_TRUE(card.Start(c.name, c.mode, dir + "/card.state", c.options));
  ToolApp app;
  ASSERT_TRUE(app.Start(card.pipe()));
  EXPECT_EQ(app.Text(kFirmwareName), L"fw.ekf");
  ASSERT_TRUE(app.WaitEnabled(kUpgrade, true, 5000));

  app.Click(kUpgrade);
  HWND progress = GetDlgItem(app.dialog(), kProgress);
  if (std::string(c.name) == "hs") {
    // The dialog in the middle of a job.
    BarReading middle;
    const DWORD start = GetTickCount();
    do {
      middle = ReadProgressBar(progress);
    } while ((middle.percent < 30 || middle.percent > 80) && GetTickCount() - start < 20000);
    // Seen between the ends: a bar that jumps from 0 to 100 fails here.
    EXPECT_GE(middle.percent, 30);
    EXPECT_LE(middle.percent, 80);
    EXPECT_EQ(middle.filledWidth, middle.clientWidth * middle.percent / 100);
    EXPECT_FALSE(app.Enabled(kUpgrade));
    SaveScreenshot({app.dialog()}, "dialog-during-update.png");
  }
  HWND box = nullptr;
  EXPECT_EQ(app.WaitMessageBox(&box, 60000), c.box);
  Settle(app);
  SaveScreenshot({app.dialog(), box}, std::string("box-result-") + c.name + ".png");
  ToolApp::PressOk(box);

  const std::wstring log = app.Text(kLog);
  EXPECT_EQ(log.rfind(kUnsignedLine, 0), 0u) << log.size();
  EXPECT_EQ(log.compare(wcslen(kUnsignedLine), wcslen(kSwitchLine), kSwitchLine) == 0, c.bootRomLine)
      << log.size();
  // Right after the switch the dialog says that it waits, and for how long.
  EXPECT_EQ(Contains(log, std::wstring(kSwitchLine) + L"\r\n" + kWaitLine), c.bootRomLine);
  EXPECT_TRUE(Contains(log, c.logPart));
  EXPECT_GE(log.size(), wcslen(c.lastLine));
  EXPECT_EQ(log.substr(log.size() - std::min(log.size(), wcslen(c.lastLine))), c.lastLine) << log;
  const BarReading bar = ReadProgressBar(progress);
  if (c.flashIsPackage) {
    EXPECT_TRUE(Contains(log, L"重启设备!\r\n"));
    EXPECT_EQ(bar.percent, 100);
    EXPECT_EQ(bar.filledWidth, bar.clientWidth);
    // The restarted card runs its firmware: no card for a second job, whose
    // start empties the log pane and puts the bar back to 0%.
    EXPECT_FALSE(app.Enabled(kUpgrade));
    PostMessageW(app.dialog(), WM_COMMAND, MAKEWPARAM(kUpgrade, BN_CLICKED), 0);
    EXPECT_EQ(app.TakeMessageBox(), kFailed);
    EXPECT_EQ(app.Text(kLog), std::wstring(kUnsignedLine) + kNoCardLine);
    const BarReading reset = ReadProgressBar(progress);
    EXPECT_EQ(reset.percent, 0);
    EXPECT_EQ(reset.filledWidth, 0);
  } else {
    EXPECT_GE(bar.percent, 0);  // the bar shows a percentage it reached
    EXPECT_LT(bar.percent, 100);
  }
  EXPECT_TRUE(app.CloseAndWait());
  ASSERT_TRUE(card.Stop());
  if (c.flashIsPackage) EXPECT_TRUE(CardFlash(dir + "/card.state") == ExpectedFlash(package));
}

INSTANTIATE_TEST_SUITE_P(
    Cards, UpdateTest,
    ::testing::Values(
        UpdateCase{"flashloader", "flashloader", "", kSucceeded, false, L"写入SPI NorFlash\r\n", true,
                   kSucceededLine},
        UpdateCase{"bootrom", "rom", "", kSucceeded, true, L"写入SPI NorFlash\r\n", true,
                   kSucceededLine},
        UpdateCase{"hs", "rom", "--timing hs", kSucceeded, true, L"Flash ID = 0x16EF\r\n", true,
                   kSucceededLine},
        UpdateCase{"badsector", "flashloader", "--fault bad-sector@0x3000", kFailed, false,
                   L"SPI-Flash 读写错误,此Flash无法使用!\r\n", false,
                   L"结果 -1: Flash读写校验失败。声卡可能已损坏, 请送修\r\n"},
        // The card leaves the bus in the middle of its sectors.
        UpdateCase{"unplugged", "flashloader", "--timing hs --fault unplug@400", kFailed, false,
                   L"写入SPI NorFlash\r\n", false,
                   L"结果 -1: 传输失败。检查USB线后再升级一次\r\n"}),
    [](const ::testing::TestParamInfo<UpdateCase>& info) { return std::string(info.param.name); });

TEST_F(DialogTest, AJobWithoutACardFails) {
  const std::string dir = HostDir("nocard");
  SetRememberedPath(WinPath(CopyOfSample(dir, "fw.ekf")));
  ToolApp app;
  ASSERT_TRUE(app.Start());
  EXPECT_FALSE(app.Enabled(kUpgrade));
  PostMessageW(app.dialog(), WM_COMMAND, MAKEWPARAM(kUpgrade, BN_CLICKED), 0);
  EXPECT_EQ(app.TakeMessageBox(), kFailed);
  EXPECT_EQ(app.Text(kLog), std::wstring(kUnsignedLine) + kNoCardLine);
  EXPECT_EQ(ReadProgressBar(GetDlgItem(app.dialog(), kProgress)).percent, 0);
  EXPECT_TRUE(app.CloseAndWait());
}

// With a trusted key an unsigned package is refused before the card is
// touched, in the same words as the command line's; a package chosen with
// "..." has its signature logged.
TEST_F(DialogTest, WhereAKeyIsTrustedAnUnsignedPackageIsRefused) {
  const std::string dir = HostDir("signature");
  const std::string package = CopyOfSample(dir, "fw.ekf");
  const std::string trusted = dir + "/trusted";
  std::string text;
  ASSERT_EQ(RunCli(L"package keygen " + Q(dir + "/release.pem"), &text), 0) << text;
  std::filesystem::create_directories(WinPath(trusted));
  ASSERT_TRUE(CopyFileW(WinPath(dir + "/release.pub.pem").c_str(),
                        WinPath(trusted + "/release.pub.pem").c_str(), TRUE));
  const std::wstring refusal =
      L"固件包没有签名 (缺少 .sig 文件), 已拒绝!";

  SetRememberedPath(WinPath(package));
  ServedCard card;
  ASSERT_TRUE(card.Start("signature", "flashloader", dir + "/card.state"));
  {
    ToolApp app;
    ASSERT_TRUE(app.Start(card.pipe(), trusted));
    ASSERT_TRUE(app.WaitEnabled(kUpgrade, true, 5000));
    app.Click(kUpgrade);
    HWND box = nullptr;
    EXPECT_EQ(app.WaitMessageBox(&box), refusal);
    Settle(app);
    SaveScreenshot({app.dialog(), box}, "box-signature-refused.png");
    ToolApp::PressOk(box);
    // The job's log names the folder and the key it used, then refuses.
    const std::wstring log = app.Text(kLog);
    EXPECT_TRUE(Contains(log, L"受信任密钥目录: ")) << log.size();
    EXPECT_TRUE(Contains(log, L"受信任密钥: 密钥ID ")) << log.size();
    // Then the result's reason and next step.
    const std::wstring tail = refusal + L"\r\n结果 -13: 固件包签名未通过。重新获取已签名的固件包\r\n";
    EXPECT_TRUE(log.size() >= tail.size() &&
                log.compare(log.size() - tail.size(), std::wstring::npos, tail) == 0)
        << log.size();

    ASSERT_EQ(RunCli(L"package sign --key " + Q(dir + "/release.pem") + L" " + Q(package) +
                         L" --comment \"发布 1.0\"",
                     &text),
              0)
        << text;
    ASSERT_TRUE(app.ChooseFile(WinPath(package)));
    EXPECT_TRUE(Eventually([&] { return Contains(app.Text(kLog), L"固件包签名有效 (密钥ID "); }))
        << app.Text(kLog).size();
    EXPECT_TRUE(Contains(app.Text(kLog), L"): 发布 1.0\r\n"));
    Settle(app);
    SaveScreenshot({app.dialog()}, "dialog-signature-chosen.png");
    EXPECT_TRUE(app.CloseAndWait());
  }
  ASSERT_TRUE(card.Stop());
  ASSERT_EQ(RunCli(L"card inspect --json --state " + Q(dir + "/card.state"), &text), 0) << text;
  EXPECT_NE(text.find("\"sectors_in_use\":0"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"6\":"), std::string::npos) << text;  // no boot fuse burnt

  // The command line says the same for the same package.
  std::filesystem::remove(WinPath(package + ".sig"));
  EXPECT_EQ(RunCli(L"package verify " + Q(package), &text, trusted), 1);
  EXPECT_NE(Widen(text).find(refusal), std::wstring::npos) << text;
}

TEST_F(DialogTest, DetectCountsTheRunningCardsItSwitches) {
  {
    ToolApp app;
    ASSERT_TRUE(app.Start());
    app.Click(kDetect);
    HWND box = nullptr;
    EXPECT_EQ(app.WaitMessageBox(&box), L"没有扫描到本工具可以支持的TALVOX设备!");
    Settle(app);
    SaveScreenshot({app.dialog(), box}, "box-detect-none.png");
    ToolApp::PressOk(box);
    EXPECT_TRUE(app.CloseAndWait());
  }
  const std::string dir = HostDir("detect");
  ServedCard first, second;
  ASSERT_TRUE(first.Start("detect-a", "running", dir + "/a.state"));
  ASSERT_TRUE(second.Start("detect-b", "running", dir + "/b.state", "--running-identity b"));
  ToolApp app;
  ASSERT_TRUE(app.Start(first.pipe() + L";" + second.pipe()));
  EXPECT_FALSE(app.Enabled(kUpgrade));  // running cards cannot be updated yet
  app.Click(kDetect);
  HWND box = nullptr;
  EXPECT_EQ(app.WaitMessageBox(&box), L"扫描到2个TALVOX设备，并发出切换指令!");
  Settle(app);
  SaveScreenshot({app.dialog(), box}, "box-detect-two.png");
  ToolApp::PressOk(box);
  // The switched cards come back in boot mode; the once-a-second look for
  // virtual cards then enables "升级".
  EXPECT_TRUE(app.WaitEnabled(kUpgrade, true, 10000));
  EXPECT_TRUE(app.CloseAndWait());
}

// A virtual card sends no device-change broadcast: the dialog looks for the
// configured cards once a second and sets "升级" as a device change would.
TEST_F(DialogTest, UpgradeFollowsAVirtualCardThatComesAndGoes) {
  const std::string dir = HostDir("comes-and-goes");
  const std::wstring pipe = L"\\\\.\\pipe\\talvox-gui-comes-and-goes-" +
                            std::to_wstring(GetCurrentProcessId());
  ToolApp app;
  ASSERT_TRUE(app.Start(pipe));
  EXPECT_FALSE(app.Enabled(kUpgrade));
  {
    ServedCard card;
    ASSERT_TRUE(card.Start("comes-and-goes", "rom", dir + "/card.state"));
    ASSERT_EQ(card.pipe(), pipe);
    EXPECT_TRUE(app.WaitEnabled(kUpgrade, true, 5000));
  }
  EXPECT_TRUE(app.WaitEnabled(kUpgrade, false, 5000));

  // The broadcast itself, sent as the system sends it: the dialog has looked
  // again when the send returns, without waiting for its next look of its
  // own. Should that look come between the card's start and the send, the
  // state has changed already and proves nothing: the card goes and comes
  // again.
  bool changedByTheBroadcast = false;
  for (int attempt = 0; attempt < 5 && !changedByTheBroadcast; ++attempt) {
    ServedCard card;
    ASSERT_TRUE(card.Start("comes-and-goes", "rom", dir + "/card.state"));
    if (!app.Enabled(kUpgrade)) {
      DWORD_PTR answer = 0;
      ASSERT_NE(SendMessageTimeoutW(app.dialog(), WM_DEVICECHANGE, 0x0007 /* DBT_DEVNODES_CHANGED */,
                                    0, SMTO_NORMAL, 10000, &answer),
                0);
      EXPECT_TRUE(app.Enabled(kUpgrade));
      changedByTheBroadcast = true;
    }
    ASSERT_TRUE(card.Stop());
    ASSERT_TRUE(app.WaitEnabled(kUpgrade, false, 5000));
  }
  EXPECT_TRUE(changedByTheBroadcast);
  EXPECT_TRUE(app.CloseAndWait());
}

TEST_F(DialogTest, ASecondStartBringsTheFirstCopyToTheFrontAndEnds) {
  ClearRememberedPath();
  ToolApp app;
  ASSERT_TRUE(app.Start());
  PostMessageW(app.dialog(), WM_SYSCOMMAND, SC_MINIMIZE, 0);
  for (int i = 0; i < 100 && !IsIconic(app.dialog()); ++i) Sleep(20);
  ASSERT_TRUE(IsIconic(app.dialog()));

  ToolApp second;
  EXPECT_FALSE(second.Start());  // it shows no dialog of its own ...
  EXPECT_EQ(second.process().Wait(10000), 0u);  // ... and ends
  EXPECT_TRUE(Eventually([&] { return !IsIconic(app.dialog()); }));
  EXPECT_TRUE(Eventually([&] { return GetForegroundWindow() == app.dialog(); }))
      << GetForegroundWindow() << " " << app.dialog();

  // With a box open, the box comes to the front.
  PostMessageW(app.dialog(), WM_COMMAND, MAKEWPARAM(kUpgrade, BN_CLICKED), 0);
  HWND box = nullptr;
  ASSERT_EQ(app.WaitMessageBox(&box), L"请先选择安装固件!");
  SetForegroundWindow(GetDesktopWindow());
  ToolApp third;
  EXPECT_FALSE(third.Start());
  EXPECT_EQ(third.process().Wait(10000), 0u);
  EXPECT_TRUE(Eventually([&] { return GetForegroundWindow() == box; }))
      << GetForegroundWindow() << " box " << box << " dialog " << app.dialog();
  ToolApp::PressOk(box);
  EXPECT_TRUE(app.CloseAndWait());

  // The mutex went with the first copy: a new start runs normally.
  ToolApp fourth;
  ASSERT_TRUE(fourth.Start());
  EXPECT_TRUE(fourth.CloseAndWait());
}

TEST_F(DialogTest, APackageChangedOnDiskIsReloadedAtUpgrade) {
  const std::string dir = HostDir("changed");
  const std::string package = CopyOfSample(dir, "fw.ekf");
  const std::string other = OtherPackage(dir);
  SetRememberedPath(WinPath(package));
  ServedCard card;
  ASSERT_TRUE(card.Start("changed", "flashloader", dir + "/card.state"));
  ToolApp app;
  ASSERT_TRUE(app.Start(card.pipe()));
  ASSERT_TRUE(app.WaitEnabled(kUpgrade, true, 5000));

  // Cut short on disk: refused at "升级" with the file's name, nothing runs.
  std::vector<uint8_t> bytes = ReadBytes(package);
  bytes.pop_back();
  WriteBytes(package, bytes);
  app.Click(kUpgrade);
  HWND box = nullptr;
  EXPECT_EQ(app.WaitMessageBox(&box),
            L"固件文件已损坏或不完整！\n\n[fw.ekf]\n\n文件的大小、文件头或校验值不对。\n"
            L"请重新下载或拷贝这个固件文件后再试。");
  Settle(app);
  SaveScreenshot({app.dialog(), box}, "box-package-invalid.png");
  ToolApp::PressOk(box);
  EXPECT_TRUE(app.Enabled(kUpgrade));
  app.Click(kUpgrade);
  EXPECT_EQ(app.TakeMessageBox(), L"请先选择安装固件!");

  // Choose it again after it was replaced by another package: the job
  // writes the new one. Then it disappears: "升级" says it cannot open it.
  WriteBytes(package, ReadBytes(other));
  ASSERT_TRUE(app.ChooseFile(WinPath(package)));
  app.Click(kUpgrade);
  EXPECT_EQ(app.TakeMessageBox(60000), kSucceeded);
  // The restarted card runs its new firmware, so "升级" stays disabled; its
  // handler is asked directly.
  EXPECT_FALSE(app.Enabled(kUpgrade));
  std::filesystem::remove(WinPath(package));
  PostMessageW(app.dialog(), WM_COMMAND, MAKEWPARAM(kUpgrade, BN_CLICKED), 0);
  EXPECT_EQ(app.WaitMessageBox(&box), L"无法打开固件！\n\n[fw.ekf]\n\n");
  Settle(app);
  SaveScreenshot({app.dialog(), box}, "box-package-cannot-open.png");
  ToolApp::PressOk(box);
  EXPECT_TRUE(app.CloseAndWait());
  ASSERT_TRUE(card.Stop());
  EXPECT_TRUE(CardFlash(dir + "/card.state") == ExpectedFlash(other));
}

// A quit message ends the dialog's loop without the user; the job still runs
// to its end (the dialog keeps carrying out the worker's log and progress
// messages while it waits) before the worker, the package and hid.dll go.
TEST_F(DialogTest, AQuitMessageDuringAJobLetsTheJobFinishFirst) {
  const std::string dir = HostDir("quit");
  const std::string package = CopyOfSample(dir, "fw.ekf");
  SetRememberedPath(WinPath(package));
  ServedCard card;
  ASSERT_TRUE(card.Start("quit", "flashloader", dir + "/card.state", "--timing hs"));
  ToolApp app;
  ASSERT_TRUE(app.Start(card.pipe()));
  ASSERT_TRUE(app.WaitEnabled(kUpgrade, true, 5000));
  app.Click(kUpgrade);
  const DWORD start = GetTickCount();
  while (app.Text(kLog).find(L"写入SPI NorFlash") == std::wstring::npos &&
         GetTickCount() - start < 20000) {
    Sleep(10);
  }
  PostThreadMessageW(GetWindowThreadProcessId(app.dialog(), nullptr), WM_QUIT, 0, 0);
  Sleep(300);
  EXPECT_EQ(app.process().Wait(0), static_cast<DWORD>(STILL_ACTIVE));  // the job goes on
  EXPECT_EQ(app.process().Wait(60000), 0u);
  ASSERT_TRUE(card.Stop());
  EXPECT_TRUE(CardFlash(dir + "/card.state") == ExpectedFlash(package));
}

// What a logoff or shutdown asks the dialog first; true when it may go on.
bool SessionMayEnd(ToolApp& app) {
  DWORD_PTR answer = 0;
  EXPECT_NE(SendMessageTimeoutW(app.dialog(), WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL,
                                10000, &answer),
            0);
  return answer != 0;
}

TEST_F(DialogTest, ClosingOrLoggingOffDuringAJobWaitsForItDetectWorksAndAChosenPackageWaits) {
  const std::string dir = HostDir("closing");
  const std::string package = CopyOfSample(dir, "fw.ekf");
  const std::string other = OtherPackage(dir);
  SetRememberedPath(WinPath(package));
  ServedCard card, running;
  // Full-speed timing: the job takes long enough to act during it.
  ASSERT_TRUE(card.Start("closing", "flashloader", dir + "/card.state", "--timing fs"));
  ASSERT_TRUE(running.Start("closing-running", "running", dir + "/running.state"));
  ToolApp app;
  ASSERT_TRUE(app.Start(card.pipe() + L";" + running.pipe()));
  EXPECT_TRUE(SessionMayEnd(app));
  ASSERT_TRUE(app.WaitEnabled(kUpgrade, true, 5000));
  app.Click(kUpgrade);
  const DWORD start = GetTickCount();
  while (app.Text(kLog).find(L"写入SPI NorFlash") == std::wstring::npos &&
         GetTickCount() - start < 20000) {
    Sleep(20);
  }

  app.PostClose();
  HWND box = nullptr;
  EXPECT_EQ(app.WaitMessageBox(&box), L"正在升级固件，请等待升级完成后再关闭!");
  Settle(app);
  SaveScreenshot({app.dialog(), box}, "box-close-during-update.png");
  ToolApp::PressOk(box);
  EXPECT_TRUE(IsWindow(app.dialog()));
  // Nor may a logoff or shutdown end it: the dialog refuses, and Windows
  // shows the user why.
  EXPECT_FALSE(SessionMayEnd(app));

  // "检测" switches the running card; the card being written is not touched.
  app.Click(kDetect);
  EXPECT_EQ(app.TakeMessageBox(), L"扫描到1个TALVOX设备，并发出切换指令!");

  // Another package chosen now is shown and remembered, but the running job
  // keeps writing the one it started with.
  ASSERT_TRUE(app.ChooseFile(WinPath(other)));
  EXPECT_EQ(app.Text(kFirmwareName), L"other.ekf");
  const int before = ReadProgressBar(GetDlgItem(app.dialog(), kProgress)).percent;
  EXPECT_LT(before, 100);  // still running

  EXPECT_EQ(app.TakeMessageBox(60000), kSucceeded);
  EXPECT_TRUE(SessionMayEnd(app));
  EXPECT_TRUE(app.CloseAndWait());
  ASSERT_TRUE(card.Stop());
  ASSERT_TRUE(running.Stop());
  EXPECT_TRUE(CardFlash(dir + "/card.state") == ExpectedFlash(package));

  // The next job writes the package chosen during the first.
  ServedCard again;
  ASSERT_TRUE(again.Start("closing2", "flashloader", dir + "/card2.state"));
  ToolApp next;
  ASSERT_TRUE(next.Start(again.pipe()));
  EXPECT_EQ(next.Text(kFirmwareName), L"other.ekf");
  ASSERT_TRUE(next.WaitEnabled(kUpgrade, true, 5000));
  next.Click(kUpgrade);
  EXPECT_EQ(next.TakeMessageBox(60000), kSucceeded);
  EXPECT_TRUE(next.CloseAndWait());
  ASSERT_TRUE(again.Stop());
  EXPECT_TRUE(CardFlash(dir + "/card2.state") == ExpectedFlash(other));
}

// The "请等待" box that a close attempt shows goes by itself when the job's
// result comes: the wait it asks for is over, and the result box is the only
// one left on the screen.
TEST_F(DialogTest, ClosingDuringAJobAndLeavingTheWaitBoxOpenTheResultClosesIt) {
  const std::string dir = HostDir("closing-box");
  SetRememberedPath(WinPath(CopyOfSample(dir, "fw.ekf")));
  ServedCard card;
  ASSERT_TRUE(card.Start("closing-box", "flashloader", dir + "/card.state", "--timing fs"));
  ToolApp app;
  ASSERT_TRUE(app.Start(card.pipe()));
  ASSERT_TRUE(app.WaitEnabled(kUpgrade, true, 5000));
  app.Click(kUpgrade);
  const DWORD start = GetTickCount();
  while (!Contains(app.Text(kLog), L"写入SPI NorFlash") && GetTickCount() - start < 20000) Sleep(20);

  app.PostClose();
  HWND wait = nullptr;
  ASSERT_EQ(app.WaitMessageBox(&wait), L"正在升级固件，请等待升级完成后再关闭!");
  Settle(app);
  SaveScreenshot({app.dialog(), wait}, "box-close-wait-open.png");
  // Nobody presses OK: the job ends under the box.
  HWND result = nullptr;
  const DWORD until = GetTickCount() + 60000;
  while (GetTickCount() < until && (IsWindowVisible(wait) || result == nullptr)) {
    HWND box = app.WaitOwnedWindow(200);
    if (box != nullptr && box != wait) result = box;
    Sleep(50);
  }
  EXPECT_FALSE(IsWindow(wait) && IsWindowVisible(wait)) << "the wait box outlived the job";
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(app.WaitMessageBox(&result), kSucceeded);
  EXPECT_EQ(app.WaitOwnedWindow(0), result);  // the only box
  Settle(app);
  SaveScreenshot({app.dialog(), result}, "box-close-wait-closed-by-result.png");
  ToolApp::PressOk(result);
  const std::wstring log = app.Text(kLog);
  EXPECT_EQ(log.substr(log.size() - std::min(log.size(), wcslen(kSucceededLine))), kSucceededLine);
  // The dialog is still there, and now closes at once.
  EXPECT_TRUE(app.CloseAndWait());
  ASSERT_TRUE(card.Stop());
}

// A card that takes the flashloader and never comes back: the dialog says at
// once that it waits and for how long, and after that time why the job
// failed and what to try.
TEST_F(DialogTest, TheWaitForTheFlashloaderIsSaidAndItsEndExplained) {
  if (!TALVOX_HAS_FLASHLOADER) GTEST_SKIP() << "this build carries no flashloader";
  const std::string dir = HostDir("wait");
  SetRememberedPath(WinPath(CopyOfSample(dir, "fw.ekf")));
  ServedCard card;
  ASSERT_TRUE(card.Start("wait", "rom", dir + "/card.state", "--fault no-flashloader"));
  ToolApp app;
  ASSERT_TRUE(app.Start(card.pipe()));
  ASSERT_TRUE(app.WaitEnabled(kUpgrade, true, 5000));
  app.Click(kUpgrade);
  const DWORD start = GetTickCount();
  while (!Contains(app.Text(kLog), kWaitLine) && GetTickCount() - start < 10000) Sleep(20);
  EXPECT_EQ(app.Text(kLog), std::wstring(kUnsignedLine) + kSwitchLine + L"\r\n" + kWaitLine);
  Settle(app);
  SaveScreenshot({app.dialog()}, "dialog-waiting-for-flashloader.png");

  HWND box = nullptr;
  EXPECT_EQ(app.WaitMessageBox(&box, 40000), kFailed);
  EXPECT_GE(GetTickCount() - start, 19000u);
  Settle(app);
  SaveScreenshot({app.dialog(), box}, "box-result-flashloader-timeout.png");
  ToolApp::PressOk(box);
  EXPECT_EQ(app.Text(kLog),
            std::wstring(kUnsignedLine) + kSwitchLine + L"\r\n" + kWaitLine +
                L"等待Flashloader超时\r\n"
                L"结果 -11: 等待Flashloader超时。重新插拔声卡再试\r\n");
  EXPECT_TRUE(app.CloseAndWait());
  ASSERT_TRUE(card.Stop());
}

}  // namespace
}  // namespace talvox::gui

namespace talvox::gui {
namespace {

// Every Chinese character the dialog and its boxes show has a glyph in the
// dialog's font (through the font system's fallbacks), and no control's text
// is cut off by its control, at the DPI this run has.
TEST_F(DialogTest, ChineseTextRendersAndNothingIsClipped) {
  const std::string dir = HostDir("layout");
  SetRememberedPath(WinPath(CopyOfSample(dir, "fw.ekf")));
  ToolApp app;
  ASSERT_TRUE(app.Start());
  Settle(app);
  const int dpi = ScreenDpi();
  SaveScreenshot({app.dialog()}, "dialog-idle.png");

  HFONT font = CreateFontW(-MulDiv(12, dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                           DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                           DEFAULT_QUALITY, DEFAULT_PITCH, L"Microsoft Sans Serif");
  const std::wstring texts[] = {
      L"USB声卡客户端升级工具", L"固件文件:", L"请选择固件...", L"检测", L"升级",
      L"固件升级成功!", L"固件升级失败!", L"请先选择安装固件!",
      L"没有扫描到本工具可以支持的TALVOX设备!", L"扫描到2个TALVOX设备，并发出切换指令!",
      L"无法打开固件！", L"固件文件已损坏或不完整！", L"文件的大小、文件头或校验值不对。",
      L"请重新下载或拷贝这个固件文件后再试。", L"固件文件中没有固件数据！", L"固件文件加载出错!",
      L"正在升级固件，请等待升级完成后再关闭!", L"切换MCU的USB状态", L"Flash容量 : 8 M字节",
      L"等待Flashloader连接 (最长 20 秒)",
      // The longest lines of the result table.
      L"结果 -10: 没有找到设备。插好声卡, 或先\"检测\"切换模式",
      L"结果 -13: 固件包签名未通过。重新获取已签名的固件包",
      L"结果 -12: 固件超出Flash容量。换用适合此声卡的固件包",
      L"结果 23201: 声卡状态 0x5AA1。再试一次, 仍失败联系厂家",
      L"结果 -1: Flash读写校验失败。声卡可能已损坏, 请送修",
      L"写入SPI NorFlash", L"重启设备!", L"SPI-Flash 读写错误,此Flash无法使用!",
      L"SPI-Flash不在支持列表中", L"固件大小超出Flash容量!", L"等待Flashloader超时"};
  // The check itself tells a missing glyph (an unassigned code point).
  EXPECT_FALSE(HasGlyph(font, 0x0FFE));
  for (const std::wstring& text : texts) {
    for (wchar_t c : text) {
      if (c > 0x7F) EXPECT_TRUE(HasGlyph(font, c)) << "U+" << std::hex << static_cast<int>(c);
    }
  }
  // Log lines fit the log pane's width.
  HWND log = GetDlgItem(app.dialog(), kLog);
  RECT logClient;
  GetClientRect(log, &logClient);
  HDC screen = GetDC(nullptr);
  HGDIOBJ old = SelectObject(screen, font);
  for (const std::wstring& text : texts) {
    SIZE extent{};
    GetTextExtentPoint32W(screen, text.c_str(), static_cast<int>(text.size()), &extent);
    EXPECT_LT(extent.cx, logClient.right)
        << "too wide for the log pane at " << dpi << " dpi: " << extent.cx << " " << text;
  }
  SelectObject(screen, old);
  ReleaseDC(nullptr, screen);
  DeleteObject(font);

  // Every control lies inside the dialog, and its text's ink stays clear of
  // the control's edges.
  RECT dialogClient;
  GetClientRect(app.dialog(), &dialogClient);
  const int border = MulDiv(5, dpi, 96);
  struct Control {
    int id;
    bool centred;  // buttons centre their text; labels start at their left edge
  };
  const HWND label = [&] {
    HWND child = GetWindow(app.dialog(), GW_CHILD);
    while (child != nullptr && GetDlgCtrlID(child) != 0xFFFF && GetDlgCtrlID(child) != -1) {
      child = GetWindow(child, GW_HWNDNEXT);
    }
    return child;
  }();
  ASSERT_NE(label, nullptr);
  std::vector<std::pair<HWND, bool>> controls = {{label, false}};
  for (Control c : {Control{kFirmwareName, false}, Control{kBrowse, true}, Control{kDetect, true},
                    Control{kUpgrade, true}, Control{kProgress, true}}) {
    controls.push_back({GetDlgItem(app.dialog(), c.id), c.centred});
  }
  for (const auto& [control, centred] : controls) {
    RECT rect;
    GetWindowRect(control, &rect);
    MapWindowPoints(nullptr, app.dialog(), reinterpret_cast<POINT*>(&rect), 2);
    EXPECT_GE(rect.left, 0);
    EXPECT_GE(rect.top, 0);
    EXPECT_LE(rect.right, dialogClient.right);
    EXPECT_LE(rect.bottom, dialogClient.bottom);
    // Buttons: clear of the frame and of the focus rectangle inside it.
    const InkBox ink = FindInk(control, centred ? border : 0);
    const int id = GetDlgCtrlID(control);
    ASSERT_FALSE(ink.empty) << "control " << id << " shows no text";
    EXPECT_LT(ink.ink.right, ink.client.right - (centred ? border : 0)) << "control " << id;
    EXPECT_LT(ink.ink.bottom, ink.client.bottom) << "control " << id;
    EXPECT_GT(ink.ink.top, 0) << "control " << id;
    if (centred) EXPECT_GT(ink.ink.left, border) << "control " << id;
  }

  // The text of a box is not cut off either.
  PostMessageW(app.dialog(), WM_COMMAND, MAKEWPARAM(kDetect, BN_CLICKED), 0);
  HWND box = nullptr;
  EXPECT_EQ(app.WaitMessageBox(&box), L"没有扫描到本工具可以支持的TALVOX设备!");
  Settle(app);
  const InkBox boxInk = FindInk(GetDlgItem(box, 0xFFFF), 0);
  EXPECT_FALSE(boxInk.empty);
  EXPECT_LT(boxInk.ink.right, boxInk.client.right);
  EXPECT_LT(boxInk.ink.bottom, boxInk.client.bottom);
  // Nor its caption: the box is as wide as its title bar needs.
  RECT boxRect;
  GetWindowRect(box, &boxRect);
  EXPECT_GE(boxRect.right - boxRect.left, ui::CaptionWidth(box, L"USB声卡客户端升级工具"));
  SaveScreenshot({box}, "box-layout-check.png");
  ToolApp::PressOk(box);
  EXPECT_TRUE(app.CloseAndWait());
}

}  // namespace
}  // namespace talvox::gui

namespace talvox::gui {
namespace {

// What the program file itself carries, read from it as a resource module.
TEST(ToolResources, IconManifestVersionStringsDialogAndFlashloader) {
  HMODULE module = LoadLibraryExW(WinPath(TALVOX_TOOL_PATH).c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  const WORD chinese = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);  // 0x0804
  auto resource = [&](LPCWSTR type, LPCWSTR name, WORD language, std::string* bytes) {
    HRSRC found = FindResourceExW(module, type, name, language);
    if (found == nullptr) return false;
    const auto* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
    if (bytes) bytes->assign(data, SizeofResource(module, found));
    return true;
  };

  // Dialog 102 and strings 104-111 (table block 7 holds 96-111) in Chinese.
  EXPECT_TRUE(resource(RT_DIALOG, MAKEINTRESOURCEW(102), chinese, nullptr));
  EXPECT_TRUE(resource(RT_STRING, MAKEINTRESOURCEW(104 / 16 + 1), chinese, nullptr));

  // Icon 101: every size from 16 to 256 pixels.
  std::string group;
  ASSERT_TRUE(resource(RT_GROUP_ICON, MAKEINTRESOURCEW(101), chinese, &group));
  const int count = static_cast<uint8_t>(group[4]) | static_cast<uint8_t>(group[5]) << 8;
  std::vector<int> sizes;
  for (int i = 0; i < count; ++i) {
    const int width = static_cast<uint8_t>(group[6 + 14 * i]);
    sizes.push_back(width == 0 ? 256 : width);
  }
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), size), sizes.end()) << size;
  }

  // The manifest: visual styles, no elevation, DPI aware (Wine answers the
  // run-time questions about them the same either way).
  std::string manifest;
  ASSERT_TRUE(resource(RT_MANIFEST, MAKEINTRESOURCEW(1), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                       &manifest));
  EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
            std::string::npos);
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
  EXPECT_NE(manifest.find(">true</dpiAware>"), std::string::npos);

  // Version 1.0.0.1.
  std::string version;
  ASSERT_TRUE(resource(RT_VERSION, MAKEINTRESOURCEW(1), chinese, &version));
  const auto* fixed = reinterpret_cast<const VS_FIXEDFILEINFO*>(
      version.data() + version.find("\xBD\x04\xEF\xFE"));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);

  // RCDATA 1006: the flashloader container the build packed, byte for byte.
  std::string flashloader;
  ASSERT_TRUE(resource(RT_RCDATA, MAKEINTRESOURCEW(1006), chinese, &flashloader));
  const std::vector<uint8_t> packed = ReadBytes(std::string(TALVOX_BUILD_DIR) + "/generated/flashloader.czip");
  EXPECT_EQ(std::vector<uint8_t>(flashloader.begin(), flashloader.end()), packed);

  // The texts the string table shares with the package library and the
  // command line, which keep copies of their own.
  auto string = [&](UINT id) {
    wchar_t buffer[256] = {};
    LoadStringW(module, id, buffer, 256);
    return std::wstring(buffer);
  };
  for (int id = 108; id <= 111; ++id) {
    EXPECT_EQ(string(static_cast<UINT>(id)), Widen(PackageMessageText(id))) << id;
  }
  EXPECT_EQ(string(104), Widen(kAppTitle));
  std::string out;
  RunCli(L"detect", &out);
  EXPECT_EQ(out.rfind(TALVOX_TEXT_DETECT_NONE, 0), 0u) << out;
  FreeLibrary(module);
}

}  // namespace
}  // namespace talvox::gui

namespace talvox::gui {
namespace {

// The worker moves the bar while the dialog's thread paints it: the position
// must change on the control's own thread, never behind its back.
TEST(TextProgressCtrl, APositionSetFromAnotherThreadChangesOnTheControlsThread) {
  INITCOMMONCONTROLSEX classes{sizeof classes, ICC_PROGRESS_CLASS};
  ASSERT_TRUE(InitCommonControlsEx(&classes));
  HWND parent = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 220, 40, nullptr, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  ASSERT_NE(CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 0, 0, 201, 20, parent,
                            reinterpret_cast<HMENU>(1001), nullptr, nullptr),
            nullptr);
  ui::CTextProgressCtrl control;
  control.SubclassDlgItem(parent, 1001);
  ASSERT_EQ(control.SetPos(10), 0);  // on its own thread: at once

  constexpr int kNotYet = -2;
  std::atomic<int> previous{kNotYet};
  std::thread worker([&] { previous = control.SetPos(50); });
  // Until the worker has either returned or is waiting for this thread to
  // carry out a message, this thread handles nothing.
  const DWORD start = GetTickCount();
  while (previous == kNotYet && (LOWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) == 0 &&
         GetTickCount() - start < 10000) {
    Sleep(1);
  }
  EXPECT_EQ(control.GetPos(), 10) << "changed from the worker's thread";
  MSG message;
  while (previous == kNotYet && GetTickCount() - start < 10000) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
  worker.join();
  EXPECT_EQ(previous, 10);
  EXPECT_EQ(control.GetPos(), 50);
  DestroyWindow(parent);
  EXPECT_EQ(control.SetPos(60), -1);  // no window left
}

}  // namespace
}  // namespace talvox::gui
