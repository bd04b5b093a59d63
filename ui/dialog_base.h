// A small dialog framework over plain Win32: a dialog object bound to its
// window, a table of message handlers per class, and a modal loop of our own
// so that a dialog can look at queued messages before they are dispatched.
#pragma once

#include <windows.h>

#include <cstddef>

namespace talvox::ui {

// One entry of a message map. For WM_COMMAND, `code` and `id` select the
// notification and the control (id 0 and code 0 match any); for other
// messages both are ignored.
template <class T>
struct MessageMapEntry {
  UINT message;
  UINT code;
  UINT id;
  LRESULT (T::*handler)(WPARAM wParam, LPARAM lParam);
};

// Looks `message` up in `map` and calls the handler on `object`. True when a
// handler ran; *result holds what it returned.
template <class T, size_t N>
bool DispatchMessageMap(T* object, const MessageMapEntry<T> (&map)[N], UINT message,
                        WPARAM wParam, LPARAM lParam, LRESULT* result) {
  for (const MessageMapEntry<T>& entry : map) {
    if (entry.message != message) continue;
    if (message == WM_COMMAND &&
        (HIWORD(wParam) != entry.code || LOWORD(wParam) != entry.id)) {
      continue;
    }
    *result = (object->*entry.handler)(wParam, lParam);
    return true;
  }
  return false;
}

// A top-level modal dialog (no owner window).
class CDialogBase {
 public:
  explicit CDialogBase(UINT templateId) : templateId_(templateId) {}
  virtual ~CDialogBase() = default;
  CDialogBase(const CDialogBase&) = delete;
  CDialogBase& operator=(const CDialogBase&) = delete;

  // Creates the dialog from its template and runs the modal loop until
  // EndDialog; then destroys the window through DestroyWindow(). A quit
  // message taken by the loop goes to OnQuitMessage and is posted again once
  // the window is gone, for the loop outside. Returns the code given to
  // EndDialog, or -1 when the window could not be created.
  INT_PTR DoModal();
  // Ends the modal loop after the message being handled.
  void EndDialog(INT_PTR result);

  HWND GetSafeHwnd() const { return hwnd_; }
  HWND GetDlgItem(int id) const { return ::GetDlgItem(hwnd_, id); }

 protected:
  // WM_INITDIALOG. Returns TRUE to let the system set the focus.
  virtual BOOL OnInitDialog() { return TRUE; }
  // Binds the dialog's controls to their objects (called before OnInitDialog).
  virtual void DoDataExchange() {}
  // The class's message map; true when the message was handled, and *result
  // is then its answer. Unhandled messages get the default dialog handling.
  virtual bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    (void)message, (void)wParam, (void)lParam, (void)result;
    return false;
  }
  // Sees every queued message of the modal loop before it is dispatched; true
  // when the message is consumed.
  virtual bool PreTranslateMessage(MSG* message) {
    (void)message;
    return false;
  }
  // The modal loop took a quit message. The default ends the dialog; a dialog
  // that must finish something first ends it later, the loop runs on till then.
  virtual void OnQuitMessage() { EndDialog(IDCANCEL); }
  // Called when the modal loop has ended; destroys the window.
  virtual void DestroyWindow();
  // IDOK and IDCANCEL from the keyboard or the caption.
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }

  HWND hwnd_ = nullptr;

 private:
  static INT_PTR CALLBACK StaticDialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR DialogProc(UINT message, WPARAM wParam, LPARAM lParam);

  UINT templateId_;
  bool endRequested_ = false;
  INT_PTR result_ = -1;
};

// An edit control bound to a dialog item (the framework has no data exchange).
class CEditCtrl {
 public:
  void Attach(HWND hwnd) { hwnd_ = hwnd; }
  HWND GetSafeHwnd() const { return hwnd_; }
  LRESULT SendMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
    return ::SendMessageW(hwnd_, message, wParam, lParam);
  }

 private:
  HWND hwnd_ = nullptr;
};

}  // namespace talvox::ui
