#include "ui/main_dialog.h"

#include <commdlg.h>
#include <dbt.h>

#include <algorithm>
#include <vector>

#include "device/platform.h"
#include "device/usb_walk.h"
#include "device/served/socket_card.h"
#include "base/wide_win32.h"
#include "engine/result_log.h"
#include "res/resource.h"
#include "res/texts.h"
#include "ui/app_state.h"
#include "ui/message_box.h"
#include "ui/package_loader.h"

namespace talvox::ui {

std::wstring FirmwarePath;
std::unique_ptr<FirmwarePackage> LoadedPackage;
std::wstring AppTitle;
CUSBUpdateThread* UpdateThread = nullptr;

namespace {

constexpr wchar_t kNoPackage[] = L"" TALVOX_TEXT_NO_PACKAGE;
constexpr wchar_t kDetectNone[] = L"" TALVOX_TEXT_DETECT_NONE;
constexpr wchar_t kDetectSwitched[] = L"" TALVOX_TEXT_DETECT_SWITCHED;
// Closing is held off while a job runs: the card would be left half written.
constexpr wchar_t kCloseDuringJob[] = L"" TALVOX_TEXT_CLOSE_DURING_JOB;
constexpr wchar_t kShutdownDuringJob[] = L"" TALVOX_TEXT_SHUTDOWN_DURING_JOB;

// Virtual cards send no device-change broadcast; while some are configured the
// dialog looks for them once a second instead.
constexpr UINT_PTR kVirtualCardTimer = 1;
constexpr UINT kVirtualCardIntervalMs = 1000;

const MessageMapEntry<CTALVOX_UpdateToolDlg> kMessageMap[] = {
    {WM_PAINT, 0, 0, &CTALVOX_UpdateToolDlg::OnPaint},
    {WM_QUERYDRAGICON, 0, 0, &CTALVOX_UpdateToolDlg::OnQueryDragIcon},
    {WM_COMMAND, BN_CLICKED, IDC_BROWSE, &CTALVOX_UpdateToolDlg::OnBnClickedBrowse},
    {WM_COMMAND, BN_CLICKED, IDC_DETECT, &CTALVOX_UpdateToolDlg::OnBnClickedDetect},
    {WM_COMMAND, BN_CLICKED, IDC_UPGRADE, &CTALVOX_UpdateToolDlg::OnBnClickedUpgrade},
    // Posted by the worker; whichever loop runs then (the dialog's, a message
    // box's, the file dialog's) dispatches it here.
    {WM_UPDATE_RESULT, 0, 0, &CTALVOX_UpdateToolDlg::OnUpdateResult},
    {WM_TIMER, 0, 0, &CTALVOX_UpdateToolDlg::OnTimer},
    {WM_DEVICECHANGE, 0, 0, &CTALVOX_UpdateToolDlg::OnDeviceChange},
    {WM_QUERYENDSESSION, 0, 0, &CTALVOX_UpdateToolDlg::OnQueryEndSession},
};

}  // namespace

// ---- Reporter ---------------------------------------------------------------

void CDialogJobReporter::AppendLog(const std::string& text) {
  // The insertion point is the worker's logPos, not the control's caret.
  int position = worker_->logPos();
  const std::wstring line = win32::Widen(text);
  auto insert = [&](const wchar_t* piece, size_t length) {
    logEdit_->SendMessage(EM_SETSEL, static_cast<WPARAM>(position), position);
    logEdit_->SendMessage(EM_SCROLLCARET, 0, 0);
    logEdit_->SendMessage(EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(piece));
    position += static_cast<int>(length);
  };
  insert(line.c_str(), line.size());
  insert(L"\r\n", 2);
}

void CDialogJobReporter::SetPos(int pos) { progress_->SetPos(pos); }

void CDialogJobReporter::SignatureChecked(const signing::SignatureVerdict& verdict) {
  // Through the worker, on its thread, so that its log position moves on.
  for (const std::string& line : signing::SignatureLogLines(verdict)) worker_->AppendLog(line);
}

// ---- Dialog -----------------------------------------------------------------

CTALVOX_UpdateToolDlg::CTALVOX_UpdateToolDlg() : CDialogBase(IDD_TALVOX_UPDATETOOL_DIALOG) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  icon_ = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                          ::GetSystemMetrics(SM_CXICON),
                                          ::GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
  smallIcon_ = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME),
                                               IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                                               ::GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));

  platformDevices_ = CreatePlatformDeviceLayer();
  devices_.Add(platformDevices_.get());
  virtualCards_ = CreateServedCardLayerFromEnvironment({});
  if (virtualCards_) devices_.Add(virtualCards_.get());
  detectCards_ = CreateServedCardLayerFromEnvironment({});
  worker_ = std::make_unique<CUSBUpdateThread>(devices_, reporter_);
  // The dialog trusts what is installed on the machine and the user's own
  // folder; an environment variable does not change that.
  worker_->SetTrustedKeyFolders(signing::TrustedKeyFolders(false));
  reporter_.Bind(worker_.get(), &logEdit_, &progressCtrl_);

  // The flashloader travels as resource 1006.
  if (HRSRC resource = ::FindResourceW(instance, MAKEINTRESOURCEW(IDR_FLASHLOADER), RT_RCDATA)) {
    HGLOBAL loaded = ::LoadResource(instance, resource);
    const DWORD size = ::SizeofResource(instance, resource);
    const auto* bytes = static_cast<const uint8_t*>(::LockResource(loaded));
    if (bytes != nullptr && size > 0) worker_->SetFlashloaderContainer({bytes, bytes + size});
  }
}

