// The main dialog: the package choice, the progress bar and log pane, and the
// "...", "检测" and "升级" buttons. It owns the worker thread and the package
// that the worker's jobs read.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "device/hid_device.h"
#include "engine/job_reporter.h"
#include "engine/update_thread.h"
#include "ui/dialog_base.h"
#include "ui/text_progress_ctrl.h"

namespace talvox::ui {

// Carries the worker's log lines and progress to the dialog's controls. Every
// call is a synchronous message that the dialog's thread carries out, so the
// worker waits for each change to be on screen.
class CDialogJobReporter : public JobReporter {
 public:
  void Bind(CUSBUpdateThread* worker, CEditCtrl* logEdit, CTextProgressCtrl* progress) {
    worker_ = worker, logEdit_ = logEdit, progress_ = progress;
  }
  void AppendLog(const std::string& text) override;
  void SetPos(int pos) override;
  // The signature's lines go into the job's log, where the job's next line
  // follows them.
  void SignatureChecked(const signing::SignatureVerdict& verdict) override;

 private:
  CUSBUpdateThread* worker_ = nullptr;
  CEditCtrl* logEdit_ = nullptr;
  CTextProgressCtrl* progress_ = nullptr;
};

class CTALVOX_UpdateToolDlg : public CDialogBase {
 public:
  CTALVOX_UpdateToolDlg();
  ~CTALVOX_UpdateToolDlg() override;

  // Handlers of the message map.
  LRESULT OnPaint(WPARAM, LPARAM);
  LRESULT OnQueryDragIcon(WPARAM, LPARAM);
  LRESULT OnBnClickedBrowse(WPARAM, LPARAM);
  LRESULT OnBnClickedDetect(WPARAM, LPARAM);
  LRESULT OnBnClickedUpgrade(WPARAM, LPARAM);
  LRESULT OnUpdateResult(WPARAM, LPARAM);
  LRESULT OnTimer(WPARAM, LPARAM);
  LRESULT OnDeviceChange(WPARAM, LPARAM);
  LRESULT OnQueryEndSession(WPARAM, LPARAM);

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange() override;
  bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  bool PreTranslateMessage(MSG* message) override;
  void OnQuitMessage() override;
  void DestroyWindow() override;
  void OnOK() override;
  void OnCancel() override;

 private:
  void OnDeviceNodesChanged();
  void RememberPath();
  void RestorePackage();
  void InstallPackage(std::unique_ptr<FirmwarePackage> package);
  // Writes what the package's signature check finds at the end of the log pane.
  void LogSignatureState(const FirmwarePackage& package);
  // A line at the end of the log pane, from the dialog's thread.
  void AppendLogLine(const std::string& text);

  // Set when a job is handed to the worker, cleared once its result box has
  // been closed.
  bool jobRunning_ = false;
  // From the start of a job until its result arrives: the card may be half
  // written, so a logoff or shutdown is refused, with a reason Windows shows.
  bool shutdownBlocked_ = false;
  // A quit message came during a job: the dialog ends when the job has ended,
  // without a result box.
  bool endWhenJobEnds_ = false;
  // The "请等待" box that a close attempt during a job shows, while it is up:
  // the job's result closes it, since the wait it asks for is over.
  HWND closeWaitBox_ = nullptr;
  HICON icon_ = nullptr;
  HICON smallIcon_ = nullptr;
  CTextProgressCtrl progressCtrl_;
  CEditCtrl logEdit_;

  // The devices the dialog and its worker see: the host's HID interfaces,
  // then the virtual cards named by TALVOX_VIRTUAL_CARDS.
  std::unique_ptr<DeviceLayer> platformDevices_;
  std::unique_ptr<DeviceLayer> virtualCards_;
  CompositeDeviceLayer devices_;
  // "检测" runs on the dialog's thread, during a job too: it walks layers of
  // its own, since the worker's layers keep state that only one thread may
  // touch (null without virtual cards).
  std::unique_ptr<DeviceLayer> detectCards_;
  CDialogJobReporter reporter_;
  std::unique_ptr<CUSBUpdateThread> worker_;
  // A package chosen with "..." while a job runs; it replaces the job's
  // package once the job has ended.
  std::unique_ptr<FirmwarePackage> pendingPackage_;
};

}  // namespace talvox::ui
