// A small dialog framework over plain Win32: a dialog object bound to its
// window, a table of message handlers per class, and a modal loop of our own
// so that a dialog can look at queued messages before they are dispatched.
#pragma once

#include <windows.h>

#include <cstddef>

namespace talvox::ui {

class CDialogBase;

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

class CDialogBase {
 public:
  CDialogBase(UINT templateId, HWND parent) : templateId_(templateId), parent_(parent) {}
  virtual ~CDialogBase() = default;
  CDialogBase(const CDialogBase&) = delete;
  CDialogBase& operator=(const CDialogBase&) = delete;

  // Creates the dialog from its template and runs the modal loop until
  // EndDialog; then destroys the window through DestroyWindow(). Returns the
  // code given to EndDialog, or -1 when the window could not be created.
  INT_PTR DoModal();
  void EndDialog(INT_PTR result);

  HWND GetSafeHwnd() const { return hwnd_; }
  HWND GetDlgItem(int id) const { return ::GetDlgItem(hwnd_, id); }

 protected:
  // WM_INITDIALOG. Returns TRUE to let the system set the focus.
  virtual BOOL OnInitDialog() { return TRUE; }
  // Binds the dialog's controls to their objects (called before OnInitDialog).
  virtual void DoDataExchange() {}
  // The class's message map; true when the message was handled.
  virtual bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    (void)message, (void)wParam, (void)lParam, (void)result;
    return false;
  }
  // Sees every queued message of the modal loop before it is dispatched; true
  // when the message is consumed.
  virtual bool PreTranslateMessage(MSG* message);
  // Runs for messages that the map did not handle; the default dialog
  // handling follows when it returns false.
  virtual bool WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    (void)message, (void)wParam, (void)lParam, (void)result;
    return false;
  }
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
  HWND parent_;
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