CTALVOX_UpdateToolDlg::~CTALVOX_UpdateToolDlg() {
  worker_.reset();  // ends the thread if DestroyWindow did not
  if (icon_ != nullptr) ::DestroyIcon(icon_);
  if (smallIcon_ != nullptr) ::DestroyIcon(smallIcon_);
}

void CTALVOX_UpdateToolDlg::DoDataExchange() {
  progressCtrl_.SubclassDlgItem(hwnd_, IDC_PROGRESS);
  logEdit_.Attach(GetDlgItem(IDC_LOG));
}

bool CTALVOX_UpdateToolDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam,
                                      LRESULT* result) {
  return DispatchMessageMap(this, kMessageMap, message, wParam, lParam, result);
}

BOOL CTALVOX_UpdateToolDlg::OnInitDialog() {
  ::SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
  ::SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));

  // A second copy of the tool finds this window by the property.
  ::SetPropW(hwnd_, SingleInstanceName, this);

  AppTitle = LoadResourceString(IDS_APP_TITLE);
  ::SetWindowTextW(hwnd_, AppTitle.c_str());
  jobRunning_ = false;
  ::SetDlgItemTextW(hwnd_, IDC_FIRMWARE_NAME, LoadResourceString(IDS_CHOOSE_FIRMWARE).c_str());

  ::EnableWindow(GetDlgItem(IDC_UPGRADE), FALSE);
  if (worker_->ProbeDeviceMode() != ModeNone) ::EnableWindow(GetDlgItem(IDC_UPGRADE), TRUE);

  UpdateThread = worker_.get();
  HWND dialog = hwnd_;
  worker_->Start([dialog](int32_t result) {
    ::PostMessageW(dialog, WM_UPDATE_RESULT, static_cast<WPARAM>(result), 0);
  });

  PackageFileStamp.nFileSizeLow = 0;
  RestorePackage();

  if (virtualCards_) ::SetTimer(hwnd_, kVirtualCardTimer, kVirtualCardIntervalMs, nullptr);
  return TRUE;
}

void CTALVOX_UpdateToolDlg::RestorePackage() {
  HKEY key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRegistryKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  wchar_t buffer[1024];
  DWORD bytes = sizeof buffer;
  // The value's type is not looked at; environment references stay as typed.
  if (::RegQueryValueExW(key, kRegistryValue, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer),
                         &bytes) == ERROR_SUCCESS) {
    const size_t units = bytes / sizeof(wchar_t);
    size_t length = 0;
    while (length < units && buffer[length] != L'\0') ++length;
    FirmwarePath.assign(buffer, length);
    if (auto package = LoadFirmwarePackage(FirmwarePath, hwnd_, false)) {
      LoadedPackage = std::move(package);
      worker_->SetPackage(LoadedPackage.get());
      ::SetDlgItemTextW(hwnd_, IDC_FIRMWARE_NAME, FileNameFromPath(FirmwarePath).c_str());
    }
  }
  ::RegCloseKey(key);
}

void CTALVOX_UpdateToolDlg::RememberPath() {
  HKEY key;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRegistryKey, 0, KEY_WRITE, &key) != ERROR_SUCCESS &&
      ::RegCreateKeyExW(HKEY_CURRENT_USER, kRegistryKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;  // not remembered; nothing to tell the user
  }
  ::RegSetValueExW(key, kRegistryValue, 0, REG_EXPAND_SZ,
                   reinterpret_cast<const BYTE*>(FirmwarePath.c_str()),
                   static_cast<DWORD>((FirmwarePath.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
}

void CTALVOX_UpdateToolDlg::InstallPackage(std::unique_ptr<FirmwarePackage> package) {
  if (jobRunning_) {
    // The running job reads the current package until it ends.
    pendingPackage_ = std::move(package);
    return;
  }
  LoadedPackage = std::move(package);
  worker_->SetPackage(LoadedPackage.get());
}

LRESULT CTALVOX_UpdateToolDlg::OnPaint(WPARAM wParam, LPARAM lParam) {
  if (!::IsIconic(hwnd_)) return ::DefWindowProcW(hwnd_, WM_PAINT, wParam, lParam);
  PAINTSTRUCT paint;
  HDC dc = ::BeginPaint(hwnd_, &paint);
  ::SendMessageW(hwnd_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  const int cx = ::GetSystemMetrics(SM_CXICON), cy = ::GetSystemMetrics(SM_CYICON);
  RECT client;
  ::GetClientRect(hwnd_, &client);
  ::DrawIcon(dc, (client.right - client.left - cx + 1) / 2, (client.bottom - client.top - cy + 1) / 2,
             icon_);
  ::EndPaint(hwnd_, &paint);
  return 0;
}

LRESULT CTALVOX_UpdateToolDlg::OnQueryDragIcon(WPARAM, LPARAM) {
  return reinterpret_cast<LRESULT>(icon_);
}

LRESULT CTALVOX_UpdateToolDlg::OnBnClickedBrowse(WPARAM, LPARAM) {
  std::vector<wchar_t> file(4096, L'\0');
  FirmwarePath.copy(file.data(), std::min(FirmwarePath.size(), file.size() - 1));
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = hwnd_;
  ofn.lpstrFilter = L"固件包\0*.ekf\0所有文件(*.*)\0*.*\0";
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrDefExt = L"zfw";
  ofn.Flags = OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_EXPLORER;
  if (!::GetOpenFileNameW(&ofn)) return 0;

  FirmwarePath = file.data();
  auto package = LoadFirmwarePackage(FirmwarePath, hwnd_, false);
  if (!package) return 0;
  // What "升级" will find, said now; during a job the pane is the job's.
  if (!jobRunning_) LogSignatureState(*package);
  InstallPackage(std::move(package));
  ::SetDlgItemTextW(hwnd_, IDC_FIRMWARE_NAME, FileNameFromPath(FirmwarePath).c_str());
  RememberPath();
  return 0;
}

void CTALVOX_UpdateToolDlg::LogSignatureState(const FirmwarePackage& package) {
  const signing::SignatureVerdict verdict = signing::CheckPackageSignature(
      package.data(), package.size(), package.path(), signing::TrustedKeyFolders(false), false);
  for (const std::string& line : signing::SignatureLogLines(verdict)) AppendLogLine(line);
}

void CTALVOX_UpdateToolDlg::AppendLogLine(const std::string& line) {
  HWND log = logEdit_.GetSafeHwnd();
  const std::wstring text = win32::Widen(line) + L"\r\n";
  const LRESULT end = ::GetWindowTextLengthW(log);
  ::SendMessageW(log, EM_SETSEL, static_cast<WPARAM>(end), end);
  ::SendMessageW(log, EM_SCROLLCARET, 0, 0);
  ::SendMessageW(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

LRESULT CTALVOX_UpdateToolDlg::OnBnClickedDetect(WPARAM, LPARAM) {
  // The host's USB tree, then the running virtual cards, by the same rules.
  int count = 0;
  std::unique_ptr<UsbHostBus> bus = CreatePlatformUsbBus();
  const uint16_t language = bus ? bus->DefaultLanguageId() : 0x0409;
  if (bus) count += DetectAndSwitchCards(*bus);
  if (detectCards_) count += SwitchLayerCards(*detectCards_, language);
  if (count == 0) {
    ShowMessageBox(hwnd_, kDetectNone, AppTitle.c_str(), MB_OK | MB_ICONERROR);
  } else {
    std::wstring text = kDetectSwitched;
    text.replace(text.find(L"%d"), 2, std::to_wstring(count));
    ShowMessageBox(hwnd_, text.c_str(), AppTitle.c_str(), MB_OK | MB_ICONINFORMATION);
  }
  return 0;
}

LRESULT CTALVOX_UpdateToolDlg::OnBnClickedUpgrade(WPARAM, LPARAM) {
  if (jobRunning_) return 0;
  if (!LoadedPackage) {
    ShowMessageBox(hwnd_, kNoPackage, AppTitle.c_str(), MB_OK | MB_ICONINFORMATION);
    return 0;
  }
  WIN32_FILE_ATTRIBUTE_DATA current{};
  if (!::GetFileAttributesExW(FirmwarePath.c_str(), GetFileExInfoStandard, &current)) {
    ShowMessageBox(hwnd_,
                  FormatResourceString(IDS_PACKAGE_CANNOT_OPEN, FileNameFromPath(FirmwarePath)).c_str(),
                  AppTitle.c_str(), MB_OK | MB_ICONERROR);
    PackageFileStamp.nFileSizeLow = 0;  // the next attempt reloads
    return 0;
  }
  if (current.ftLastWriteTime.dwLowDateTime != PackageFileStamp.ftLastWriteTime.dwLowDateTime ||
      current.ftLastWriteTime.dwHighDateTime != PackageFileStamp.ftLastWriteTime.dwHighDateTime ||
      current.nFileSizeLow != PackageFileStamp.nFileSizeLow ||
      current.nFileSizeHigh != PackageFileStamp.nFileSizeHigh) {
    worker_->SetPackage(nullptr);
    LoadedPackage.reset();
    LoadedPackage = LoadFirmwarePackage(FirmwarePath, hwnd_, true);
    if (!LoadedPackage) {
      PackageFileStamp.nFileSizeLow = 0;
      return 0;
    }
    worker_->SetPackage(LoadedPackage.get());
  }

  ::SetWindowTextW(logEdit_.GetSafeHwnd(), L"");
  progressCtrl_.lower = 0;
  progressCtrl_.upper = 100;
  progressCtrl_.SetPos(0);
  jobRunning_ = true;
  ::EnableWindow(GetDlgItem(IDC_UPGRADE), FALSE);
  shutdownBlocked_ = true;
  ::ShutdownBlockReasonCreate(hwnd_, kShutdownDuringJob);
  worker_->PostUpdateStart();
  return 0;
}

LRESULT CTALVOX_UpdateToolDlg::OnUpdateResult(WPARAM wParam, LPARAM lParam) {
  const auto result = static_cast<int32_t>(wParam);
  if (closeWaitBox_ != nullptr) {
    // This runs in the "请等待" box's loop. The box goes now, and the result
    // comes again once its loop has ended, so that the result box does not
    // sit over a box that asks to wait for it.
    ::EndDialog(closeWaitBox_, IDOK);
    closeWaitBox_ = nullptr;
    ::PostMessageW(hwnd_, WM_UPDATE_RESULT, wParam, lParam);
    return 0;
  }
  // The job has ended: the card is no longer half written, and a package
  // chosen meanwhile may now take its place.
  shutdownBlocked_ = false;
  ::ShutdownBlockReasonDestroy(hwnd_);
  if (pendingPackage_) {
    LoadedPackage = std::move(pendingPackage_);
    worker_->SetPackage(LoadedPackage.get());
  }
  if (endWhenJobEnds_) {  // nobody is left to read a result box
    jobRunning_ = false;
    EndDialog(IDCANCEL);
    return 0;
  }
  // What happened and what to do next, below the job's own lines; the box
  // keeps its one designed text.
  AppendLogLine(ResultLine(result, worker_->findings()));
  if (result == 0) {
    ShowMessageBox(hwnd_, LoadResourceString(IDS_UPDATE_SUCCEEDED).c_str(), AppTitle.c_str(),
                  MB_OK | MB_ICONINFORMATION);
  } else if (result == kResultSignatureRefused) {
    // The refusal in its own words, the same as the command line's; the job
    // has ended, so its verdict may be read here.
    const std::string refusal = signing::SignatureRefusalText(worker_->signatureVerdict().check);
    ShowMessageBox(hwnd_, win32::Widen(refusal).c_str(), AppTitle.c_str(), MB_OK | MB_ICONERROR);
  } else {
    ShowMessageBox(hwnd_, LoadResourceString(IDS_UPDATE_FAILED).c_str(), AppTitle.c_str(),
                  MB_OK | MB_ICONERROR);
  }
  if (worker_->ProbeDeviceMode() != ModeNone) ::EnableWindow(GetDlgItem(IDC_UPGRADE), TRUE);
  jobRunning_ = false;
  return 0;
}

LRESULT CTALVOX_UpdateToolDlg::OnTimer(WPARAM wParam, LPARAM) {
  if (wParam == kVirtualCardTimer && !jobRunning_) OnDeviceNodesChanged();
  return 0;
}

bool CTALVOX_UpdateToolDlg::PreTranslateMessage(MSG* message) {
  // Esc never closes the dialog.
  return message->message == WM_KEYDOWN && message->wParam == VK_ESCAPE;
}

LRESULT CTALVOX_UpdateToolDlg::OnDeviceChange(WPARAM wParam, LPARAM) {
  if (wParam == DBT_DEVNODES_CHANGED && !jobRunning_) OnDeviceNodesChanged();
  return TRUE;  // what the default handling answers
}

LRESULT CTALVOX_UpdateToolDlg::OnQueryEndSession(WPARAM, LPARAM) {
  // A logoff or shutdown now would leave the card unbootable; Windows shows
  // the reason given at the job's start and lets the user decide.
  return shutdownBlocked_ ? FALSE : TRUE;
}

void CTALVOX_UpdateToolDlg::OnDeviceNodesChanged() {
  HWND upgrade = GetDlgItem(IDC_UPGRADE);
  if (!worker_->devicePath().empty()) {
    // The card found last is still there: nothing to do.
    if (devices_.OpenHidInterface(worker_->devicePath())) return;
    if (worker_->ProbeDeviceMode() == ModeNone) ::EnableWindow(upgrade, FALSE);
    return;
  }
  if (worker_->ProbeDeviceMode() != ModeNone) ::EnableWindow(upgrade, TRUE);
}

void CTALVOX_UpdateToolDlg::OnOK() {
  // No default button: Enter does not close the dialog.
}

void CTALVOX_UpdateToolDlg::OnCancel() {
  if (jobRunning_) {
    if (closeWaitBox_ != nullptr) return;  // already asked to wait
    ShowMessageBox(hwnd_, kCloseDuringJob, AppTitle.c_str(), MB_OK | MB_ICONINFORMATION,
                   &closeWaitBox_);
    return;
  }
  EndDialog(IDCANCEL);
}

void CTALVOX_UpdateToolDlg::OnQuitMessage() {
  if (!jobRunning_) {
    EndDialog(IDCANCEL);
    return;
  }
  // A quit that comes without the user during a job: the job is let finish
  // rather than leave the card half written. The modal loop goes on carrying
  // out the worker's log and progress messages; the result ends the dialog.
  endWhenJobEnds_ = true;
  ::EnableWindow(hwnd_, FALSE);
}

void CTALVOX_UpdateToolDlg::DestroyWindow() {
  ::KillTimer(hwnd_, kVirtualCardTimer);
  // The modal loop ends only between jobs, so the worker ends at once.
  worker_->Quit();
  worker_->SetPackage(nullptr);
  UpdateThread = nullptr;
  LoadedPackage.reset();
  pendingPackage_.reset();
  ::RemovePropW(hwnd_, SingleInstanceName);
  CDialogBase::DestroyWindow();
}

}  // namespace talvox::ui
